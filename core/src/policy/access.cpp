#include "policy/access.h"

#include "error.h"
#include "policy/rules.h"
#include "policy/settings.h"

namespace varnel::policy {

namespace {

using schema::Registry;
using schema::Schema;

const RoleRules& rules_of(const Registry& registry) {
  return settings(registry).role_rules;
}

// The static decisions; the role policy comes after them.
bool static_read(const Registry& registry, const Schema& schema, const Context* ctx) {
  return can_read_schema(rules_of(registry), schema, ctx);
}

bool static_read_relation(const Registry& registry, const Schema& source, std::string_view relation,
                          const Schema& target, const Context* ctx) {
  const RoleRules& rules = rules_of(registry);
  return is_relation_readable(rules, source, ctx, relation) && can_read_schema(rules, target, ctx);
}

bool static_test_relation(const Registry& registry, const Schema& source, std::string_view relation,
                          const Context* ctx) {
  return is_relation_readable(rules_of(registry), source, ctx, relation);
}

// The check of a decision: the static refusal first, then the role policy's.
void ensure_both(bool static_allows, const Registry& registry, const Schema& schema,
                 const Context* ctx, Action action) {
  if (!static_allows) fail(kNoAccess);
  ensure_role_permits(registry, schema, ctx, action);
}

}  // namespace

bool may_read(const Registry& registry, const Schema& schema, const Context* ctx) {
  return static_read(registry, schema, ctx) && role_permits(registry, schema, ctx, Action::Read);
}

void ensure_read(const Registry& registry, const Schema& schema, const Context* ctx) {
  ensure_both(static_read(registry, schema, ctx), registry, schema, ctx, Action::Read);
}

bool may_write(const Registry& registry, const Schema& schema, const Context* ctx,
               WriteAction action) {
  return can_write_schema(rules_of(registry), schema, ctx) &&
         role_permits(registry, schema, ctx, action_of(action));
}

void ensure_write(const Registry& registry, const Schema& schema, const Context* ctx,
                  WriteAction action) {
  ensure_both(can_write_schema(rules_of(registry), schema, ctx), registry, schema, ctx,
              action_of(action));
}

bool may_read_relation(const Registry& registry, const Schema& source, std::string_view relation,
                       const Schema& target, const Context* ctx) {
  return static_read_relation(registry, source, relation, target, ctx) &&
         role_permits(registry, target, ctx, Action::Read);
}

void ensure_read_relation(const Registry& registry, const Schema& source, std::string_view relation,
                          const Schema& target, const Context* ctx) {
  ensure_both(static_read_relation(registry, source, relation, target, ctx), registry, target, ctx,
              Action::Read);
}

bool may_test_relation(const Registry& registry, const Schema& source, std::string_view relation,
                       const Schema& target, const Context* ctx) {
  return static_test_relation(registry, source, relation, ctx) &&
         role_permits(registry, target, ctx, Action::Read);
}

void ensure_test_relation(const Registry& registry, const Schema& source, std::string_view relation,
                          const Schema& target, const Context* ctx) {
  ensure_both(static_test_relation(registry, source, relation, ctx), registry, target, ctx,
              Action::Read);
}

}  // namespace varnel::policy
