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

// `params` that is None or not a dict counts as an empty object.
Json params_arg(pyb::handle h) {
  if (h.is_none() || !PyDict_Check(h.ptr())) return Json::object();
  return py_to_json(h);
}

pyb::object optional_to_py(const std::optional<Json>& value) {
  return value ? json_to_py(*value) : pyb::object(pyb::none());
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
        const permission::Context* c = context ? &*context : nullptr;

        std::vector<pipeline::Token> tokens = pipeline::tokenize(text);
        pipeline::Ast ast = pipeline::parse(tokens);
        Json tree = ast.to_value();
        Json stages = pipeline::build_pipeline(ast, values, self.core, c);
        auto projection =
            pipeline::build_projection(ast, self.core.get(ast.model), c, self.core);

        pyb::list token_list(tokens.size());
        for (std::size_t i = 0; i < tokens.size(); ++i) {
          token_list[i] = json_to_py(pipeline::token_to_value(tokens[i]));
        }
        pyb::dict out;
        out["ast"] = json_to_py(tree);
        out["pipeline"] = json_to_py(stages);
        out["projection"] = optional_to_py(projection);
        out["tokens"] = std::move(token_list);
        return out;
      },
      arg("gql"), arg("params") = pyb::none(), arg("ctx") = pyb::none());
}

}  // namespace varnel::py
