/*
 * Tests for relation joins: the join's let and match expressions, the $lookup built for a
 * relation, the relation's own arguments inside the sub-pipeline, projections, the row conditions
 * of the target model, nesting and paging limits, the Text2Query cap on limit and refusals in
 * relation conditions. build_agg_stages is tested as well: it turns aggregate computes into a
 * lookup per compute plus one $addFields. lookup_of builds the lookup for the first relation of a
 * User query at depth 0.
 */
#include "pipeline/lookup.h"

#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "pipeline/parse.h"
#include "policy/rbac.h"
#include "support.h"

namespace varnel::pipeline {
namespace {

using testing::store;
using varnel::testing::error_of;
using varnel::testing::parse;

// The lookup of the root relation selected in `gql` (a query on User).
Json lookup_of(const schema::Registry& r, const char* gql, const Json& params,
               const policy::Context* ctx = nullptr) {
  Ast ast = parse_gql(gql);
  const auto& user = r.get("User");
  // at(0) throws when the query selects no relation.
  const auto& rel = ast.relations.at(0);
  const auto& def = user.relations.at(rel.name);
  return build_lookup(rel.name, rel.ast, params, def, r.get(def.model), user, 0, {r, ctx});
}

TEST(Lookup, JoinExpressions) {
  // A scalar local field is bound through $ifNull so a missing value binds null; an array local
  // field binds [] unless it really is an array.
  EXPECT_EQ(rel_let_expr("authorId", false), parse(R"({"$ifNull": ["$authorId", null]})"));
  EXPECT_EQ(rel_let_expr("ids", true), parse(R"({"$cond": [{"$isArray": "$ids"}, "$ids", []]})"));
  // A scalar join uses $eq; an array join tests membership with $in.
  EXPECT_EQ(rel_match_expr("_id", "rel_ids", false),
            parse(R"({"$expr": {"$eq": ["$_id", "$$rel_ids"]}})"));
  EXPECT_EQ(rel_match_expr("_id", "rel_ids", true),
            parse(R"({"$expr": {"$in": ["$_id", "$$rel_ids"]}})"));
}

TEST(Lookup, PlainToManyAndArrayLocalField) {
  auto r = store();
  // The let variable is "rel_" plus the local field, so the default _id gives "rel__id"; an empty
  // selection adds no $project.
  EXPECT_EQ(lookup_of(r, "User { posts { } }", Json::object()), parse(R"({"$lookup": {
      "as": "posts", "from": "posts", "let": {"rel__id": {"$ifNull": ["$_id", null]}},
      "pipeline": [{"$match": {"$expr": {"$eq": ["$authorId", "$$rel__id"]}}}]}})"));
  // friendIds is an array, so the $in form is used.
  EXPECT_EQ(lookup_of(r, "User { friends { } }", Json::object()), parse(R"({"$lookup": {
      "as": "friends", "from": "users",
      "let": {"rel_friendIds": {"$cond": [{"$isArray": "$friendIds"}, "$friendIds", []]}},
      "pipeline": [{"$match": {"$expr": {"$in": ["$_id", "$$rel_friendIds"]}}}]}})"));
}

