// Compute callbacks and the post-processing of results: the callback table
// maintained by set_fn / clear_fns, the methods that lend it to the core
// (process_node, apply_write_defaults, prepare_query), and the dependency
// helpers of asynchronous computes.
#include "command/finalize.h"
#include "computes/defaults.h"
#include "computes/inject.h"
#include "computes/run/async.h"
#include "computes/run/sync.h"
#include "lib.h"
#include "pipeline/parse.h"

namespace varnel::py {

namespace pyb = pybind11;
using pyb::arg;

namespace {

// Wraps the documents as {"items": [...]} through the JSON conversion; strip_query and
// strip_dep_injected both return this shape.
pyb::object items_result(Json::array_t items) {
  return json_to_py(Json{{"items", std::move(items)}});
}

}  // namespace

// Only set_fn and clear_fns change the callback table, so they take ExclusiveAccess; every other
// method here takes SharedAccess and reads the table through a PyFnBridge built for that call.
void bind_compute(RegistryClass& cls) {
  def_method(
      cls, "set_fn($self, fn_ref, callback)",
      [](PyRegistry& self, pyb::handle fn_ref, pyb::object callback) {
        // Exclusive, because self.fns is read by the other methods under shared access while they
        // run callbacks.
        ExclusiveAccess guard(self);
        // A fn_ref that is not a str is refused by arg_str, and the message names "fn_ref".
        self.fns->set(arg_str(fn_ref, "fn_ref"), std::move(callback));
      },
      arg("fn_ref"), arg("callback"));

  def_method(cls, "clear_fns($self)", [](PyRegistry& self) {
    ExclusiveAccess guard(self);
    // Empties the table.
    self.fns->clear();
  });

  def_method(
      cls, "process_node($self, gql, doc, ctx=None)",
      [](PyRegistry& self, pyb::handle gql, pyb::handle doc, pyb::handle ctx) {
        SharedAccess guard(self);
        // The model name comes out of the parsed query, so the parse has to happen before the
        // schema lookup.
        pipeline::Ast ast = pipeline::parse_gql(arg_str(gql, "gql"));
        const schema::Schema& schema = self.core.get(ast.model);
        auto context = context_arg(ctx);
        PyFnBridge bridge(*self.fns);
        // Uses plain py_to_json here, unlike apply_write_defaults, which uses the finite variant.
        Json value = py_to_json(doc);
        // process_node rewrites `value` in place, and it is then returned under "doc".
        computes::process_node(value, ast.fields, ast.relations, schema, context_ptr(context),
                               self.core, &bridge);
        return json_to_py(Json{{"doc", std::move(value)}});
      },
      arg("gql"), arg("doc"), arg("ctx") = pyb::none());

  def_method(
      cls, "apply_write_defaults($self, model, doc)",
      [](PyRegistry& self, pyb::handle model, pyb::handle doc) {
        SharedAccess guard(self);
        const schema::Schema& schema = self.core.get(arg_str(model, "model"));
        PyFnBridge bridge(*self.fns);
        // The result is returned bare, not wrapped in a key. The "doc" label names the argument
        // when py_to_json_finite refuses it.
        return json_to_py(
            computes::apply_defaults_and_computes(py_to_json_finite(doc, "doc"), schema, &bridge));
      },
      arg("model"), arg("doc"));

  def_method(
      cls, "prepare_query($self, postprocess, items, ctx=None)",
      [](PyRegistry& self, pyb::handle postprocess, pyb::handle items, pyb::handle ctx) {
        SharedAccess guard(self);
        auto context = context_arg(ctx);
        PyFnBridge bridge(*self.fns);
        // The conversions run in this order: ctx, then items, then postprocess. When several are
        // bad, the first of these is the one reported.
        Json::array_t docs = list_arg(items);
        Json record = py_to_json(postprocess);
        auto fn_refs =
            command::prepare_query(record, docs, self.core, &bridge, context_ptr(context));
        return json_to_py(Json{{"fnRefs", std::move(fn_refs)}, {"items", std::move(docs)}});
      },
      arg("postprocess"), arg("items"), arg("ctx") = pyb::none());

  def_method(
      cls, "strip_query($self, postprocess, items)",
      [](PyRegistry& self, pyb::handle postprocess, pyb::handle items) {
        SharedAccess guard(self);
        Json::array_t docs = list_arg(items);
        // strip_query edits `docs` in place.
        command::strip_query(py_to_json(postprocess), docs);
        return items_result(std::move(docs));
      },
      arg("postprocess"), arg("items"));

  def_method(
      cls, "async_fn_refs($self, model, ctx=None)",
      [](PyRegistry& self, pyb::handle model, pyb::handle ctx) {
        SharedAccess guard(self);
        const schema::Schema& schema = self.core.get(arg_str(model, "model"));
        auto context = context_arg(ctx);
        pyb::list out;
        // Only each entry's fnRef is kept, as a str, in the order select_async_fns yields them.
        for (const auto& entry :
             computes::select_async_fns(self.core, schema, context_ptr(context))) {
          out.append(pyb::str(entry.fnRef));
        }
        return out;
      },
      arg("model"), arg("ctx") = pyb::none());

  def_method(
      cls, "inject_depends($self, gql)",
      [](PyRegistry& self, pyb::handle gql) {
        SharedAccess guard(self);
        pipeline::Ast ast = pipeline::parse_gql(arg_str(gql, "gql"));
        const schema::Schema& schema = self.core.get(ast.model);
        Json deps = Json::array();
        // The dependencies are read from the schema before the merge below edits ast.relations.
        for (const auto& dep : computes::collect_rel_deps(schema)) deps.push_back(dep.to_value());
        // Changes ast.relations in place, so the returned "ast" already holds the injected
        // dependencies.
        computes::InjectInfo info = computes::merge_depends_into_ast(ast.relations, schema);
        return json_to_py(
            Json{{"ast", ast.to_value()}, {"injectInfo", info.to_value()}, {"relDeps", deps}});
      },
      arg("gql"));

  def_method(
      cls, "strip_dep_injected($self, inject_info, items)",
      [](PyRegistry& self, pyb::handle inject_info, pyb::handle items) {
        SharedAccess guard(self);
        // inject_info is read back from its JSON form, such as the "injectInfo" that
        // inject_depends returns.
        auto info = computes::InjectInfo::from_value(py_to_json(inject_info));
        Json::array_t docs = list_arg(items);
        // Removes the injected parts from `docs` in place.
        computes::strip_dep_injected(docs, info);
        return items_result(std::move(docs));
      },
      arg("inject_info"), arg("items"));
}

}  // namespace varnel::py
