// Query planning methods: build_pipeline shows the tokens, the tree, the
// pipeline and the find projection of a query.
#include "lib.h"
#include "pipeline/build.h"
#include "pipeline/parse.h"
#include "pipeline/projection.h"
#include "pipeline/token.h"

namespace varnel::py {

namespace pyb = pybind11;
using pyb::arg;

namespace {

pyb::str text_of(std::string_view text) {
  return pyb::reinterpret_steal<pyb::str>(
      pyb::handle(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
}

// The JSON forms of the tokens, {"t": kind, "v": text}, built directly: one
// key object and one kind object each shared by every token.
pyb::list tokens_to_py(const std::vector<pipeline::Token>& tokens) {
  pyb::str t("t"), v("v");
  using pipeline::TokenKind;
  const TokenKind order[] = {TokenKind::Punct, TokenKind::Ident, TokenKind::Ref};
  pyb::str kinds[3];
  for (TokenKind k : order) kinds[static_cast<int>(k)] = text_of(pipeline::kind_name(k));
  pyb::list out(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    auto token = pyb::reinterpret_steal<pyb::dict>(pyb::handle(_PyDict_NewPresized(2)));
    pyb::str text = text_of(tokens[i].text);
    if (!token || !text || PyDict_SetItem(token.ptr(), t.ptr(), kinds[static_cast<int>(tokens[i].kind)].ptr()) != 0 ||
        PyDict_SetItem(token.ptr(), v.ptr(), text.ptr()) != 0) {
      throw pyb::error_already_set();
    }
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), token.release().ptr());
  }
  return out;
}

}  // namespace

void bind_plan(RegistryClass& cls) {
  def_method(
      cls, "build_pipeline($self, gql, params=None, ctx=None)",
      [](PyRegistry& self, pyb::handle gql, pyb::handle params, pyb::handle ctx) {
        SharedAccess guard(self);
        std::string text = arg_str(gql, "gql");
        Json values = params_arg(params);
        auto context = context_arg(ctx);
        const permission::Context* c = context_ptr(context);

        std::vector<pipeline::Token> tokens = pipeline::tokenize(text);
        pipeline::Ast ast = pipeline::parse(tokens);
        Json tree = ast.to_value();
        Json stages = pipeline::build_pipeline(ast, values, self.core, c);
        auto projection =
            pipeline::build_projection(ast, self.core.get(ast.model), c, self.core);

        // One conversion for the three JSON members; the tokens come last,
        // keeping the keys ascending.
        Json result = Json::object();
        auto& members = result.get_ref<Json::object_t&>();
        members.emplace("ast", std::move(tree));
        members.emplace("pipeline", std::move(stages));
        members.emplace("projection", projection ? std::move(*projection) : Json());
        pyb::object out = json_to_py(result);
        out["tokens"] = tokens_to_py(tokens);
        return out;
      },
      arg("gql"), arg("params") = pyb::none(), arg("ctx") = pyb::none());
}

}  // namespace varnel::py
