// The static permission decisions: model, field, relation and compute
// rules of a definition, bent by the registry's role rules, and the owner
// condition of creator-governed models. Pure decisions over borrowed values.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "policy/context.h"
#include "policy/settings.h"
#include "schema/definition.h"
#include "types.h"

namespace varnel::policy {

using Names = std::set<std::string>;

// Internal and exempt callers pass every static decision.
bool privileged(const RoleRules& rules, const Context& ctx);

// What a rule says about a caller before any document is seen: allowed,
// refused, or allowed on the documents the caller created only ("creator"
// is the rule's only word that admits it).
enum class Verdict { Allow, Refuse, Creator };

// A rule of [] or unset follows the unconfigured posture.
Verdict judge(const RoleRules& rules, const Context* ctx, const schema::Rule& rule);

// One rule decision. With a document check, "creator" allows only the
// document's creator; without one it allows any caller.
bool evaluate(const RoleRules& rules, const Context* ctx, const schema::Rule& rule,
              bool document_check, const Json* doc);

bool can_read_schema(const RoleRules& rules, const schema::Schema& schema, const Context* ctx);
bool can_write_schema(const RoleRules& rules, const schema::Schema& schema, const Context* ctx);

// Readable or writable member names; nullopt means unrestricted (no
// context). An internal or exempt caller gets the full set.
std::optional<Names> get_readable_fields(const RoleRules& rules, const schema::Schema& schema,
                                         const Context* ctx);
std::optional<Names> get_readable_relations(const RoleRules& rules, const schema::Schema& schema,
                                            const Context* ctx);
std::optional<Names> get_readable_computes(const RoleRules& rules, const schema::Schema& schema,
                                           const Context* ctx);
std::optional<Names> get_writable_fields(const RoleRules& rules, const schema::Schema& schema,
                                         const Context* ctx);

// A dotted path is judged by its first segment; undeclared fields are readable.
bool is_field_readable(const RoleRules& rules, const schema::Schema& schema, const Context* ctx,
                       std::string_view path);
bool is_relation_readable(const RoleRules& rules, const schema::Schema& schema, const Context* ctx,
                          std::string_view name);

// A new object holding the entries of the object `data` whose key is "_id"
// or whose first segment is in `writable`.
Json keep_writable_keys(const Json& data, const Names& writable);

// Keeps "_id" and the keys whose first segment is writable; a non-object
// payload, or an unrestricted caller, gets a copy unchanged.
Json filter_writable_data(const RoleRules& rules, const schema::Schema& schema, const Context* ctx,
                          const Json& data);

// Whether reads must be limited to the caller's own documents: the model's
// read rule names "creator" and the caller has no other role in it. A
// caller without a user id is limited too: it owns no document.
bool should_inject_owner_condition(const RoleRules& rules, const schema::Schema& schema,
                                   const Context* ctx);

// The condition with the owner condition (owner_condition of the context)
// added when it applies: alone for a falsy condition, else
// {"$and": [condition, owner]}.
std::optional<Json> merge_owner_condition(const RoleRules& rules, const schema::Schema& schema,
                                          const Context* ctx, std::optional<Json> condition);

}  // namespace varnel::policy
