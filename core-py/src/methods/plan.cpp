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

// The JSON forms of the tokens, {"t": kind, "v": text}, built directly; the
// keys, the kinds and the texts (mostly punctuation and names that recur)
// are shared str objects.
pyb::list tokens_to_py(const std::vector<pipeline::Token>& tokens) {
  pyb::object t = shared_str("t"), v = shared_str("v");
  pyb::list out(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    auto token = pyb::reinterpret_steal<pyb::dict>(pyb::handle(_PyDict_NewPresized(2)));
    if (!token || PyDict_SetItem(token.ptr(), t.ptr(), shared_str(pipeline::kind_name(tokens[i].kind)).ptr()) != 0 ||
        PyDict_SetItem(token.ptr(), v.ptr(), shared_str(tokens[i].text).ptr()) != 0) {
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
        release(result);
        release(values);
        out["tokens"] = tokens_to_py(tokens);
        return out;
      },
      arg("gql"), arg("params") = pyb::none(), arg("ctx") = pyb::none());
}

}  // namespace varnel::py
