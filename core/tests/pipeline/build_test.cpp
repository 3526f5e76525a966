/*
 * Tests for turning a parsed query into a stage array: root arguments, stage order, the
 * caller-supplied pipeline path, grouped queries, shape refusals and the projections of the root
 * and of relations. The helpers parse the query text and a JSON parameter object, then call
 * build_pipeline with the registry and an optional caller context. Refusals are compared by the
 * exact message that error_of captures. Some tests change the registry's profile to Text2Query
 * midway, so every check after that runs under the narrower profile.
 */
#include "pipeline/build.h"

#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "pipeline/parse.h"
#include "pipeline/projection.h"
#include "support.h"

namespace varnel::pipeline {
namespace {

using testing::store;
using varnel::testing::error_of;
using varnel::testing::parse;

// A null context means no caller is known, so no per-caller read rule is applied; params defaults
// to an empty object, which leaves every @reference unbound.
Json build(const schema::Registry& r, const char* gql, const char* params = "{}",
           const policy::Context* ctx = nullptr) {
  Ast ast = parse_gql(gql);
  return build_pipeline(ast, parse(params), {r, ctx});
}

// error_of runs the lambda and returns the thrown message; an empty string means nothing was
// thrown.
std::string build_error(const schema::Registry& r, const char* gql, const char* params = "{}") {
  return error_of([&] { build(r, gql, params); });
}

TEST(BuildPipeline, RootArguments) {
  auto r = store();
  // A bare model with no arguments and no selection yields no stages at all.
  EXPECT_EQ(build(r, "User"), Json::array());
  EXPECT_EQ(build(r, "User(condition: @c)", R"({"c": {"age": 1}})"),
            parse(R"([{"$match": {"age": 1}}])"));
  // A condition bound to null, or to a parameter that is absent, adds no $match.
  EXPECT_EQ(build(r, "User(condition: @c)", R"({"c": null})"), Json::array());
  EXPECT_EQ(build(r, "User(condition: @c)"), Json::array());
  // An identifier instead of a reference loses its first character.
  EXPECT_EQ(build(r, "User(condition: cond)", R"({"ond": {"age": 2}})"),
            parse(R"([{"$match": {"age": 2}}])"));
  // An unregistered model is refused before any stage is built.
  EXPECT_EQ(build_error(r, "Nope"), "Schema 未注册: Nope");
}

TEST(BuildPipeline, StageOrder) {
  auto r = store();
  // Expected order: a lookup for the relation named in the condition, the $match, the selected
  // posts lookup, then sort, skip and limit, and last the aggregate lookup with its $addFields, so
  // counting runs only on the paged rows.
  Json stages = build(
      r, "User(condition: @c, sort: @s, skip: @k, limit: @l) { name postCount posts { title } }",
      R"({"c": {"posts": {"$exists": true}, "age": 3}, "s": {"name": 1}, "k": 5, "l": 10})");
  std::vector<std::string> keys;
  // Each stage is a one-key object, so its first key is its operator.
  for (const auto& stage : stages) keys.push_back(stage.begin().key());
  EXPECT_EQ(keys, (std::vector<std::string>{"$lookup", "$match", "$lookup", "$sort", "$skip",
                                            "$limit", "$lookup", "$addFields"}));
  EXPECT_EQ(stages[0]["$lookup"]["as"], "__rp0__posts");
  // The predicate on the posts relation is rewritten against the prefixed join alias; $exists on
  // its element 0 tests that at least one post matched.
  EXPECT_EQ(stages[1], parse(R"({"$match": {"__rp0__posts.0": {"$exists": true}, "age": 3}})"));
  EXPECT_EQ(stages[2]["$lookup"]["as"], "posts");
  EXPECT_EQ(stages[6]["$lookup"]["as"], "_postCount");
  // A to-one relation is unwound right after its lookup.
  stages = build(r, "Post { author { name } comments { text } }");
  // Three stages: the author lookup, its $unwind, then the comments lookup.
  ASSERT_EQ(stages.size(), 3u);
  EXPECT_EQ(stages[1],
            parse(R"({"$unwind": {"path": "$author", "preserveNullAndEmptyArrays": true}})"));
  EXPECT_EQ(stages[2]["$lookup"]["as"], "comments");
}

TEST(BuildPipeline, ObjectSubSelectionsAreNoRelations) {
  auto r = store();
  // build_pipeline changes the AST in place, so the flattened object path can be checked after the
  // call.
  Ast ast = parse_gql("User { address { city } posts { title } }");
  Json stages = build_pipeline(ast, Json::object(), {r, nullptr});
  // Only the posts relation becomes a stage; address { city } is an object field and turns into
  // the field path "address.city".
  ASSERT_EQ(stages.size(), 1u);
  EXPECT_EQ(ast.fields, (std::vector<std::string>{"address.city"}));
}

TEST(BuildPipeline, CallerPipeline) {
  auto r = store();
  const char* params =
      R"({"p": [{"$match": {"a": 1}}, {"$limit": 3}], "c": {"age": 2}, "l": 9, "s": {"age": 1}})";
  // When other arguments come with the pipeline, the expected result is a $match, a $limit and a
  // $sort built from them, in that order; the group argument adds nothing and the caller's array
  // does not appear.
  EXPECT_EQ(build(r, "User(pipeline: @p, condition: @c, limit: @l, sort: @s, group: @c) { name }",
                  params),
            parse(R"([{"$match": {"age": 2}}, {"$limit": 9}, {"$sort": {"age": 1}}])"));
  // With only the pipeline argument, the caller's array comes back unchanged.
  EXPECT_EQ(build(r, "User(pipeline: @p) { address { city } }", params), parse(params)["p"]);
  // An object is no pipeline: the normal path runs.
  EXPECT_EQ(build(r, "User(pipeline: @c)", params), Json::array());
  // Selecting a relation is refused when the pipeline argument is used.
  EXPECT_EQ(build_error(r, "User(pipeline: @p) { posts { title } }", params),
            "`$pipeline` 直通模式不支持关系字段 [posts]（自定义 pipeline 与关系下推不能并用）");
  // The denied-operator check on the condition still runs, even with an empty caller pipeline.
  EXPECT_EQ(
      build_error(r, "User(pipeline: @p, condition: @w)", R"({"p": [], "w": {"$where": "1"}})"),
      "条件包含被拒绝的操作符 $where（服务端执行类，命中拒绝名单）：请改用结构化条件");
  // It bypasses the read rules: a user's context is refused.
  auto staff = testing::user_ctx("u1", "staff");
  // Only the start of the message is compared, so any text after the permission prefix may change.
  EXPECT_TRUE(error_of([&] {
                build(r, "User(pipeline: @p)", params, &staff);
              }).starts_with("ERR_PERMISSION:$pipeline 直通仅限受信调用"));
  // Under Text2Query the pipeline argument is refused outright, even with no caller context.
  r.profile = schema::Profile::Text2Query;
  EXPECT_EQ(build_error(r, "User(pipeline: @p)", params),
            "ERR_TEXT2QUERY:text2query 档禁用 [$pipeline 直通]（功能收缩）");
}

TEST(BuildPipeline, GroupedQueries) {
  auto r = store();
  Json stages = build(
      r, "Post(group: @g, condition: @c, limit: @l) { status n }",
      R"({"g": {"by": ["status"], "agg": {"n": {"$count": "*"}}}, "c": {"likes": 1}, "l": 2})");
  // $count "*" becomes $sum 1. The condition filters before $group and the limit applies to the
  // grouped rows. The final $project drops _id and restores the by key from it.
  EXPECT_EQ(stages,
            parse(R"([{"$match": {"likes": 1}}, {"$group": {"_id": "$status", "n": {"$sum": 1}}},
      {"$limit": 2}, {"$project": {"_id": 0, "n": 1, "status": "$_id"}}])"));
  // The query is refused in three cases: having with no group, a relation predicate in a grouped
  // condition ("p" binds one on comments), and a relation selected in a grouped query.
  const std::pair<const char*, const char*> cases[] = {
      {"Post(having: @h) { title }",
       "$having 需要与 $group 同时使用（无 $group 时没有分组结果可过滤）"},
      {"Post(group: @g, condition: @p) { n }",
       "$group 查询暂不支持关系聚合谓词（§9.6 属 $condition 段，与分组终结路径暂未互通）"},
      {"Post(group: @g) { n author { name } }",
       "$group 查询不支持关系字段（选择集仅可为 by 键 / agg 别名，无关系下钻）"},
  };
  // "g" has agg but no by, so it groups the whole set.
  const char* params =
      R"({"h": {"n": 1}, "g": {"agg": {"n": {"$count": "*"}}}, "p": {"comments": {"score": 1}}})";
  for (const auto& [gql, message] : cases) EXPECT_EQ(build_error(r, gql, params), message) << gql;
}

TEST(BuildPipeline, ShapeChecksAndUndeclaredRelations) {
  auto r = store();
  EXPECT_EQ(build_error(r, "User { nope { x } }"), "关系 \"nope\" 未在 schema \"User\" 中定义");
  // A numeric index segment on an array field is refused in a condition.
  EXPECT_EQ(build_error(r, "User(condition: @c)", R"({"c": {"tags.1": "a"}})"),
            "数组字段索引路径 \"tags.1\" "
            "不支持过滤条件（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）");
  r.profile = schema::Profile::Text2Query;
  // Under Text2Query, sorting on an object's dotted path is refused.
  EXPECT_EQ(build_error(r, "User(sort: @s)", R"({"s": {"address.city": 1}})"),
            "ERR_TEXT2QUERY:text2query 档功能收缩 [U4 对象点号路径排序]：对象点号路径 "
            "\"address.city\" 不支持排序（U4/D2）");
}

// Object sub-selections are flattened first, as the builder does, so build_projection sees dotted
// paths; no projection comes back as null Json.
Json projection_of(const schema::Registry& r, const char* gql,
                   const policy::Context* ctx = nullptr) {
  Ast ast = parse_gql(gql);
  flatten_object_fields_impl(ast.fields, ast.relations, r.get(ast.model));
  auto p = build_projection(ast, r.get(ast.model), {r, ctx});
  return p ? *p : Json();
}

TEST(Projection, FindProjection) {
  auto r = store();
  const std::pair<const char*, const char*> cases[] = {
      {"User", "null"},
      {"User { nope }", "null"},
      // The Host-computed display always brings its dependencies name and posts.
      {"User { address.city address }", R"({"_id": 1, "address": 1, "name": 1, "posts": 1})"},
      {"User { address address.city }", R"({"_id": 1, "address": 1, "name": 1, "posts": 1})"},
      {"User { address { city zip } }",
       R"({"_id": 1, "address.city": 1, "address.zip": 1, "name": 1, "posts": 1})"},
      // A Host-computed column alone projects nothing; its dependency
      // "posts { title }" projects the relation.
      {"User { display }", "null"},
      {"User { age display }", R"({"_id": 1, "age": 1, "name": 1, "posts": 1})"},
      {"User { age postCount friends { name } }",
       R"({"_id": 1, "age": 1, "friends": 1, "name": 1, "postCount": 1, "posts": 1})"},
  };
  for (const auto& [gql, expected] : cases)
    EXPECT_EQ(projection_of(r, gql), parse(expected)) << gql;
  auto staff = testing::user_ctx("u1", "staff");
  // A field the caller may not read is dropped from the projection without an error; admin keeps
  // salary.
  EXPECT_EQ(projection_of(r, "User { name salary }", &staff),
            parse(R"({"_id": 1, "name": 1, "posts": 1})"));
  auto admin = testing::user_ctx("u1", "admin");
  EXPECT_EQ(projection_of(r, "User { name salary }", &admin),
            parse(R"({"_id": 1, "name": 1, "posts": 1, "salary": 1})"));
}

// A member read by its creator only is decided on each document's
// "createdBy", which the projections keep for post-processing.
TEST(Projection, CreatorOnlyMembersKeepTheCreator) {
  // Each kind of member on Note has a creator read rule: a field (also readable by hr), a relation
  // and a computed value.
  schema::Registry r;
  r.register_one(parse(R"({"name": "Note", "collection": "notes",
      "fields": {"title": "string", "diary": {"type": "string", "read": ["creator", "hr"]}},
      "relations": {"tags": {"model": "Note", "foreignField": "title", "read": ["creator"]}},
      "computes": {"seen": {"fn": true, "depends": ["title"], "read": ["creator"]}}})"),
                 schema::Gate::Passed);
  // An empty role, so a creator-only member can only be granted per document.
  auto u1 = testing::user_ctx("u1", "");
  auto hr = testing::user_ctx("u1", "hr");
  struct Case {
    const char* gql;
    const policy::Context* ctx;
    const char* expected;
  };
  // "createdBy" is added only when a creator-only member is selected and the caller's role does
  // not already grant it; the fn compute "seen" is not projected itself, but its title dependency
  // and createdBy are.
  for (const Case& c : std::initializer_list<Case>{
           {"Note { title diary }", &u1, R"({"_id": 1, "createdBy": 1, "diary": 1, "title": 1})"},
           {"Note { title seen }", &u1, R"({"_id": 1, "createdBy": 1, "title": 1})"},
           {"Note { title tags { title } }", &u1,
            R"({"_id": 1, "createdBy": 1, "tags": 1, "title": 1})"},
           {"Note { title }", &u1, R"({"_id": 1, "title": 1})"},
           // Read by role, or without a context: no document check.
           {"Note { title diary }", &hr, R"({"_id": 1, "diary": 1, "title": 1})"},
           {"Note { title diary }", nullptr, R"({"_id": 1, "diary": 1, "title": 1})"}}) {
    EXPECT_EQ(projection_of(r, c.gql, c.ctx), parse(c.expected)) << c.gql;
  }
  // The lookup into tags is built with the same rule, so its closing $project also keeps createdBy
  // for diary.
  Json stages = build(r, "Note { tags { diary } }", "{}", &u1);
  EXPECT_EQ(stages[0]["$lookup"]["pipeline"].back(),
            parse(R"({"$project": {"_id": 1, "createdBy": 1, "diary": 1}})"));
}

TEST(Projection, PipelineProjection) {
  auto r = store();
  auto of = [&](const char* gql) {
    // Undeclared names are dropped, duplicates merge and _id is kept; when no declared field
    // besides _id remains, no projection is returned.
    auto p = build_pipeline_projection(parse_gql(gql), r.get("User"));
    return p ? *p : Json();
  };
  EXPECT_EQ(of("User { name _id nope name }"), parse(R"({"_id": 1, "name": 1})"));
  EXPECT_EQ(of("User { _id n }"), Json());
}

}  // namespace
}  // namespace varnel::pipeline
