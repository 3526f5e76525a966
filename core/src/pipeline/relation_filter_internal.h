// The condition pieces the relation-predicate planner builds with, open to
// its tests.
#pragma once

#include <string_view>

#include "types.h"

namespace varnel::pipeline::relation_filter {

// The filter with each field key prefixed, through its logical groups.
Json prefix_filter(const Json& filter, std::string_view prefix);

// {"$and": [a, b]}, an operand that is a single-key "$and" contributing its
// elements.
Json merge_and(Json a, Json b);

// {"$exists": !negated}
Json proxy_cond(bool negated);

// {alias: {op: value}}
Json cond_obj(std::string_view alias, std::string_view op, Json value);

}  // namespace varnel::pipeline::relation_filter
