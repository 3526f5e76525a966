// Query planning methods: build_pipeline shows the tokens, the tree, the
// pipeline and the find projection of a query.
#include <span>

#include "lib.h"
#include "pipeline/build.h"
#include "pipeline/profile.h"
#include "pipeline/projection.h"
#include "pipeline/token.h"

namespace varnel::py {

namespace pyb = pybind11;
using pyb::arg;

namespace {

// The JSON forms of the tokens, {"t": kind, "v": text}, built directly; the
// keys, the kinds and the texts (mostly punctuation and names that recur)
// are shared str objects.
pyb::list tokens_to_py(std::span<const pipeline::Token> tokens) {
  using pipeline::TokenKind;
  const pyb::object t = shared_str("t"), v = shared_str("v");
  const pyb::object kinds[] = {shared_str(pipeline::kind_name(TokenKind::Punct)),
                               shared_str(pipeline::kind_name(TokenKind::Ident)),
                               shared_str(pipeline::kind_name(TokenKind::Ref))};
  pyb::list out(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const pipeline::Token& token = tokens[i];
    // A one-character text (punctuation) is a str the interpreter keeps.
    pyb::object text =
        token.text.size() == 1
            ? pyb::reinterpret_steal<pyb::object>(PyUnicode_FromStringAndSize(token.text.data(), 1))
            : shared_str(token.text);
    auto d = pyb::reinterpret_steal<pyb::object>(new_dict(2));
    if (!text || PyDict_SetItem(d.ptr(), t.ptr(), kinds[static_cast<int>(token.kind)].ptr()) != 0 ||
        PyDict_SetItem(d.ptr(), v.ptr(), text.ptr()) != 0) {
      throw pyb::error_already_set();
    }
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), d.release().ptr());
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
        const policy::Context* c = context_ptr(context);

        pyb::list tokens;
        pipeline::Ast ast = pipeline::parse_query(
            text, values, pipeline::is_text2query(self.core),
            [&](std::span<const pipeline::Token> seen) { tokens = tokens_to_py(seen); });
        // The tree as parsed: the build flattens object sub-selections.
        pyb::object tree = selection_to_py(ast, &ast.model);
        Json stages = pipeline::build_pipeline(ast, values, {self.core, c});
        release(values);
        auto projection = pipeline::build_projection(ast, self.core.get(ast.model), {self.core, c});

        // Keys ascend: "ast", "pipeline", "projection", "tokens".
        auto out = pyb::reinterpret_steal<pyb::object>(new_dict(4));
        set_item(out.ptr(), "ast", tree.release().ptr());
        set_item(out.ptr(), "pipeline", json_to_py(stages).release().ptr());
        release(stages);
        set_item(out.ptr(), "projection",
                 projection ? json_to_py(*projection).release().ptr() : Py_NewRef(Py_None));
        set_item(out.ptr(), "tokens", tokens.release().ptr());
        return out;
      },
      arg("gql"), arg("params") = pyb::none(), arg("ctx") = pyb::none());
}

}  // namespace varnel::py
