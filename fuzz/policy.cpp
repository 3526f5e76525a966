// Role policies and policy-view overrides from outside, as arbitrary JSON:
// parsing either succeeds or fails with a message, and a parsed policy only
// ever narrows what the static rules allow.
// libFuzzer options: -max_len=4096 -dict=fuzz/policy.dict

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "error.h"
#include "policy/rbac.h"
#include "policy/rules.h"
#include "policy/view.h"
#include "schema/registry.h"

using namespace varnel;

namespace {

// For one caller, checks that the overlay never widens the static rules: overlay-readable fields
// must be a subset of statically readable fields, and filtered write data may only keep keys the
// input had.
void check_narrowing(const schema::Registry& r, const policy::Context& ctx) {
  const schema::Schema& schema = r.get("Doc");
  const auto& rules = policy::settings(r).role_rules;
  auto readable = policy::get_readable_fields(rules, schema, &ctx);
  auto narrowed = policy::overlay_readable_fields(r, "Doc", &ctx, readable);
  // The subset check runs only when both results are present.
  if (readable && narrowed &&
      !std::includes(readable->begin(), readable->end(), narrowed->begin(), narrowed->end())) {
    __builtin_trap();
  }
  // The dotted key b.c falls under b's role lists and z is no field, so the write filter has keys
  // to judge.
  Json data = Json::parse(R"({"_id": 1, "a": 1, "b.c": 2, "z": 3})");
  Json kept = policy::filter_writable_data_overlay(r, schema, &ctx, data);
  for (const auto& [key, value] : kept.items()) {
    if (!data.contains(key)) __builtin_trap();
  }
  // Any CoreError from these calls leaves this function and is caught by the caller, skipping the
  // remaining checks for that caller.
  for (auto action : {policy::Action::Read, policy::Action::Update, policy::Action::Remove}) {
    policy::merge_row_condition(r, schema, &ctx, action, Json::object({{"a", 1}}));
    policy::probe_condition_fields(r, schema, &ctx, action);
  }
  policy::is_field_readable_overlay(r, schema, &ctx, "b.c");
  try {
    policy::ensure_role_permits(r, schema, &ctx, policy::Action::Read);
    policy::ensure_write_on_doc(r, schema, &ctx, policy::WriteAction::Update, data);
  } catch (const CoreError& e) {
    // Permission refusals are the only accepted failure; any other error kind traps.
    if (e.kind() != ErrorKind::Permission) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json value = Json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;

  // Rebuilt for each input, because the RBAC assignment below changes its settings.
  schema::Registry base;
  base.register_one(Json::parse(R"({"name": "Doc", "fields": {"a": "string",
      "b": {"type": "object", "read": ["r"], "write": ["w"]}}})"),
                    schema::Gate::Passed);
  // Three callers: several roles with a user id, one role alone, and no identity at all.
  const policy::Context callers[] = {
      *policy::context_from_value(Json::parse(R"({"roles": ["a", "r"], "userId": "u"})")),
      *policy::context_from_value(Json::parse(R"({"role": "w"})")),
      *policy::context_from_value(Json::parse("{}")),
  };

  try {
    // If from_json throws, nothing is installed and the narrowing checks for this policy are
    // skipped.
    policy::settings_for_change(base).rbac =
        std::make_shared<const policy::RbacPolicy>(policy::RbacPolicy::from_json(value));
    for (const auto& ctx : callers) check_narrowing(base, ctx);
  } catch (const CoreError&) {
  }
  try {
    schema::Registry view = policy::with_policy(base, policy::PolicyOverrides::from_value(value));
    // A view must be a non-base registry sharing base's catalog object; base may already carry the
    // RBAC policy installed above.
    if (view.is_base() || &view.catalog() != &base.catalog()) __builtin_trap();
    for (const auto& ctx : callers) check_narrowing(view, ctx);
  } catch (const CoreError&) {
  }
  return 0;
}