TEST(Lookup, ArgumentsOrderingNestingAndProjection) {
  auto r = store();
  Json params = parse(R"({"c": {"status": "open"}, "s": {"title": 1}, "l": 5, "k": 2,
                          "sd": {"author.name": 1}, "missing": null})");
  // Ordering before the nested lookups; the to-one author unwound.
  Json stage = lookup_of(
      r, "User { posts(condition: @c, sort: @s, skip: @k, limit: @l) { title author { name } } }",
      params);
  // The condition is ANDed with the join match. Sort, skip and limit run before the nested author
  // lookup, which has its own $project and an $unwind as a to-one relation. The closing $project
  // keeps _id, the selected field and the nested relation's alias.
  EXPECT_EQ(stage["$lookup"]["pipeline"], parse(R"([
      {"$match": {"$and": [{"$expr": {"$eq": ["$authorId", "$$rel__id"]}}, {"status": "open"}]}},
      {"$sort": {"title": 1}}, {"$skip": 2}, {"$limit": 5},
      {"$lookup": {"as": "author", "from": "users", "let": {"rel_authorId": {"$ifNull": ["$authorId", null]}},
                   "pipeline": [{"$match": {"$expr": {"$eq": ["$_id", "$$rel_authorId"]}}},
                                {"$project": {"_id": 1, "name": 1}}]}},
      {"$unwind": {"path": "$author", "preserveNullAndEmptyArrays": true}},
      {"$project": {"_id": 1, "author": 1, "title": 1}}])"));
  // A sort on a nested relation's field comes after the nested lookups; a
  // condition bound to null or missing is no condition.
  stage = lookup_of(
      r, "User { posts(condition: @missing, sort: @sd, limit: @l) { title author { name } } }",
      params);
  const Json& sub = stage["$lookup"]["pipeline"];
  // Six stages: the join match, lookup, unwind, sort, limit and project; the sort on author.name
  // has to wait for the author join.
  ASSERT_EQ(sub.size(), 6u);
  // The missing condition leaves the bare join match with no $and.
  EXPECT_EQ(sub[0], parse(R"({"$match": {"$expr": {"$eq": ["$authorId", "$$rel__id"]}}})"));
  EXPECT_TRUE(sub[1].contains("$lookup"));
  EXPECT_TRUE(sub[2].contains("$unwind"));
  EXPECT_EQ(sub[3], parse(R"({"$sort": {"author.name": 1}})"));
  EXPECT_EQ(sub[4], parse(R"({"$limit": 5})"));
  EXPECT_EQ(sub[5], parse(R"({"$project": {"_id": 1, "author": 1, "title": 1}})"));
}

TEST(Lookup, ProjectionAddsDependenciesOfHostComputes) {
  auto r = store();
  Json stage = lookup_of(r, "User { posts { title summary } }", Json::object());
  // summary is a host-computed value depending on body, so body is projected as well. No context
  // is given, so body's admin-only rule is not applied.
  EXPECT_EQ(stage["$lookup"]["pipeline"].back(),
            parse(R"({"$project": {"_id": 1, "body": 1, "summary": 1, "title": 1}})"));
}

TEST(Lookup, RowConditionsOfTheTarget) {
  auto r = store();
  auto ctx = testing::user_ctx("u1", "creator");
  // Users are creator-governed: a lookup into them sees only the caller's.
  Ast ast = parse_gql("Post { author { name } }");
  const auto& post = r.get("Post");
  Json stage = build_lookup("author", ast.relations[0].ast, Json::object(),
                            post.relations.at("author"), r.get("User"), post, 0, {r, &ctx});
  // The creator rule on User adds createdBy = "u1" next to the join match.
  EXPECT_EQ(stage["$lookup"]["pipeline"][0], parse(R"({"$match": {"$and": [
      {"$expr": {"$eq": ["$_id", "$$rel_authorId"]}}, {"createdBy": "u1"}]}})"));
  // A role policy's row condition follows the owner condition.
  policy::settings_for_change(r).rbac =
      std::make_shared<policy::RbacPolicy>(policy::RbacPolicy::from_json(parse(
          R"({"grants": [{"role": "creator", "model": "User", "actions": ["read"],
                      "condition": {"status": "active"}}]})")));
  stage = build_lookup("author", ast.relations[0].ast, Json::object(), post.relations.at("author"),
                       r.get("User"), post, 0, {r, &ctx});
  // Three conjuncts: the join, the owner condition and the role policy's condition, in that order.
  EXPECT_EQ(stage["$lookup"]["pipeline"][0]["$match"]["$and"].size(), 3u);
  EXPECT_EQ(stage["$lookup"]["pipeline"][0]["$match"]["$and"][2], parse(R"({"status": "active"})"));
}

// Builds a chain of relations alternating posts and author, each with args, with _id at the
// bottom; for example levels 2 and "" give "User { posts { author { _id } } }".
std::string nested_query(int levels, const char* args) {
  std::string q = "User { ";
  for (int i = 0; i < levels; ++i) q += std::string(i % 2 == 0 ? "posts" : "author") + args + " { ";
  q += "_id ";
  for (int i = 0; i < levels; ++i) q += "} ";
  return q + "}";
}

