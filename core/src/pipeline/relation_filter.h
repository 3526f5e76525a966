// Relation predicates: conditions that test a model's relations by
// aggregate ("authors with more than five published posts"). Each predicate
// becomes a "$lookup" whose sub-pipeline joins, filters, groups and tests the
// related documents; in the condition it is replaced by an existence test on
// the lookup's output, "<as>.0".
//
// The lookups' output names are those of markers.h: a predicate's
// "__rp<i>__<relation>", a nested relation's inside it "__rn<j>__<relation>".
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/context.h"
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
std::optional<RelationFilterPlan> plan(const schema::Schema& schema, const PlanContext& pc,
                                       const Json& condition);

}  // namespace varnel::pipeline::relation_filter
