// The policy settings of a registry: the role rules that bend the static
// decisions, the meta policy of the definition-layer gate and the dynamic
// role policy. A registry holds them behind a handle that the schema layer
// only carries; they are read and changed here.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "schema/registry.h"

namespace varnel::policy {

struct RbacPolicy;

enum class UnconfiguredPolicy { Open, Closed };

// "open" or "closed"; other texts fail with the setting's message.
UnconfiguredPolicy unconfigured_policy_from_str_or_err(std::string_view text);

struct RoleRules {
  std::vector<std::string> exempt_roles;      // pass every permission decision
  std::vector<std::string> deny_write_roles;  // refused on every write path
  UnconfiguredPolicy unconfigured_policy = UnconfiguredPolicy::Open;
};

// Who may register or override definitions when closed.
struct MetaPolicy {
  bool closed = false;
  std::vector<std::string> roles;
};

struct Bundle {
  RoleRules role_rules;
  MetaPolicy meta;
  // The dynamic role policy, if any. Immutable once parsed, so a policy
  // view shares its base's policy instead of copying it.
  std::shared_ptr<const RbacPolicy> rbac;
};

// The registry's settings; the defaults while none were set.
inline const Bundle& settings(const schema::Registry& registry) {
  static const Bundle kDefaults;
  return registry.policy ? *registry.policy : kDefaults;
}

// The registry's settings to change, made its own first: copied while a
// view or its base still shares them.
Bundle& settings_for_change(schema::Registry& registry);

}  // namespace varnel::policy
