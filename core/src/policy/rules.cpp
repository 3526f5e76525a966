/*
 * Applies the static role rules of a schema: role lists on the model and on its fields, relations
 * and computes decide reads and writes, and exempt roles and the system context stand above them.
 * judge turns one list into Allow, Refuse or Creator, evaluate resolves Creator against a stored
 * document when asked, and the table helpers collect into name sets the members whose rules pass.
 * The owner-condition helpers turn a creator-only read into a createdBy filter on queries.
 */
#include "policy/rules.h"

#include <algorithm>

namespace varnel::policy {

namespace {

// The pseudo-role in a rule list that admits the document's creator rather than a role holder.
constexpr std::string_view kCreator = "creator";

using schema::Rule;
using schema::Schema;

bool contains(std::span<const std::string> list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The members of a table (fields, relations, computes) whose rule, picked
// by `rule_of`, passes without a document check; an unset rule counts as
// passing when `unset_passes`.
template <typename Table, typename RuleOf>
Names passing_members(const RoleRules& rules, const Context& ctx, const Table& table,
                      RuleOf rule_of, bool unset_passes) {
  Names out;
  for (const auto& [name, def] : table) {
    const Rule& rule = rule_of(def);
    // Without a document check a creator-only rule passes, so these sets include members only a
    // creator may see.
    bool passes = rule ? evaluate(rules, &ctx, rule, false, nullptr) : unset_passes;
    if (passes) out.insert(out.end(), name);
  }
  return out;
}

template <typename Table, typename RuleOf>
std::optional<Names> readable_members(const RoleRules& rules, const Context* ctx,
                                      const Table& table, RuleOf rule_of) {
  // No context yields nullopt, which callers read as every member.
  if (ctx == nullptr) return std::nullopt;
  return passing_members(rules, *ctx, table, rule_of, true);
}

constexpr auto read_rule = [](const auto& member) -> const Rule& { return member.read; };

}  // namespace

bool privileged(const RoleRules& rules, const Context& ctx) {
  return ctx.internal || has_any(ctx, rules.exempt_roles);
}

Verdict judge(const RoleRules& rules, const Context* ctx, const Rule& rule) {
  // A null context is allowed: the static rules restrict only callers that identify themselves.
  if (ctx == nullptr || privileged(rules, *ctx)) return Verdict::Allow;
  // An unset or empty list follows the unconfigured posture: Open allows, anything else refuses.
  if (!rule || rule->empty()) {
    return rules.unconfigured_policy == UnconfiguredPolicy::Open ? Verdict::Allow : Verdict::Refuse;
  }
  if (has_any(*ctx, *rule)) return Verdict::Allow;
  // Example: rule ["admin", "creator"] and a caller with role "viewer" give Creator; ["admin"]
  // alone gives Refuse.
  return contains(*rule, kCreator) ? Verdict::Creator : Verdict::Refuse;
}

bool evaluate(const RoleRules& rules, const Context* ctx, const Rule& rule, bool document_check,
              const Json* doc) {
  switch (judge(rules, ctx, rule)) {
    case Verdict::Allow:
      return true;
    case Verdict::Refuse:
      return false;
    case Verdict::Creator:
      // Without a document check Creator passes; with one it needs the document and the caller as
      // its creator.
      return !document_check || (doc != nullptr && is_creator(*ctx, *doc));
  }
  return false;
}

bool can_read_schema(const RoleRules& rules, const Schema& schema, const Context* ctx) {
  return evaluate(rules, ctx, schema.read, false, nullptr);
}

bool can_write_schema(const RoleRules& rules, const Schema& schema, const Context* ctx) {
  if (ctx != nullptr) {
    // Deny-write roles win even over internal and exempt callers.
    if (has_any(*ctx, rules.deny_write_roles)) return false;
    // An explicit empty write list closes the model whatever the posture.
    if (schema.write && schema.write->empty() && !privileged(rules, *ctx)) return false;
  }
  return evaluate(rules, ctx, schema.write, false, nullptr);
}

std::optional<Names> get_readable_fields(const RoleRules& rules, const Schema& schema,
                                         const Context* ctx) {
  return readable_members(rules, ctx, schema.fields, read_rule);
}

std::optional<Names> get_readable_relations(const RoleRules& rules, const Schema& schema,
                                            const Context* ctx) {
  return readable_members(rules, ctx, schema.relations, read_rule);
}

std::optional<Names> get_readable_computes(const RoleRules& rules, const Schema& schema,
                                           const Context* ctx) {
  return readable_members(rules, ctx, schema.computes, read_rule);
}

std::optional<Names> get_writable_fields(const RoleRules& rules, const Schema& schema,
                                         const Context* ctx) {
  // A null context gives nullopt, i.e. no field filtering.
  if (ctx == nullptr) return std::nullopt;
  // When the model refuses, only fields with a passing rule of their own remain.
  return passing_members(
      rules, *ctx, schema.fields, [](const schema::FieldDef& f) -> const Rule& { return f.write; },
      can_write_schema(rules, schema, ctx));
}

bool is_field_readable(const RoleRules& rules, const Schema& schema, const Context* ctx,
                       std::string_view path) {
  std::string_view head = path.substr(0, path.find('.'));
  // A path whose first segment is no declared field, such as "_id", is always readable here.
  if (!schema.fields.contains(head)) return true;
  auto readable = get_readable_fields(rules, schema, ctx);
  // "profile.name" is judged by "profile"; nullopt (no context) means readable.
  return !readable || readable->contains(std::string(head));
}

bool is_relation_readable(const RoleRules& rules, const Schema& schema, const Context* ctx,
                          std::string_view name) {
  auto readable = get_readable_relations(rules, schema, ctx);
  return !readable || readable->contains(std::string(name));
}

Json filter_writable_data(const RoleRules& rules, const Schema& schema, const Context* ctx,
                          const Json& data) {
  if (!data.is_object()) return data;
  auto writable = get_writable_fields(rules, schema, ctx);
  return writable ? keep_writable_keys(data, *writable) : data;
}

Json keep_writable_keys(const Json& data, const Names& writable) {
  Json out = Json::object();
  for (const auto& [key, value] : data.items()) {
    std::string_view k = key;
    // _id is always kept, and a dotted key is judged by its first segment: "profile.name" survives
    // when "profile" is writable.
    if (k == "_id" || writable.contains(std::string(k.substr(0, k.find('.'))))) out[key] = value;
  }
  return out;
}

bool should_inject_owner_condition(const RoleRules& rules, const Schema& schema,
                                   const Context* ctx) {
  // Only for a caller the static rules restrict, on a model that has a read list.
  if (ctx == nullptr || privileged(rules, *ctx) || !schema.read) return false;
  const auto roles = ctx->effective();
  for (const std::string& r : *schema.read) {
    // Example: read ["creator", "editor"] with role editor returns false; role viewer falls
    // through to true.
    if (r != kCreator && contains(roles, r)) return false;  // reads by role, not as creator
  }
  return contains(*schema.read, kCreator);
}

std::optional<Json> merge_owner_condition(const RoleRules& rules, const Schema& schema,
                                          const Context* ctx, std::optional<Json> condition) {
  if (!should_inject_owner_condition(rules, schema, ctx)) return condition;
  Json owner = owner_condition(*ctx);
  // A condition that is_truthy rejects is dropped and the owner condition is used alone; otherwise
  // both must hold under $and.
  if (!condition || !is_truthy(*condition)) return owner;
  Json both = Json::array();
  both.push_back(std::move(*condition));
  both.push_back(std::move(owner));
  return Json::object({{"$and", std::move(both)}});
}

}  // namespace varnel::policy
