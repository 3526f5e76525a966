// Relation predicates: conditions that test a model's relations by
// aggregate ("authors with more than five published posts"). Each predicate
// becomes a "$lookup" whose sub-pipeline joins, filters, groups and tests the
// related documents; in the condition it is replaced by an existence test on
// the lookup's output, "<as>.0".
//
// The output names are read back by the SQL translation: a predicate's
// lookup is "__rp<i>__<relation>" (i counted over the whole condition), a
// nested relation's lookup inside it "__rn<j>__<relation>" (j counted within
// the predicate).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "permission.h"
#include "pipeline/group.h"
#include "schema/definition.h"
#include "schema/registry.h"
#include "types.h"

namespace varnel::pipeline::relation_filter {

// A filter that reaches one relation further, through a relation of the
// predicate's target model.
struct NestedRelFilter {
  std::string relation;
  std::string as;  // "__rn<j>__<relation>"
  std::string model;
  std::string local_field;
  std::string foreign_field;
  Json filter;  // on the nested model's fields
};

struct RelPredicate {
  std::string relation;
  std::string as;  // "__rp<i>__<relation>"
  std::string model;
  std::string local_field;
  std::string foreign_field;
  std::vector<NestedRelFilter> nested;
  std::vector<std::pair<std::string, group::AggDef>> aggregates;  // alias -> aggregate
  Json having;                                                    // on the aliases
  std::optional<Json> filter;  // on the related documents' own fields
  bool negated = false;        // no group satisfies having (anti-join)
};

struct RelationFilterPlan {
  Json stages;  // one "$lookup" per predicate, in predicate order
  // Each predicate as parsed, less its filter and having test: those were
  // moved into its stage (both are left null).
  std::vector<RelPredicate> predicates;
  Json condition;  // the input with each predicate replaced by its existence test
};

// Nothing when the condition holds no relation predicate. Checks the
// condition (rejected operators, empty groups), then, with a context, that
// the caller may read everything the predicates touch.
std::optional<RelationFilterPlan> plan(const schema::Schema& schema,
                                       const schema::Registry& registry,
                                       const permission::Context* ctx, const Json& condition);

// The condition with its predicates replaced, each appended to `preds`.
Json rewrite_value(const schema::Schema& schema, const schema::Registry& registry,
                   const Json& value, std::vector<RelPredicate>& preds);

// Parses the predicate on the relation `name` and appends it to `preds`.
void build_pred(const schema::Schema& schema, const schema::Registry& registry,
                std::string_view name, const Json& value, bool negated,
                std::vector<RelPredicate>& preds);

// The filter on the target's own fields; conditions through a relation of
// the target move to `nested`.
Json parse_pred_filter(const schema::Schema& target, const schema::Registry& registry,
                       std::string_view name, const Json& filter, bool t2q,
                       std::vector<NestedRelFilter>& nested, bool in_or);

struct PredValue {
  std::string op;  // the comparison operator
  Json value;
  std::optional<std::string> of;
};
// {"$of": field, <comparison>: value} of a shorthand aggregate.
PredValue parse_pred_value(const Json& value, bool of_required, std::string_view name,
                           std::string_view op);

void validate_pred_field(const schema::Schema& schema, std::string_view name, std::string_view path,
                         bool t2q);
void validate_scalar_field(const schema::Schema& schema, std::string_view name,
                           std::string_view field);

// Every field the filter names must be readable by the caller.
void check_filter_readable(const schema::Registry& registry, const schema::Schema& schema,
                           const permission::Context* ctx, const Json& filter);

// The filter with each field key prefixed.
Json prefix_filter(const Json& filter, std::string_view prefix);

// {"$and": [a, b]}, an operand that is a single-key "$and" contributing its
// elements.
Json merge_and(Json a, Json b);

// {"$exists": !negated}
Json proxy_cond(bool negated);

// {alias: {op: value}}
Json cond_obj(std::string_view alias, std::string_view op, Json value);

// "comments" for "__rn0__comments"; nothing for a name without the marker.
std::optional<std::string_view> nested_rel_name_from_as(std::string_view as);

}  // namespace varnel::pipeline::relation_filter
