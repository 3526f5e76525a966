// Grouped queries: the group clause {by, agg}, its read permissions, the
// having filter and the whole pipeline of a grouped query.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pipeline/context.h"
#include "schema/definition.h"
#include "schema/registry.h"
#include "types.h"

namespace varnel::pipeline::group {

// One aggregate column: "$count" (without a field for "*"), "$sum", "$avg",
// "$min" or "$max".
struct AggDef {
  std::string op;
  std::optional<std::string> field;
};

struct Grouping {
  std::vector<std::string> by;                       // no repeats
  std::vector<std::pair<std::string, AggDef>> aggs;  // alias -> definition, ascending aliases

  bool is_by_key(std::string_view key) const;
  const AggDef* find_agg(std::string_view alias) const;
};

// Parses and checks a group clause against the model.
Grouping parse(const schema::Schema& schema, const Json& clause, const PlanContext& pc);

// The same for the clause's two members given apart (nullptr: absent); a
// relation predicate parses its "agg" through it.
Grouping parse_parts(const schema::Schema& schema, const Json* by, const Json* agg,
                     const PlanContext& pc);

// With a context, every grouping key and aggregated field must be readable;
// a key through a to-one relation ("author.name") needs the relation, the
// related model and its field to be readable. Fails with
// "ERR_PERMISSION:无访问权限" (or the role policy's own error).
void validate_read_permission(const PlanContext& pc, const schema::Schema& schema,
                              const Grouping& grouping);

// The having filter may name only grouping keys and aliases, joined with
// "$and", "$or" and "$nor".
void validate_having(const Grouping& grouping, const Json& having);

// The having filter over the group output: a grouping key becomes "_id"
// (one key) or "_id.<key>" (several).
Json rewrite_having(const Grouping& grouping, const Json& having);

// The "$group" accumulator of an aggregate.
Json acc_expr(const AggDef& def);

// Sets `value` at the dotted `path` inside the object `target`, creating the
// objects on the way.
void insert_nested(Json& target, std::string_view path, Json value);

// What a grouped query asks besides its group clause; every pointer may be
// null (absent).
struct GroupQuery {
  const std::vector<std::string>& fields;  // the selection
  bool no_relations;                       // the query selects no relation
  const Json* condition = nullptr;
  const Json* having = nullptr;
  const Json* sort = nullptr;
  const Json* skip = nullptr;
  const Json* limit = nullptr;
};

// The whole pipeline of a grouped query.
Json build_stages(const Grouping& grouping, const GroupQuery& query, const schema::Schema& schema,
                  const PlanContext& pc);

}  // namespace varnel::pipeline::group
