/*
 * Plans the aggregation pipeline for a root query. Root arguments are looked up through the
 * selection's params, which name entries of the request params. A `$pipeline` array switches to
 * pass-through, and a `$group` hands off to the grouping planner. Otherwise relation-predicate
 * lookups, the match, relation lookups, ordering and compute stages are appended in that order.
 * Condition and sort shapes are validated before any stage is built.
 */
#include "pipeline/build.h"

#include <string_view>
#include <vector>

#include "error.h"
#include "pipeline/group.h"
#include "pipeline/lookup.h"
#include "pipeline/profile.h"
#include "pipeline/projection.h"
#include "pipeline/relation_filter.h"
#include "pipeline/util.h"
#include "pipeline/validate.h"
#include "policy/access.h"

namespace varnel::pipeline {

namespace {

// The root arguments the builder reads; each is absent when the argument,
// its params entry or the entry's value (null) is missing.
struct RootArgs {
  const Json* condition = nullptr;
  const Json* group = nullptr;
  const Json* having = nullptr;
  const Json* sort = nullptr;
  const Json* skip = nullptr;
  const Json* limit = nullptr;
  const Json* pipeline = nullptr;
};

RootArgs resolve_root_args(const Params& ast_params, const Json& params) {
  RootArgs args;
  // With no params names every argument stays absent, without a lookup per name.
  if (ast_params.empty()) return args;
  auto resolve = [&](std::string_view key) -> const Json* {
    auto it = ast_params.find(key);
    if (it == ast_params.end()) return nullptr;
    const Json* v = param(params, it->second);
    // An explicit null counts as absent, so {"limit": null} adds no $limit stage.
    return v != nullptr && !v->is_null() ? v : nullptr;
  };
  args.condition = resolve("condition");
  args.group = resolve("group");
  args.having = resolve("having");
  args.sort = resolve("sort");
  args.skip = resolve("skip");
  args.limit = resolve("limit");
  args.pipeline = resolve("pipeline");
  return args;
}

// The caller's own pipeline with the condition and the ordering put in.
Json pass_through(Ast& ast, const RootArgs& args, const schema::Schema& schema,
                  const PlanContext& pc) {
  forbid_t2q(pc.t2q, "$pipeline 直通");
  policy::ensure_pass_through(pc.registry, pc.ctx);
  // The loop below checks the relations as they stand after flattening.
  flatten_object_fields_impl(ast.fields, ast.relations, schema);
  for (const auto& rel : ast.relations) {
    if (schema.relations.contains(rel.name)) {
      fail("`$pipeline` 直通模式不支持关系字段 [{}]（自定义 pipeline 与关系下推不能并用）",
           {rel.name});
    }
  }
  // Copied, so the stages edited below leave the request params as they are.
  Json stages = *args.pipeline;
  if (args.condition != nullptr) {
    validate_condition(*args.condition);
    override_or_append(stages, "$match", *args.condition);
  }
  if (args.sort != nullptr) override_or_append(stages, "$sort", *args.sort);
  if (args.skip != nullptr) override_or_append(stages, "$skip", *args.skip);
  if (args.limit != nullptr) override_or_append(stages, "$limit", *args.limit);
  return stages;
}

// The computes the selection names: a field equal to the compute's name or
// starting with it and a ".".
std::vector<std::string_view> selected_computes(const schema::Schema& schema,
                                                const std::vector<std::string>& fields) {
  std::vector<std::string_view> selected;
  for (const auto& [name, compute] : schema.computes) {
    for (const auto& f : fields) {
      // Matches "stats" and "stats.total" but not "statsx", since the character after the prefix
      // must be a dot.
      if (f.starts_with(name) && (f.size() == name.size() || f[name.size()] == '.')) {
        selected.push_back(name);
        break;
      }
    }
  }
  return selected;
}

}  // namespace

Json build_pipeline(Ast& ast, const Json& params, const PlanContext& pc) {
  const schema::Schema& schema = pc.registry.get(ast.model);
  const RootArgs args = resolve_root_args(ast.params, params);
  // A pipeline argument that is not an array falls through to the normal planner.
  if (args.pipeline != nullptr && args.pipeline->is_array()) {
    return pass_through(ast, args, schema, pc);
  }

  std::optional<relation_filter::RelationFilterPlan> predicates;
  if (args.condition != nullptr) {
    validate_condition_shape(schema, *args.condition, pc.t2q);
    // When a plan comes back, its stages and its condition replace the plain match below.
    predicates = relation_filter::plan(schema, pc, *args.condition);
  }

  // Grouping takes the whole remaining path, so a having clause is accepted only here; grouping
  // together with relation predicates is refused.
  if (args.group != nullptr) {
    if (predicates) {
      fail("$group 查询暂不支持关系聚合谓词（§9.6 属 $condition 段，与分组终结路径暂未互通）");
    }
    group::Grouping grouping = group::parse(schema, *args.group, pc);
    group::validate_read_permission(pc, schema, grouping);
    group::GroupQuery query{
        ast.fields, ast.relations.empty(), args.condition, args.having, args.sort, args.skip,
        args.limit};
    return group::build_stages(grouping, query, schema, pc);
  }
  if (args.having != nullptr) {
    fail("$having 需要与 $group 同时使用（无 $group 时没有分组结果可过滤）");
  }
  if (args.sort != nullptr) validate_sort_shape(schema, *args.sort, pc.t2q);
  // Flattening comes after the shape checks and before the lookups, which read the flattened
  // relations.
  flatten_object_fields_impl(ast.fields, ast.relations, schema);

  // The predicates' lookups come first: their array is taken whole.
  Json stages = predicates ? std::move(predicates->stages) : Json::array();
  if (predicates) {
    stages.push_back(single("$match", std::move(predicates->condition)));
  } else if (args.condition != nullptr) {
    stages.push_back(single("$match", *args.condition));
  }
  root_lookup_stages(ast.relations, schema, params, stages, pc);
  // Sort, skip and limit are appended after the lookups and before the stages of the selected
  // computes.
  append_order(stages, args.sort, args.skip, args.limit);
  build_agg_stages(schema, pc, selected_computes(schema, ast.fields), stages);
  return stages;
}

void root_lookup_stages(const Relations& relations, const schema::Schema& schema,
                        const Json& params, Json& stages, const PlanContext& pc) {
  append_lookups(relations, schema, params, 0, pc, stages);
}

}  // namespace varnel::pipeline
