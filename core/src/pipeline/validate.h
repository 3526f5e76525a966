// Checks every planner runs on conditions, sorts and pipelines, and the
// bound every planner walk over a condition keeps.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>

#include "schema/definition.h"
#include "types.h"

namespace varnel::pipeline {

// Conditions built by the planners wrap the caller's value in a few more
// levels, so their walks allow twice the nesting accepted from outside.
inline constexpr std::size_t kMaxWalkDepth = 2 * kMaxDepth;

// Walks over outside input call this at every level; it fails past
// kMaxWalkDepth.
void check_walk_depth(std::size_t depth);

// The depth bound of a planner's condition walk (see logic.h); the
// walk states its own handling of a malformed group.
struct PlannerWalk {
  static constexpr std::size_t kMaxDepth = kMaxWalkDepth;
  [[noreturn]] static void too_deep(const Json& node);
};

// True when the condition names one of the schema's relations at its top
// level or inside "$and", "$or", "$nor" or "$not".
bool has_relation_predicate(const schema::Schema& schema, const Json& condition);

// The first key, searched as has_relation_predicate does, that names one of
// the schema's relations or is a path through one ("author.name");
// nullptr when there is none.
const std::string* find_relation_reference(const schema::Schema& schema, const Json& condition);

// Refuses server-executed operators ("$where", "$function", "$accumulator")
// and empty "$and"/"$or"/"$nor" groups anywhere in the value.
void validate_condition(const Json& condition);

// Refuses conditions on array index paths; under text2query also conditions
// on array fields, object fields and object dotted paths. Logical groups and
// "$not" are checked as well.
void validate_condition_shape(const schema::Schema& schema, const Json& condition, bool t2q);

// Under text2query refuses sorting on a dotted path into an object field.
void validate_sort_shape(const schema::Schema& schema, const Json& sort, bool t2q);

// Refuses write stages ("$merge", "$out") at any depth, nested pipelines
// included, and checks every stage's content with validate_condition.
void validate_pipeline_stages(const Json& stages);

// Adds to `refs` every key of the condition (descending into "$and", "$or"
// and "$nor" arrays, skipping other "$" keys) for which `pred` holds.
void collect_having_agg_refs(const Json& condition,
                             const std::function<bool(const std::string&)>& pred,
                             std::set<std::string>& refs);

}  // namespace varnel::pipeline
