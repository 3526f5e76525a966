// Query plans and their companions: plan_query, plan_query_one and the
// counted page, the paging and sort-restoring helpers of the two-phase
// protocol, and the count and existence commands.
#include "command/query.h"
#include "command/cmd.h"
#include "command/count.h"
#include "lib.h"
#include "pipeline/profile.h"

namespace varnel::py {

namespace pyb = pybind11;
using pyb::arg;

namespace {

// The plan as a dict, with the caller's route override applied when one is
// given and allowed.
pyb::object routed(const PyRegistry& self, Json plan, pyb::handle route_override,
                   command::PlanSites sites) {
  // route_plan edits `plan` in place. After conversion, the JSON is released.
  command::route_plan(self.core, plan, optional_json(route_override), sites);
  pyb::object out = json_to_py(plan);
  release(plan);
  return out;
}

// PostProcess::to_value as a dict, the tree written into Python objects
// directly.
pyb::object postprocess_to_py(const command::PostProcess& post) {
  // A dict with two keys, "ast" and "inject". "inject" is None when nothing was injected.
  auto out = pyb::reinterpret_steal<pyb::object>(new_dict(2));
  // The selection tree is written straight into Python objects, with the model passed alongside.
  set_item(out.ptr(), "ast", selection_to_py(post.ast, &post.ast.model).release().ptr());
  set_item(out.ptr(), "inject",
           post.inject.empty() ? Py_NewRef(Py_None)
                               : json_to_py(post.inject.to_value()).release().ptr());
  return out;
}

// Every command of a plan's list of commands.
constexpr std::string_view kEachCommand[] = {"*"};

// A query plan as a dict, as QueryPlan::to_value writes it, built from its
// parts: the commands, with the caller's route override applied when one is
// given and allowed, through their JSON form; the rest directly.
pyb::object plan_to_py(const PyRegistry& self, command::QueryPlan plan,
                       pyb::handle route_override) {
  // The commands are moved into one Json array, so that route_plan can route all of them;
  // kEachCommand selects every command.
  Json commands(std::move(plan.commands));
  // A route override is applied only when one is given and allowed.
  command::route_plan(self.core, commands, optional_json(route_override), kEachCommand);
  // Keys ascend: "collection", "commands", "mode", "postprocess", "sort".
  auto out = pyb::reinterpret_steal<pyb::object>(new_dict(5));
  set_item(out.ptr(), "collection", shared_str(plan.collection).release().ptr());
  set_item(out.ptr(), "commands", json_to_py(commands).release().ptr());
  release(commands);
  // The mode is stored as its name, shared through shared_str.
  set_item(out.ptr(), "mode", shared_str(command::mode_name(plan.mode)).release().ptr());
  set_item(
      out.ptr(), "postprocess",
      plan.postprocess ? postprocess_to_py(*plan.postprocess).release().ptr() : Py_NewRef(Py_None));
  set_item(out.ptr(), "sort",
           plan.sort ? json_to_py(*plan.sort).release().ptr() : Py_NewRef(Py_None));
  return out;
}

template <typename Planner>
void def_query_method(RegistryClass& cls, std::string_view signature, Planner planner) {
  // Registers a method that passes the gql text, the moved params and {core, context} to
  // `planner`, then converts the plan with plan_to_py.
  def_method(
      cls, signature,
      [planner](PyRegistry& self, pyb::handle gql, pyb::handle params, pyb::handle ctx,
                pyb::handle route_override) {
        SharedAccess guard(self);
        std::string text = arg_str(gql, "gql");
        Json values = params_arg(params);
        auto context = context_arg(ctx);
        return plan_to_py(self, planner(text, std::move(values), {self.core, context_ptr(context)}),
                          route_override);
      },
      arg("gql"), arg("params") = pyb::none(), arg("ctx") = pyb::none(),
      arg("route_override") = pyb::none());
}

}  // namespace

void bind_query(RegistryClass& cls) {
  def_query_method(cls, "plan_query($self, gql, params=None, ctx=None, route_override=None)",
                   command::plan_query);
  def_query_method(cls, "plan_query_one($self, gql, params=None, ctx=None, route_override=None)",
                   command::plan_query_one);

  def_method(
      cls,
      "plan_query_with_count($self, gql, params=None, ctx=None, total=None, route_override=None)",
      [](PyRegistry& self, pyb::handle gql, pyb::handle params, pyb::handle ctx, pyb::handle total,
         pyb::handle route_override) {
        SharedAccess guard(self);
        std::string text = arg_str(gql, "gql");
        Json values = params_arg(params);
        auto context = context_arg(ctx);
        // With no total, known_total stays 0. hasMore is then false for any product that is not
        // negative.
        double known_total = 0;
        if (!total.is_none()) {
          // Python bool is a subclass of int, so True and False pass this check as 1 and 0.
          if (!PyLong_Check(total.ptr()) && !PyFloat_Check(total.ptr())) {
            argument_error("total", "a number or None", total);
          }
          // For an int, PyFloat_AsDouble converts it. An int too large for a double raises
          // OverflowError and returns -1.0.
          known_total = PyFloat_AsDouble(total.ptr());
          // A -1.0 with no pending error is a real total of -1 and is kept.
          if (known_total == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();  // an int beyond the range of a double
            argument_error("total", "a number within the range of a double", total);
          }
        }
        command::CountQueryPlan counted = command::plan_query_with_count(
            text, std::move(values), {self.core, context_ptr(context)});
        // Example: page 2 and pageSize 20 give (2+1)*20 = 60. A total of 65 gives hasMore true; a
        // total of 60 gives false.
        const bool has_more = (counted.page.page + 1) * counted.page.pageSize < known_total;
        Json plan = std::move(counted).to_value();
        // hasMore is added before routing, so it goes through route_plan with the rest of the
        // plan.
        plan["hasMore"] = has_more;
        // The query sites are routed here, whereas count and exists use the command sites.
        return routed(self, std::move(plan), route_override, command::sites::kQuery);
      },
      arg("gql"), arg("params") = pyb::none(), arg("ctx") = pyb::none(), arg("total") = pyb::none(),
      arg("route_override") = pyb::none());

  def_method(
      cls, "resolve_page($self, gql, params=None)",
      [](PyRegistry& self, pyb::handle gql, pyb::handle params) {
        SharedAccess guard(self);
        // Params are converted before the gql text is read, so a bad params argument is reported
        // first.
        Json values = params_arg(params);
        pipeline::Ast tree =
            pipeline::parse_query(arg_str(gql, "gql"), values, pipeline::is_text2query(self.core));
        return json_to_py(command::resolve_page(tree, values).to_value());
      },
      arg("gql"), arg("params") = pyb::none());

  def_method(
      cls, "restore_sort_order($self, items, ids, sort=None)",
      [](PyRegistry& self, pyb::handle items, pyb::handle ids, pyb::handle sort) {
        SharedAccess guard(self);
        // Both lists are converted before sorting. restore_sort_order reorders `docs` in place,
        // and the result comes back under "items".
        Json::array_t docs = list_arg(items);
        Json::array_t order = list_arg(ids);
        std::optional<Json> stage = optional_json(sort);
        // When sort is None, nullptr is passed.
        command::restore_sort_order(docs, order, stage ? &*stage : nullptr);
        return json_to_py(Json{{"items", std::move(docs)}});
      },
      arg("items"), arg("ids"), arg("sort") = pyb::none());

  def_method(
      cls, "sorts_by_relation($self, sort=None)",
      [](PyRegistry& self, pyb::handle sort) {
        SharedAccess guard(self);
        // When sort is None, nullptr is passed.
        std::optional<Json> stage = optional_json(sort);
        return command::sorts_by_relation(stage ? &*stage : nullptr);
      },
      arg("sort") = pyb::none());

  def_method(
      cls, "plan_count($self, model, filter=None, ctx=None, route_override=None)",
      [](PyRegistry& self, pyb::handle model, pyb::handle filter, pyb::handle ctx,
         pyb::handle route_override) {
        SharedAccess guard(self);
        std::string name = arg_str(model, "model");
        // The filter is converted with the finite variant. A None filter passes nullptr to
        // plan_count.
        std::optional<Json> condition = optional_finite_json(filter, "filter");
        auto context = context_arg(ctx);
        Json cmd = command::plan_count(name, condition ? &*condition : nullptr,
                                       {self.core, context_ptr(context)});
        return routed(self, std::move(cmd), route_override, command::sites::kCommand);
      },
      arg("model"), arg("filter") = pyb::none(), arg("ctx") = pyb::none(),
      arg("route_override") = pyb::none());

  def_method(
      cls, "plan_exists($self, model, condition=None, route_override=None)",
      [](PyRegistry& self, pyb::handle model, pyb::handle condition, pyb::handle route_override) {
        SharedAccess guard(self);
        std::string name = arg_str(model, "model");
        // A None condition becomes a default-constructed Json.
        Json cond = optional_finite_json(condition, "condition").value_or(Json());
        // plan_exists takes the core alone, with no context.
        Json cmd = command::plan_exists(name, cond, self.core);
        return routed(self, std::move(cmd), route_override, command::sites::kCommand);
      },
      arg("model"), arg("condition") = pyb::none(), arg("route_override") = pyb::none());
}

}  // namespace varnel::py
