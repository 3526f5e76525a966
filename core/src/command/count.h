// The companion commands of queries: counting the documents a caller may
// read, and testing whether a document exists.
#pragma once

#include <optional>
#include <string_view>

#include "pipeline/context.h"
#include "schema/definition.h"
#include "schema/registry.h"
#include "types.h"

namespace varnel::command {

// The condition with the caller's owner condition and, after it, the row
// condition of the role policy for reads merged in; nothing when neither
// the condition nor a restriction remains.
std::optional<Json> merge_read_condition(const pipeline::PlanContext& pc,
                                         const schema::Schema& schema,
                                         std::optional<Json> condition);

// A "countDocuments" command over the documents the caller may read that
// match `filter` (nullptr: no filter). Fails on a condition the query
// checks refuse, an unknown model or a relation predicate.
Json plan_count(std::string_view model, const Json* filter, const pipeline::PlanContext& pc);

// A "findOne" command fetching the id of a document matching `condition`,
// used as given (no owner or row condition is added).
Json plan_exists(std::string_view model, const Json& condition, const schema::Registry& registry);

}  // namespace varnel::command
