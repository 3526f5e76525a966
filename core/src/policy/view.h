// Policy views: registries that share a base's catalog snapshot under
// their own policy and planning settings, and the override object that
// says which settings a view changes.
#pragma once

#include <memory>
#include <optional>

#include "policy/rbac.h"
#include "policy/settings.h"
#include "schema/registry.h"
#include "types.h"

namespace varnel::policy {

// The argument of `with_policy`. Every member is absent unless given.
struct PolicyOverrides {
  std::optional<schema::Profile> profile;
  std::optional<bool> requireContext;
  std::optional<schema::WriteLinkPolicy> writeLinkPolicy;
  std::optional<RoleRules> roleRules;  // whole: omitted keys take defaults
  std::optional<MetaPolicy> metaPolicy;
  // Given as a policy, or as null (holds nullptr: the view has none).
  std::optional<std::shared_ptr<const RbacPolicy>> rbac;

  // Parses an override object, keys in ascending order; fails with the
  // message of the first fault.
  static PolicyOverrides from_value(const Json& value);
};

// A policy view of `base`: its catalog snapshot (shared, never changed
// through the view) with the overridden settings, the rest as the base's.
schema::Registry with_policy(const schema::Registry& base, const PolicyOverrides& overrides);

}  // namespace varnel::policy
