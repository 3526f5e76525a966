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

}  // namespace varnel::policy
