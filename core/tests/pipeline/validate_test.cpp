/*
 * Tests the pipeline validators against the shared user_schema fixture. Each test feeds JSON texts
 * to a validator inside error_of and compares the thrown message with the expected one, where ""
 * means nothing was thrown. validate_condition and validate_pipeline_stages search a whole value
 * for refused operators, empty logical groups and write stages. validate_condition_shape and
 * validate_sort_shape check field paths, and their last argument switches the text2query refusals
 * on. Where one value holds several faults, its keys are visited in ascending order, so the first
 * key in that order decides which message is reported.
 */
#include "pipeline/validate.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "error.h"
#include "fixture.h"
#include "support.h"

namespace varnel::pipeline {
namespace {

using schema::Schema;
using testing::user_schema;
using varnel::testing::error_of;

// The expected text2query refusals for a condition on the array field tags, on the object field
// address and on the dotted path address.city. They are compared whole, so any change in wording
// on the validator side fails these tests.
const std::string kU1 =
    "ERR_TEXT2QUERY:text2query 档功能收缩 [U1 数组字段条件]：数组字段 \"tags\" "
    "不支持过滤条件（U1/D2）";
const std::string kU2 =
    "ERR_TEXT2QUERY:text2query 档功能收缩 [U2 对象字段条件]：对象字段 \"address\" "
    "不支持过滤条件（U2/D2）";
const std::string kU3 =
    "ERR_TEXT2QUERY:text2query 档功能收缩 [U3 对象点号路径条件]：对象点号路径 "
    "\"address.city\" 不支持过滤条件（U3/D2）";
// Unlike kU1 to kU3, this message has no text2query prefix, and it is expected under both
// profiles.
const std::string kArrayIndex =
    "数组字段索引路径 \"tags.0\" "
    "不支持过滤条件（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）";

// Each helper puts the operator into the {} of a fixed template, so the result must match the
// validator's own wording character for character.
std::string rejected(std::string_view op) {
  return format("条件包含被拒绝的操作符 {}（服务端执行类，命中拒绝名单）：请改用结构化条件", {op});
}
std::string empty_group(std::string_view op) {
  return format("{} 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）", {op});
}
std::string write_stage(std::string_view op) {
  return format("聚合阶段 {}（写副作用）被拒绝：不允许在查询/聚合中写落盘", {op});
}

// A JSON text and the failure it should give ("" for none).
struct Case {
  // Parsed separately for each case. An empty message means the call must not throw.
  const char* json;
  std::string message;
};

// "$whereabouts" passes, so refusal matches whole operator names and not prefixes. "$and": [{}]
// and "$or": {} both pass, so only an empty array counts as an empty group. The "null" case shows
// that a non-object root is accepted.
TEST(ValidateCondition, RefusedOperatorsAndEmptyGroups) {
  const Case cases[] = {
      {R"({"$or": [{"a": 1}, {"$where": "x"}]})", rejected("$where")},
      {R"({"$whereabouts": 1, "a": {"$regex": "x"}})", ""},
      // every value is searched, not only logical groups
      {R"({"a": {"$elemMatch": {"b": [{"$function": {}}]}}})", rejected("$function")},
      {R"([{"$accumulator": 1}])", rejected("$accumulator")},
      {R"({"$and": []})", empty_group("$and")},
      {R"({"x": {"y": {"$nor": []}}})", empty_group("$nor")},
      {R"({"$and": [{}], "$or": {}})", ""},
      // entries are examined in ascending key order
      {R"({"$or": [], "$and": [{"$where": 1}]})", rejected("$where")},
      {"null", ""},
  };
  // The JSON text is streamed into the failure output so that the failing case can be identified.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { validate_condition(Json::parse(c.json)); }), c.message) << c.json;
  }
}

// Every condition is checked twice: with false for the standard profile and with true for
// text2query. Only the array-index path fails under both. Paths that are undeclared, the contents
// of "$expr", and a "$nor" given as an object rather than an array are not examined.
TEST(ValidateConditionShape, ByProfile) {
  struct Case {
    const char* condition;
    std::string standard;
    std::string t2q;
  };
  const Case cases[] = {
      {R"({"tags": "x"})", "", kU1},
      {R"({"tags.0": "x"})", kArrayIndex, kArrayIndex},
      {R"({"address": {"city": "x"}})", "", kU2},
      {R"({"address.city": "x"})", "", kU3},
      {R"({"name": 1, "undeclared.x": 1, "$expr": {"tags": 1}})", "", ""},
      // a relation name wins over a field of the same name
      {R"({"posts": {"$count": {"$gt": 1}}, "author": {"name": "x"}})", "", ""},
      {R"({"$or": [{"name": 1}, {"$and": [{"tags": 1}]}]})", "", kU1},
      {R"({"$nor": {"tags": 1}})", "", ""},
      // a negated condition is checked like the condition itself
      {R"({"$not": {"tags": "x"}})", "", kU1},
      {R"({"$not": {"$or": [{"tags.0": "x"}]}})", kArrayIndex, kArrayIndex},
      // ascending key order decides which refusal is reported
      {R"({"tags": 1, "address": 1})", "", kU2},
      {"[1]", "", ""},
  };
  // One schema serves all cases, and validate_condition_shape only reads it.
  Schema s = user_schema();
  for (const auto& c : cases) {
    Json cond = Json::parse(c.condition);
    EXPECT_EQ(error_of([&] { validate_condition_shape(s, cond, false); }), c.standard)
        << c.condition;
    EXPECT_EQ(error_of([&] { validate_condition_shape(s, cond, true); }), c.t2q) << c.condition;
  }
}

// Under text2query only a dotted path into an object field is refused. "author.name" (a relation
// path), "tags.0", the undeclared "x.y" and the bare object field "address" all pass.
TEST(ValidateSortShape, ObjectPathsUnderText2Query) {
  Schema s = user_schema();
  const std::string u4 =
      "ERR_TEXT2QUERY:text2query 档功能收缩 [U4 对象点号路径排序]：对象点号路径 "
      "\"address.city\" 不支持排序（U4/D2）";
  Json sort = {{"address.city", 1}, {"name", -1}};
  EXPECT_EQ(error_of([&] { validate_sort_shape(s, sort, false); }), "");
  EXPECT_EQ(error_of([&] { validate_sort_shape(s, sort, true); }), u4);
  Json other = {{"address", 1}, {"author.name", 1}, {"tags.0", 1}, {"x.y", 1}};
  EXPECT_EQ(error_of([&] { validate_sort_shape(s, other, true); }), "");
}

// Non-object entries such as 3, "x" and null are skipped. A bare object root ({"$out": "x"}) is
// not treated as a pipeline, so it passes.
TEST(ValidatePipelineStages, WriteStagesAndConditions) {
  const Case cases[] = {
      {R"([{"$match": {"a": 1}}, {"$out": "copy"}])", write_stage("$out")},
      {R"([{"$match": {"$function": {}}}])", rejected("$function")},
      {R"([{"$match": {"a": 1}}, {"$sort": {"a": 1}}, 3, "x", null])", ""},
      {R"([[{"a": 1}], [{"$or": []}]])", empty_group("$or")},
      // write stages are refused wherever they are nested
      {R"([{"$lookup": {"from": "p", "as": "p", "pipeline": [{"$merge": {"into": "x"}}]}}])",
       write_stage("$merge")},
      {R"([{"$facet": {"a": [{"$match": {}}], "b": [{"$out": "x"}]}}])", write_stage("$out")},
      {R"([{"$unionWith": {"coll": "c", "pipeline": [{"$lookup": {"pipeline": [{"$out": "x"}]}}]}}])",
       write_stage("$out")},
      {R"([[{"$merge": "x"}]])", write_stage("$merge")},
      // within a stage, entries in ascending key order
      {R"([{"$match": {"$where": 1}, "$out": "x"}])", rejected("$where")},
      {R"({"$out": "x"})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { validate_pipeline_stages(Json::parse(c.json)); }), c.message)
        << c.json;
  }
}

// Builds two 5000-level chains, plain objects nested under "a" and "$and" groups each holding one
// element. Every walker must throw the fixed message rather than recurse to the bottom.
TEST(Walks, DeepValuesFailInsteadOfExhaustingTheStack) {
  Json deep = Json::object();
  Json groups = Json::object();
  // Moving the previous level into its wrapper avoids copying the ever-growing chain on each of
  // the 5000 iterations.
  for (int i = 0; i < 5000; ++i) {
    deep = Json{{"a", std::move(deep)}};
    groups = Json{{"$and", Json::array({std::move(groups)})}};
  }
  const std::string message = "条件嵌套深度超过上限 1024 层";
  Schema s = user_schema();
  EXPECT_EQ(error_of([&] { validate_condition(deep); }), message);
  EXPECT_EQ(error_of([&] { validate_pipeline_stages(Json::array({deep})); }), message);
  EXPECT_EQ(error_of([&] { validate_condition_shape(s, groups, true); }), message);
  // has_relation_predicate is given the groups chain, because it only descends through logical
  // groups.
  EXPECT_EQ(error_of([&] { has_relation_predicate(s, groups); }), message);
  std::set<std::string> refs;
  EXPECT_EQ(error_of([&] {
              // The predicate accepts every key, so only the depth check can stop this walk.
              collect_having_agg_refs(
                  groups, [](auto&) { return true; }, refs);
            }),
            message);
}

// Relations are found at the top level and through "$or", "$and" and "$nor" arrays and "$not". A
// field value, "$expr", "$and" given an object, a dotted relation path and an array root are not
// searched.
TEST(HasRelationPredicate, TopLevelAndLogicalGroups) {
  struct Case {
    const char* condition;
    bool found;
  };
  const Case cases[] = {
      {R"({"posts": {"$count": 1}})", true},
      {R"({"$or": [{"a": 1}, {"$and": [{"author": {}}]}]})", true},
      {R"({"$not": {"$nor": [{"posts": 1}]}})", true},
      {R"({"a": {"posts": 1}, "$expr": {"posts": 1}, "$and": {"posts": 1}})", false},
      {R"({"posts.title": 1})", false},
      {R"(["posts"])", false},
  };
  Schema s = user_schema();
  for (const auto& c : cases) {
    EXPECT_EQ(has_relation_predicate(s, Json::parse(c.condition)), c.found) << c.condition;
  }
}

// Keys are collected from the top level and from "$or" and "$nor" arrays. The predicate drops
// "name". "$expr", the object-valued "$and" (so "sum" is missed) and the entry 5 are skipped.
TEST(CollectHavingAggRefs, KeysThroughLogicalGroups) {
  std::set<std::string> refs;
  Json having = Json::parse(R"({"total": {"$gt": 1}, "name": 1, "$expr": {"count": 1},
      "$or": [{"count": 2}, {"$nor": [{"avg": 1}]}, 5], "$and": {"sum": 1}})");
  collect_having_agg_refs(
      having, [](const std::string& k) { return k != "name"; }, refs);
  EXPECT_EQ(refs, (std::set<std::string>{"avg", "count", "total"}));
  // If the array root were walked, this always-true predicate would add "name" and the size would
  // be 4. A size of 3 shows that an array root contributes nothing.
  collect_having_agg_refs(
      Json::array({having}), [](auto&) { return true; }, refs);
  EXPECT_EQ(refs.size(), 3u);
}

}  // namespace
}  // namespace varnel::pipeline
