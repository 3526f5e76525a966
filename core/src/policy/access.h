// Access decisions on a model for a request context: the static rules of
// policy/rules and, on top of them, the role policy of policy/rbac. Each
// decision comes as a yes/no answer and as a check that fails with the
// refusal: the static one ("ERR_PERMISSION:无访问权限") before the role
// policy's own message.
//
// An optional context is passed as `const Context*` (nullptr: no context,
// which every decision lets through).
#pragma once

#include <string_view>

#include "policy/context.h"
#include "policy/rbac.h"
#include "schema/definition.h"
#include "schema/registry.h"

namespace varnel::policy {

// The refusal of every read the static rules do not allow.
inline constexpr std::string_view kNoAccess = "ERR_PERMISSION:无访问权限";

// The model's read rule and the role policy's read.
bool may_read(const schema::Registry& registry, const schema::Schema& schema, const Context* ctx);
void ensure_read(const schema::Registry& registry, const schema::Schema& schema,
                 const Context* ctx);

// The model's write rule and the role policy's action.
bool may_write(const schema::Registry& registry, const schema::Schema& schema, const Context* ctx,
               WriteAction action);
void ensure_write(const schema::Registry& registry, const schema::Schema& schema,
                  const Context* ctx, WriteAction action);

// Reading the documents of `target` through the relation `relation` of
// `source`: the relation's read rule, then as may_read on `target`.
bool may_read_relation(const schema::Registry& registry, const schema::Schema& source,
                       std::string_view relation, const schema::Schema& target, const Context* ctx);
void ensure_read_relation(const schema::Registry& registry, const schema::Schema& source,
                          std::string_view relation, const schema::Schema& target,
                          const Context* ctx);

// Testing the documents of `target` through the relation `relation` of
// `source` in a condition, which returns none of them: the relation's read
// rule and the role policy's read on `target`; the read rule of `target`
// itself is not consulted.
bool may_test_relation(const schema::Registry& registry, const schema::Schema& source,
                       std::string_view relation, const schema::Schema& target, const Context* ctx);
void ensure_test_relation(const schema::Registry& registry, const schema::Schema& source,
                          std::string_view relation, const schema::Schema& target,
                          const Context* ctx);

// A caller-supplied root pipeline runs as given, past every read rule, so
// only a trusted caller may send one: no context, the system context or an
// exempt role. Anyone else is refused with a permission error.
void ensure_pass_through(const schema::Registry& registry, const Context* ctx);

// Aggregating the field at `path` of `schema` (a group key, an accumulator,
// an aggregate compute) reads it on every document aggregated, where no
// document check can run. The field must be readable
// (is_field_readable_overlay), and a field whose rule admits the caller as
// "creator" only is aggregated only over the caller's own documents: when
// the owner condition of `schema` applies. The check fails with
// "ERR_PERMISSION:无访问权限".
bool may_aggregate_field(const schema::Registry& registry, const schema::Schema& schema,
                         const Context* ctx, std::string_view path);
void ensure_aggregate_field(const schema::Registry& registry, const schema::Schema& schema,
                            const Context* ctx, std::string_view path);

// The same for aggregating through the relation `relation` of `schema` (a
// group key through it, an aggregate compute over it): its read rule is
// judged as a field's is.
bool may_aggregate_relation(const schema::Registry& registry, const schema::Schema& schema,
                            const Context* ctx, std::string_view relation);
void ensure_aggregate_relation(const schema::Registry& registry, const schema::Schema& schema,
                               const Context* ctx, std::string_view relation);

// Whether the caller's read of a member under `rule` is decided on each
// document by its creator, so that reading the member needs the
// document's "createdBy".
bool read_needs_creator(const schema::Registry& registry, const Context* ctx,
                        const schema::Rule& rule);

}  // namespace varnel::policy