TEST(Lookup, NestingAndPagingLimits) {
  auto r = store();
  Json params = parse(R"({"l": 3})");
  auto build = [&](int levels, const char* args) {
    return error_of([&] { lookup_of(r, nested_query(levels, args).c_str(), params); });
  };
  // Ten nested relations are accepted and eleven are refused; the message reports the depth and
  // the paged depth that were reached.
  EXPECT_EQ(build(10, ""), "");
  EXPECT_EQ(build(11, ""), "关系嵌套超限（深度 10 ≥ 10 / 分页深度 0 ≥ 4）——拒绝静默降级");
  // Paged relations are limited separately: four with limit pass and five are refused.
  EXPECT_EQ(build(4, "(limit: @l)"), "");
  EXPECT_EQ(build(5, "(limit: @l)"), "关系嵌套超限（深度 4 ≥ 10 / 分页深度 4 ≥ 4）——拒绝静默降级");
  // Unpaged relations below four paged ones are fine.
  std::string q = nested_query(4, "(limit: @l)");
  // Two unpaged levels are added under four paged ones: the total depth is six and the paged depth
  // stays four, so the query is accepted.
  q.replace(q.find("_id"), 3, "posts { author { _id } }");
  EXPECT_EQ(error_of([&] { lookup_of(r, q.c_str(), params); }), "");

  r.profile = schema::Profile::Text2Query;
  // Text2Query lowers the nesting limit, so three levels pass and four are refused.
  EXPECT_EQ(build(3, ""), "");
  EXPECT_EQ(build(4, ""),
            "ERR_TEXT2QUERY:text2query 档关系嵌套超限（深度 3 ≥ 3 / 分页深度 0 ≥ 4）");
}

TEST(Lookup, Text2QueryCapsTheLimit) {
  auto r = store();
  r.profile = schema::Profile::Text2Query;
  // Under Text2Query, 5000 is capped to 1000 and fractions are cut toward zero (12.7 to 12, -2.5
  // to -2). Negatives and strings pass through unchanged.
  const std::pair<Json, Json> cases[] = {{5000, 1000},
                                         {12.7, 12},
                                         {7, 7},
                                         {-3, -3},
                                         {"9", "9"},
                                         {-2.5, -2},
                                         // Below the range of an integer a fraction stays one.
                                         {-1e300, -1e300}};
  for (const auto& [given, expected] : cases) {
    Json params = Json::object({{"l", given}});
    Json stage = lookup_of(r, "User { posts(limit: @l) { } }", params);
    // Stage 1 is the $limit right after the join match.
    EXPECT_EQ(stage["$lookup"]["pipeline"][1], Json::object({{"$limit", expected}})) << given;
  }
}

TEST(Lookup, Refusals) {
  auto r = store();
  Json params = parse(R"({"bad": {"$where": "x"}, "tags": {"tags.0": "a"},
                          "pred": {"$or": [{"comments": {"$count": {"$gt": 1}}}]},
                          "np": {"$not": {"comments": {"text": "x"}}},
                          "path": {"$and": [{"status": "a"}, {"author.name": "x"}]}})");
  const std::pair<const char*, const char*> cases[] = {
      {"User { posts { nope { } } }", "关系 \"nope\" 未在 schema \"Post\" 中定义"},
      {"User { posts(condition: @bad) { } }",
       "条件包含被拒绝的操作符 $where（服务端执行类，命中拒绝名单）：请改用结构化条件"},
      // A relation predicate or a path through a relation in a relation's
      // own condition is refused, not matched against the related
      // documents' own fields (before any nested relation is joined).
      {"User { posts(condition: @pred) { } }",
       "关系 \"posts\" 的 condition 不支持关系聚合谓词 \"comments\"（关系聚合谓词仅支持根级 "
       "condition；请改写为根级条件）"},
      {"User { posts(condition: @np) { } }",
       "关系 \"posts\" 的 condition 不支持关系聚合谓词 \"comments\"（关系聚合谓词仅支持根级 "
       "condition；请改写为根级条件）"},
      {"User { posts(condition: @path) { author { name } } }",
       "关系 \"posts\" 的 condition 不支持关系路径 \"author.name\"（条件先于嵌套关系的联接执行，"
       "只能引用 \"Post\" 自身的字段）"},
  };
  for (const auto& [gql, message] : cases) {
    // A relation's condition is checked against the related model's own fields before any nested
    // join is built.
    EXPECT_EQ(error_of([&] { lookup_of(r, gql, params); }), message) << gql;
  }
  // friends targets User, whose tags is an array, so the index path is refused.
  EXPECT_EQ(error_of([&] { lookup_of(r, "User { friends(condition: @tags) { } }", params); }),
            "数组字段索引路径 \"tags.0\" "
            "不支持过滤条件（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）");
}

