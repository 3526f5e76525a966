/*
 * Plans the counting and existence commands that accompany queries. Both go through
 * checked_condition, which validates the condition, looks up the model's schema, checks the
 * condition's shape under the active profile and refuses relation predicates with the caller's
 * message. plan_count then merges the owner and row read conditions into its filter. plan_exists
 * uses the condition exactly as given.
 */
#include "command/count.h"

#include "command/cmd.h"
#include "error.h"
#include "pipeline/profile.h"
#include "pipeline/validate.h"
#include "policy/rbac.h"

namespace varnel::command {

namespace {

// The checks a counting condition passes; `refusal` is the message for a
// relation predicate, which a scalar command cannot express.
const schema::Schema& checked_condition(std::string_view model, const Json* condition,
                                        const schema::Registry& registry,
                                        std::string_view refusal) {
  // Validation runs before the schema lookup, so a malformed condition is reported ahead of an
  // unknown model.
  if (condition != nullptr) pipeline::validate_condition(*condition);
  const schema::Schema& schema = registry.get(model);
  if (condition != nullptr) {
    pipeline::validate_condition_shape(schema, *condition, pipeline::is_text2query(registry));
    if (pipeline::has_relation_predicate(schema, *condition)) fail(refusal);
  }
  return schema;
}

}  // namespace

std::optional<Json> merge_read_condition(const pipeline::PlanContext& pc,
                                         const schema::Schema& schema,
                                         std::optional<Json> condition) {
  // The owner condition is merged first, and the row condition for reads is merged into that
  // result.
  auto owned = policy::merge_owner_condition(policy::settings(pc.registry).role_rules, schema,
                                             pc.ctx, std::move(condition));
  return policy::merge_row_condition(pc.registry, schema, pc.ctx, policy::Action::Read,
                                     std::move(owned));
}

Json plan_count(std::string_view model, const Json* filter, const pipeline::PlanContext& pc) {
  const schema::Schema& schema = checked_condition(
      model, filter, pc.registry,
      "count 不支持关系聚合谓词条件（§9.6）：标量计数无法表达关系谓词，请改用 query "
      "并在调用方自行统计");
  Json start = Json::object();
  // A null filter is treated like no filter and starts from an empty object.
  if (filter != nullptr && !filter->is_null()) {
    // Merging drops what is not an object, which would count every document.
    if (!filter->is_object()) fail("计数条件 filter 必须是对象，实际 {}", {compact_json(*filter)});
    start = *filter;
  }
  auto merged = merge_read_condition(pc, schema, std::move(start));
  // When the merge leaves nothing, the empty filter counts every document.
  return cmd_count_documents(schema, merged ? std::move(*merged) : Json::object());
}

Json plan_exists(std::string_view model, const Json& condition, const schema::Registry& registry) {
  const schema::Schema& schema = checked_condition(
      model, &condition, registry,
      "exists 不支持关系聚合谓词条件（§9.6）：标量查询无法表达关系谓词，请改用 query "
      "并自行判断是否有结果");
  // The projection {"_id": 1} fetches only the id of a single match.
  return cmd_find_one(schema, condition, Json::object({{"_id", 1}}));
}

}  // namespace varnel::command
