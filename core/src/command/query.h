// Query plans: the command objects that answer a query (one find, one
// aggregate, or a two-phase pair whose second phase is filtered by the ids
// the first returns), the read checks and owner and row conditions applied
// on the way, paging from the arguments, and the counted-page plan.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "computes/inject.h"
#include "pipeline/ast.h"
#include "pipeline/context.h"
#include "schema/definition.h"
#include "schema/registry.h"
#include "types.h"

namespace varnel::command {

enum class PlanMode { Find, TwoPhase, Aggregate };

// "find", "two_phase" or "aggregate".
std::string_view mode_name(PlanMode mode);

// What post-processing the documents of a plan needs: the tree as planned
// and what was injected into it for asynchronous computes.
struct PostProcess {
  pipeline::Ast ast;
  computes::InjectInfo inject;

  // {"ast", "inject"}; "inject" is null when nothing was injected.
  Json to_value() const;
};

struct QueryPlan {
  std::string collection;
  PlanMode mode = PlanMode::Aggregate;
  Json::array_t commands;                  // two_phase: phase 1, then phase 2
  std::optional<PostProcess> postprocess;  // absent for caller pipelines and groups
  std::optional<Json> sort;                // two_phase: the first "$sort" stage, to restore

  // {"collection", "commands", "mode", "postprocess", "sort"}; absent
  // members are null.
  Json to_value() &&;
};

// Paging: the 0-based page number and the page size.
struct Page {
  double page = 0;
  double pageSize = 0;

  // {"page", "pageSize"}, each written as number_value writes it.
  Json to_value() const;
};

// A page number as JSON: an integer when it is whole and within ±2^53, a
// floating number when finite otherwise, 0 when infinite or NaN.
Json number_value(double value);

struct CountQueryPlan {
  QueryPlan plan;
  Json countCommand;  // a "countDocuments" command
  Page page;

  // The plan's JSON form with "countCommand", "page" and "pageSize".
  Json to_value() &&;
};

// Parses the query and plans it; `params` is the caller's (a private copy
// gets the markers planning adds).
QueryPlan plan_query(std::string_view text, Json params, const pipeline::PlanContext& pc);

// As plan_query, limited to one document unless the query gives a limit
// or its own pipeline.
QueryPlan plan_query_one(std::string_view text, Json params, const pipeline::PlanContext& pc);

// The gates and read checks, the owner and row conditions (added to the
// tree and `params`), the dependencies of asynchronous computes, then
// plans the tree.
QueryPlan plan_query_ast_mut(pipeline::Ast tree, Json& params, const pipeline::PlanContext& pc);

// Fails with the no-access refusal (or the policy's error) when the caller
// may not read a selected relation or its target model, at any depth.
// Without a context nothing is checked.
void check_readable_relations(const pipeline::Relations& relations, const schema::Schema& schema,
                              const pipeline::PlanContext& pc);

// Whether the root argument "pipeline" refers to a params entry that is
// present and not null.
bool has_pipeline(const pipeline::Ast& tree, const Json& params);

// A paging value as a double: numbers truncated toward zero, numeric
// strings read, everything unreadable 0.
double to_number(const Json* value);

// Paging from params "page"/"pageSize" when either is given, else from the
// root arguments "skip" and "limit"; the page size is capped at 5000.
Page resolve_page(const pipeline::Ast& tree, const Json& params);

// The page of the query with its count command. Fails when the count's
// condition tests a relation.
CountQueryPlan plan_query_with_count(std::string_view text, Json params,
                                     const pipeline::PlanContext& pc);

// Whether the "$sort" stage orders by a dotted path (a relation's field).
bool sorts_by_relation(const Json* sort);

// Puts the documents of phase 2 back into the order of the phase-1 ids;
// documents not among them follow, in their order. Nothing changes without
// a sort or with fewer than two ids.
void restore_sort_order(Json::array_t& docs, const Json::array_t& ids, const Json* sort);

}  // namespace varnel::command