TEST(AggStages, CountAndSum) {
  auto r = store();
  const auto& user = r.get("User");
  Json stages = Json::array();
  // display is a host-computed value with no agg, so it adds no stage.
  std::string_view selected[] = {"postCount", "totalLikes", "display"};
  build_agg_stages(user, {r, nullptr}, selected, stages);
  // Each aggregate compute gets its own lookup aliased "_" plus its name, with the join value
  // bound as "aggv". $count takes the size of the joined array; $sum yields null when nothing
  // joined, not 0.
  EXPECT_EQ(stages, parse(R"([
      {"$lookup": {"as": "_postCount", "from": "posts", "let": {"aggv": {"$ifNull": ["$_id", null]}},
                   "pipeline": [{"$match": {"$expr": {"$eq": ["$authorId", "$$aggv"]}}}]}},
      {"$lookup": {"as": "_totalLikes", "from": "posts", "let": {"aggv": {"$ifNull": ["$_id", null]}},
                   "pipeline": [{"$match": {"$expr": {"$eq": ["$authorId", "$$aggv"]}}}]}},
      {"$addFields": {
          "postCount": {"$size": {"$ifNull": ["$_postCount", []]}},
          "totalLikes": {"$cond": [{"$eq": [{"$size": {"$ifNull": ["$_totalLikes", []]}}, 0]}, null,
                                   {"$sum": "$_totalLikes.likes"}]}}}])"));
  // Computes the caller may not read are left out.
  auto staff = testing::user_ctx("u1", "staff");
  stages = Json::array();
  build_agg_stages(user, {r, &staff}, selected, stages);
  // staff may not read the admin-only totalLikes, so its lookup and its field are both left out.
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_EQ(stages[1],
            parse(R"({"$addFields": {"postCount": {"$size": {"$ifNull": ["$_postCount", []]}}}})"));
}

TEST(AggStages, Refusals) {
  auto r = store();
  // A copy, so set_agg changes only this schema and not the registry.
  schema::Schema s = r.get("User");
  auto set_agg = [&](const char* agg) {
    for (auto& [name, c] : s.computes) {
      if (name == "postCount") c.agg = parse(agg);
    }
  };
  std::string_view selected[] = {"postCount"};
  auto build = [&](const policy::Context* ctx = nullptr) {
    return error_of([&] {
      Json stages = Json::array();
      build_agg_stages(s, {r, ctx}, selected, stages);
    });
  };
  set_agg(R"({"$median": "posts.likes"})");
  EXPECT_EQ(build(),
            "计算列 \"postCount\" 的 agg 算子 $median 不在白名单（$count/$sum/$avg/$min/$max）");
  set_agg(R"({})");
  EXPECT_EQ(build(), "计算列 \"postCount\" 的 agg 定义非法（须为 {\"$op\": \"<关系路径>\"}）");
  set_agg(R"({"$count": "nope"})");
  EXPECT_EQ(build(), "计算列 \"postCount\" 的 agg 引用的关系 \"nope\" 未在 schema 中定义");
  // The aggregated field must be readable on the related model.
  set_agg(R"({"$max": "posts.body"})");
  auto staff = testing::user_ctx("u1", "staff");
  EXPECT_EQ(build(&staff), "ERR_PERMISSION:无访问权限");
  auto admin = testing::user_ctx("u1", "admin");
  EXPECT_EQ(build(&admin), "");
}

}  // namespace
}  // namespace varnel::pipeline
