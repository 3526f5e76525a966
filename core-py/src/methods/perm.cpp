// Permission decisions on a registered model for a request context: the
// static rules, and the RBAC policy on top of them.
#include "lib.h"
#include "policy/rbac.h"
#include "policy/rules.h"

namespace varnel::py {

namespace pyb = pybind11;
using pyb::arg;

namespace {

// The model is looked up before the context is read. The caller holds the
// access guard.
template <typename F>
auto on_model(PyRegistry& self, pyb::handle model, pyb::handle ctx, F&& decide) {
  // The name is converted and the schema looked up before ctx is read, so an unknown model is
  // reported ahead of a bad context.
  std::string name = arg_str(model, "model");
  const schema::Schema& schema = self.core.get(name);
  auto context = context_arg(ctx);
  // When there is no context, the decision gets nullptr.
  return decide(self.core, schema, context ? &*context : nullptr);
}

template <typename F>
auto with_model(PyRegistry& self, pyb::handle model, pyb::handle ctx, F&& decide) {
  // Wraps on_model with a shared guard, for every decision that needs nothing checked before the
  // model lookup.
  SharedAccess guard(self);
  return on_model(self, model, ctx, std::forward<F>(decide));
}

using BoolDecision = bool (*)(const policy::RoleRules&, const schema::Schema&,
                              const policy::Context*);
using SetDecision = std::optional<policy::Names> (*)(const policy::RoleRules&,
                                                     const schema::Schema&, const policy::Context*);

// A static decision under the registry's role rules.
template <typename Decision>
auto static_rules(Decision decide) {
  // Adapts a decision over role rules into the registry-taking form that on_model calls. The rules
  // are read from policy::settings of the registry.
  return [decide](const schema::Registry& r, const schema::Schema& s, const policy::Context* c) {
    return decide(policy::settings(r).role_rules, s, c);
  };
}

using Overlay = std::optional<policy::Names> (*)(const schema::Registry&, std::string_view,
                                                 const policy::Context*,
                                                 std::optional<policy::Names>);

// The actions a row condition can be asked for.
policy::Action row_action(const std::string& text) {
  // Compares the text against action_text of each of the three actions. For example, "read"
  // matches Read, while any other text, such as "create", falls through to the ValueError.
  for (policy::Action a : {policy::Action::Read, policy::Action::Update, policy::Action::Remove}) {
    if (policy::action_text(a) == text) return a;
  }
  raise_error(
      PyExc_ValueError,
      format("RBAC row_condition 的 action \"{}\" 非法（仅支持 read / update / remove）", {text}));
}

}  // namespace

void bind_perm(RegistryClass& cls) {
  // Each entry pairs a signature with a bool decision. The loop below registers one method per
  // entry, and each lambda captures its own function pointer.
  const std::pair<const char*, BoolDecision> bools[] = {
      {"can_read($self, model, ctx=None)", policy::can_read_schema},
      {"can_write($self, model, ctx=None)", policy::can_write_schema},
      {"should_inject_owner($self, model, ctx=None)", policy::should_inject_owner_condition},
  };
  for (auto [signature, decide] : bools) {
    def_method(
        cls, signature,
        [decide](PyRegistry& self, pyb::handle model, pyb::handle ctx) {
          return with_model(self, model, ctx, static_rules(decide));
        },
        arg("model"), arg("ctx") = pyb::none());
  }

  // These decisions return optional name sets, which sorted_set turns into the Python result.
  const std::pair<const char*, SetDecision> sets[] = {
      {"readable_fields($self, model, ctx=None)", policy::get_readable_fields},
      {"readable_relations($self, model, ctx=None)", policy::get_readable_relations},
      {"readable_computes($self, model, ctx=None)", policy::get_readable_computes},
      {"writable_fields($self, model, ctx=None)", policy::get_writable_fields},
  };
  for (auto [signature, decide] : sets) {
    def_method(
        cls, signature,
        [decide](PyRegistry& self, pyb::handle model, pyb::handle ctx) {
          // static_rules(decide) adapts the set decision to the registry-taking form.
          return sorted_set(with_model(self, model, ctx, static_rules(decide)));
        },
        arg("model"), arg("ctx") = pyb::none());
  }

  def_method(
      cls, "merge_owner_condition($self, model, ctx=None, condition=None)",
      [](PyRegistry& self, pyb::handle model, pyb::handle ctx, pyb::handle condition) {
        // The condition is converted inside the callback, so its errors come after those of model
        // and ctx.
        return with_model(self, model, ctx, [&](const auto& reg, const auto& schema, auto* c) {
          auto merged = policy::merge_owner_condition(policy::settings(reg).role_rules, schema, c,
                                                      optional_finite_json(condition, "condition"));
          // Returns None when merge_owner_condition gives no condition.
          return merged ? json_to_py(*merged) : pyb::object(pyb::none());
        });
      },
      arg("model"), arg("ctx") = pyb::none(), arg("condition") = pyb::none());

  def_method(
      cls, "filter_writable_data($self, model, ctx=None, data=None)",
      [](PyRegistry& self, pyb::handle model, pyb::handle ctx, pyb::handle data) {
        return with_model(self, model, ctx, [&](const auto& reg, const auto& schema, auto* c) {
          // data is converted with the finite variant, and the "data" label names it in refusals.
          return json_to_py(policy::filter_writable_data(policy::settings(reg).role_rules, schema,
                                                         c, py_to_json_finite(data, "data")));
        });
      },
      arg("model"), arg("ctx") = pyb::none(), arg("data") = pyb::none());

  def_method(
      cls, "rbac_can($self, model, action, ctx=None)",
      [](PyRegistry& self, pyb::handle model, pyb::handle action, pyb::handle ctx) {
        return with_model(self, model, ctx, [&](const auto& reg, const auto& schema, auto* c) {
          std::string text = arg_str(action, "action");
          // "read" maps straight to Read. Any other text goes through write_action_from_str and
          // action_of, so its refusals are those of write_action_from_str.
          policy::Action checked = text == "read"
                                       ? policy::Action::Read
                                       : policy::action_of(policy::write_action_from_str(text));
          return policy::role_permits(reg, schema, c, checked);
        });
      },
      arg("model"), arg("action"), arg("ctx") = pyb::none());

  // Each entry computes the static set first, then lets the RBAC overlay narrow it by schema name.
  const std::tuple<const char*, SetDecision, Overlay> overlays[] = {
      {"rbac_readable_fields($self, model, ctx=None)", policy::get_readable_fields,
       policy::overlay_readable_fields},
      {"rbac_writable_fields($self, model, ctx=None)", policy::get_writable_fields,
       policy::overlay_writable_fields},
  };
  for (auto [signature, decide, narrow] : overlays) {
    def_method(
        cls, signature,
        [decide, narrow](PyRegistry& self, pyb::handle model, pyb::handle ctx) {
          return sorted_set(
              with_model(self, model, ctx, [&](const auto& reg, const auto& schema, auto* c) {
                // narrow receives the static result as its last argument.
                return narrow(reg, schema.name, c,
                              decide(policy::settings(reg).role_rules, schema, c));
              }));
        },
        arg("model"), arg("ctx") = pyb::none());
  }

  def_method(
      cls, "rbac_row_condition($self, model, action, ctx=None)",
      [](PyRegistry& self, pyb::handle model, pyb::handle action, pyb::handle ctx) {
        // This method takes the guard itself and calls on_model rather than with_model. That way
        // the action text is checked before the model lookup and ctx.
        SharedAccess guard(self);
        policy::Action checked = row_action(arg_str(action, "action"));
        return on_model(self, model, ctx, [&](const auto& reg, const auto& schema, auto* c) {
          auto condition = policy::row_condition(reg, schema, c, checked);
          return condition ? json_to_py(*condition) : pyb::object(pyb::none());
        });
      },
      arg("model"), arg("action"), arg("ctx") = pyb::none());
}

}  // namespace varnel::py
