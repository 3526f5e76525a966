/*
 * Access decisions on a model for a request context, combining the static rules kept in the
 * registry's settings with the role policy. Each may_* is a conjunction that consults the static
 * rule first and, only when it allows, role_permits; each ensure_* goes through ensure_both, so a
 * static refusal fails with kNoAccess before the role policy is asked. Relation decisions judge
 * the relation's rule on the source model but the role policy on the target. Aggregate decisions
 * add on_every_row, which limits a creator-only rule to callers whose reads already carry the
 * owner condition.
 */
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
  // Both the relation's rule on the source and the target's own read rule must allow;
  // static_test_relation below drops the second.
  return is_relation_readable(rules, source, ctx, relation) && can_read_schema(rules, target, ctx);
}

bool static_test_relation(const Registry& registry, const Schema& source, std::string_view relation,
                          const Context* ctx) {
  return is_relation_readable(rules_of(registry), source, ctx, relation);
}

// Whether a member read under `rule` may be read on every row of `schema`
// the caller reads, no document at hand: the rule does not wait for the
// document's creator, or those rows are the caller's own already.
bool on_every_row(const Registry& registry, const Schema& schema, const Context* ctx,
                  const schema::Rule& rule) {
  const RoleRules& rules = rules_of(registry);
  // A rule judged Creator is allowed only when the owner condition is injected for this caller;
  // any other verdict passes here.
  return judge(rules, ctx, rule) != Verdict::Creator ||
         should_inject_owner_condition(rules, schema, ctx);
}

// The check of a decision: the static refusal first, then the role policy's.
void ensure_both(bool static_allows, const Registry& registry, const Schema& schema,
                 const Context* ctx, Action action) {
  // On a static refusal the role policy is never consulted, so its message cannot appear.
  if (!static_allows) fail(kNoAccess);
  ensure_role_permits(registry, schema, ctx, action);
}

}  // namespace

bool may_read(const Registry& registry, const Schema& schema, const Context* ctx) {
  // && short-circuits, so role_permits runs only after the static read allows.
  return static_read(registry, schema, ctx) && role_permits(registry, schema, ctx, Action::Read);
}

void ensure_read(const Registry& registry, const Schema& schema, const Context* ctx) {
  ensure_both(static_read(registry, schema, ctx), registry, schema, ctx, Action::Read);
}

bool may_write(const Registry& registry, const Schema& schema, const Context* ctx,
               WriteAction action) {
  // action_of turns the write action into the role policy's action for the same check.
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
  // The role policy is checked on the target model, the one whose documents are read.
  ensure_both(static_read_relation(registry, source, relation, target, ctx), registry, target, ctx,
              Action::Read);
}

bool may_test_relation(const Registry& registry, const Schema& source, std::string_view relation,
                       const Schema& target, const Context* ctx) {
  // Only the relation's rule is checked statically; the target's read rule is left out because the
  // test returns none of its documents.
  return static_test_relation(registry, source, relation, ctx) &&
         role_permits(registry, target, ctx, Action::Read);
}

void ensure_test_relation(const Registry& registry, const Schema& source, std::string_view relation,
                          const Schema& target, const Context* ctx) {
  ensure_both(static_test_relation(registry, source, relation, ctx), registry, target, ctx,
              Action::Read);
}

void ensure_pass_through(const Registry& registry, const Context* ctx) {
  // No context or a privileged one returns; every other caller reaches the failure.
  if (ctx == nullptr || privileged(rules_of(registry), *ctx)) return;
  fail(
      "ERR_PERMISSION:$pipeline 直通仅限受信调用（无上下文、{\"internal\": true} "
      "或豁免角色）：它绕过读取规则；请改用 condition / sort / skip / limit 等参数查询");
}

bool may_aggregate_field(const Registry& registry, const Schema& schema, const Context* ctx,
                         std::string_view path) {
  if (!is_field_readable_overlay(registry, schema, ctx, path)) return false;
  // The rule comes from the path's root field: "address.city" is judged by "address". A root the
  // schema does not declare passes once the overlay allows it.
  auto field = schema.fields.find(path.substr(0, path.find('.')));
  return field == schema.fields.end() || on_every_row(registry, schema, ctx, field->second.read);
}

void ensure_aggregate_field(const Registry& registry, const Schema& schema, const Context* ctx,
                            std::string_view path) {
  if (!may_aggregate_field(registry, schema, ctx, path)) fail(kNoAccess);
}

bool may_aggregate_relation(const Registry& registry, const Schema& schema, const Context* ctx,
                            std::string_view relation) {
  if (!is_relation_readable(rules_of(registry), schema, ctx, relation)) return false;
  auto def = schema.relations.find(relation);
  // A relation name the schema does not declare passes once is_relation_readable allows it.
  return def == schema.relations.end() || on_every_row(registry, schema, ctx, def->second.read);
}

void ensure_aggregate_relation(const Registry& registry, const Schema& schema, const Context* ctx,
                               std::string_view relation) {
  if (!may_aggregate_relation(registry, schema, ctx, relation)) fail(kNoAccess);
}

bool read_needs_creator(const Registry& registry, const Context* ctx, const schema::Rule& rule) {
  // No context, or a rule that tests false, never needs the creator.
  return ctx != nullptr && rule && judge(rules_of(registry), ctx, rule) == Verdict::Creator;
}

}  // namespace varnel::policy
