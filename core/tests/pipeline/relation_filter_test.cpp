/*
 * Tests the planner that rewrites relation aggregate predicates inside a condition into $lookup
 * stages and a rewritten condition. plan takes the model's schema, the registry with an optional
 * caller context, and the parsed condition, and returns nothing when the condition holds no
 * predicate. For each predicate it adds one $lookup whose pipeline joins, filters, groups and
 * matches the aggregate. It then replaces the predicate with an $exists test on the first element
 * of that lookup's output array. The tests pin the stages, the index naming, nested relation
 * drill-down, refusal messages and permission checks, all against the store fixture.
 */
#include "pipeline/relation_filter.h"

#include <gtest/gtest.h>

#include <string>

#include "fixture.h"
#include "markers.h"
#include "pipeline/relation_filter_internal.h"
#include "support.h"

namespace varnel::pipeline::relation_filter {
namespace {

using pipeline::testing::store;
using varnel::testing::error_of;
using varnel::testing::parse;

// Plans condition for the named model; a null ctx means no caller context.
std::optional<RelationFilterPlan> plan_of(const schema::Registry& r, const char* model,
                                          const char* condition,
                                          const policy::Context* ctx = nullptr) {
  return plan(r.get(model), {r, ctx}, parse(condition));
}

// The planning error message, or an empty string when planning succeeds.
std::string plan_error(const schema::Registry& r, const char* model, const char* condition,
                       const policy::Context* ctx = nullptr) {
  return error_of([&] { plan_of(r, model, condition, ctx); });
}

// Plain fields, $or and $not over scalar fields hold no relation predicate, so no plan is made. A
// refused operator nested inside is still caught while the condition is scanned.
TEST(RelationFilter, ConditionsWithoutPredicatesAreLeftAlone) {
  auto r = store();
  EXPECT_FALSE(
      plan_of(r, "User", R"({"name": "a", "$or": [{"age": 1}, {"age": {"$not": {"$gt": 3}}}]})"));
  EXPECT_EQ(plan_error(r, "User", R"({"$or": [{"$where": "1"}]})"),
            "条件包含被拒绝的操作符 $where（服务端执行类，命中拒绝名单）：请改用结构化条件");
}

// The join binds the user's _id as rel__id, with $ifNull turning a missing _id into null, and
// matches it against authorId. The rows are then grouped and counted into n, and a group survives
// only if n is above 5. So __rp0__posts is non-empty exactly when the count passes, which the
// rewritten condition tests with __rp0__posts.0 $exists true.
TEST(RelationFilter, CountShorthand) {
  auto r = store();
  auto p = plan_of(r, "User", R"({"name": "a", "posts": {"$count": {"$gt": 5}}})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->condition, parse(R"({"__rp0__posts.0": {"$exists": true}, "name": "a"})"));
  EXPECT_EQ(p->stages, parse(R"([{"$lookup": {"as": "__rp0__posts", "from": "posts",
      "let": {"rel__id": {"$ifNull": ["$_id", null]}},
      "pipeline": [{"$match": {"$expr": {"$eq": ["$authorId", "$$rel__id"]}}},
                   {"$group": {"_id": "$authorId", "n": {"$sum": 1}}},
                   {"$match": {"n": {"$gt": 5}}}]}}])"));
  ASSERT_EQ(p->predicates.size(), 1u);
  const RelPredicate& pred = p->predicates[0];
  EXPECT_EQ(pred.relation, "posts");
  EXPECT_EQ(pred.model, "Post");
  EXPECT_EQ(pred.local_field, "_id");
  EXPECT_EQ(pred.foreign_field, "authorId");
  EXPECT_FALSE(pred.negated);
  // filter stays empty because the shorthand gave no $filter.
  EXPECT_FALSE(pred.filter);
}

// Negation and $exists false keep the same positive sub-pipeline (count above 0) and flip only the
// rewritten $exists test, which gives an anti-join. A double negation turns it back to true.
TEST(RelationFilter, FormsAndNegation) {
  auto r = store();
  struct Case {
    const char* condition;
    const char* rewritten;
    const char* sub;  // the predicate's sub-pipeline after the join
  };
  // A filter is joined with the join test under $and in the first $match. $sum with $of sums that
  // field into v, and $count with $of counts only rows whose field is neither missing nor null.
  const Case cases[] = {
      {R"({"$not": {"posts": {"status": "refunded"}}})",
       R"({"__rp0__posts.0": {"$exists": false}})",
       R"([{"$match": {"$and": [{"$expr": {"$eq": ["$authorId", "$$rel__id"]}}, {"status": "refunded"}]}},
           {"$group": {"_id": "$authorId", "n": {"$sum": 1}}}, {"$match": {"n": {"$gt": 0}}}])"},
      {R"({"posts": {"$exists": false}})", R"({"__rp0__posts.0": {"$exists": false}})",
       R"([{"$match": {"$expr": {"$eq": ["$authorId", "$$rel__id"]}}},
           {"$group": {"_id": "$authorId", "n": {"$sum": 1}}}, {"$match": {"n": {"$gt": 0}}}])"},
      {R"({"$not": {"posts": {"$exists": false}}})", R"({"__rp0__posts.0": {"$exists": true}})",
       R"([{"$match": {"$expr": {"$eq": ["$authorId", "$$rel__id"]}}},
           {"$group": {"_id": "$authorId", "n": {"$sum": 1}}}, {"$match": {"n": {"$gt": 0}}}])"},
      {R"({"posts": {"$filter": {"status": "open"}, "$sum": {"$of": "likes", "$gte": 10}}})",
       R"({"__rp0__posts.0": {"$exists": true}})",
       R"([{"$match": {"$and": [{"$expr": {"$eq": ["$authorId", "$$rel__id"]}}, {"status": "open"}]}},
           {"$group": {"_id": "$authorId", "v": {"$sum": "$likes"}}}, {"$match": {"v": {"$gte": 10}}}])"},
      {R"({"posts": {"$count": {"$of": "title", "$eq": 2}}})",
       R"({"__rp0__posts.0": {"$exists": true}})",
       R"([{"$match": {"$expr": {"$eq": ["$authorId", "$$rel__id"]}}},
           {"$group": {"_id": "$authorId", "n": {"$sum": {"$cond": [{"$eq": [{"$ifNull": ["$title", null]}, null]}, 0, 1]}}}},
           {"$match": {"n": {"$eq": 2}}}])"},
      // Main form: only the aggregates having uses are computed.
      {R"({"posts": {"filter": {"status": "open"}, "agg": {"a": {"$avg": "likes"}, "m": {"$max": "likes"}},
                     "having": {"$or": [{"a": {"$gt": 1}}, {"a": null}]}}})",
       R"({"__rp0__posts.0": {"$exists": true}})",
       R"([{"$match": {"$and": [{"$expr": {"$eq": ["$authorId", "$$rel__id"]}}, {"status": "open"}]}},
           {"$group": {"_id": "$authorId", "a": {"$avg": "$likes"}}},
           {"$match": {"$or": [{"a": {"$gt": 1}}, {"a": null}]}}])"},
  };
  for (const auto& c : cases) {
    auto p = plan_of(r, "User", c.condition);
    ASSERT_TRUE(p) << c.condition;
    EXPECT_EQ(p->condition, parse(c.rewritten)) << c.condition;
    // Each condition here holds one predicate, so only the first stage is checked.
    EXPECT_EQ(p->stages[0]["$lookup"]["pipeline"], parse(c.sub)) << c.condition;
  }
}

// Each predicate gets its own lookup and index, even when the same relation appears twice. author
// joins the other way: it binds the post's authorId as rel_authorId, the name being rel_ plus the
// local field just as rel__id comes from _id.
TEST(RelationFilter, IndexesCountOverTheWholeCondition) {
  auto r = store();
  auto p = plan_of(r, "Post", R"({"$or": [{"comments": {"score": 1}}, {"author": {"age": 3}}],
                                 "$and": [{"comments": {"$count": {"$lt": 2}}}]})");
  ASSERT_TRUE(p);
  // Keys are visited in ascending order: "$and" before "$or".
  EXPECT_EQ(p->condition, parse(R"({"$and": [{"__rp0__comments.0": {"$exists": true}}],
      "$or": [{"__rp1__comments.0": {"$exists": true}}, {"__rp2__author.0": {"$exists": true}}]})"));
  // Three predicates give three stages, in index order.
  ASSERT_EQ(p->stages.size(), 3u);
  EXPECT_EQ(p->stages[2]["$lookup"]["as"], "__rp2__author");
  EXPECT_EQ(p->stages[2]["$lookup"]["let"],
            parse(R"({"rel_authorId": {"$ifNull": ["$authorId", null]}})"));
}

// Dotted paths into the comments relation become one nested lookup, __rn0__comments, inside the
// posts sub-pipeline, bound by nrel__id. Its filter drops the relation name, while the $match
// prefixes the lookup name. The keys are sorted, so score comes before text, and plain posts
// fields stay as written.
TEST(RelationFilter, NestedRelationFilters) {
  auto r = store();
  auto p = plan_of(
      r, "User",
      R"({"posts": {"status": "open", "comments.text": "x", "comments.score": {"$gt": 1}}})");
  ASSERT_TRUE(p);
  const RelPredicate& pred = p->predicates[0];
  ASSERT_EQ(pred.nested.size(), 1u);
  EXPECT_EQ(pred.nested[0].as, "__rn0__comments");
  EXPECT_EQ(pred.nested[0].filter, parse(R"({"$and": [{"score": {"$gt": 1}}, {"text": "x"}]})"));
  EXPECT_EQ(p->stages[0]["$lookup"]["pipeline"], parse(R"([
      {"$lookup": {"as": "__rn0__comments", "from": "comments", "let": {"nrel__id": {"$ifNull": ["$_id", null]}},
                   "pipeline": [{"$match": {"$expr": {"$eq": ["$postId", "$$nrel__id"]}}}]}},
      {"$match": {"$and": [{"$expr": {"$eq": ["$authorId", "$$rel__id"]}}, {"status": "open"},
                           {"$and": [{"__rn0__comments.score": {"$gt": 1}}, {"__rn0__comments.text": "x"}]}]}},
      {"$group": {"_id": "$authorId", "n": {"$sum": 1}}}, {"$match": {"n": {"$gt": 0}}}])"));
  // The relation name can be read back from the nested lookup alias.
  EXPECT_EQ(markers::nested_relation_name(pred.nested[0].as), "comments");
}

TEST(RelationFilter, Helpers) {
  // prefix_filter prefixes field keys and recurses into logical arrays, but leaves other operators
  // such as $comment unprefixed; a non-array $and is refused.
  EXPECT_EQ(prefix_filter(parse(R"({"a": 1, "$or": [{"b": 2}], "$comment": "c"})"), "p."),
            parse(R"({"p.a": 1, "$or": [{"p.b": 2}], "$comment": "c"})"));
  EXPECT_EQ(error_of([] { prefix_filter(parse(R"({"$and": {}})"), "p."); }),
            "嵌套关系过滤中 $and 需要数组");
  // merge_and appends to an existing $and only when $and is the sole key.
  EXPECT_EQ(merge_and(parse(R"({"$and": [{"a": 1}, {"b": 2}]})"), parse(R"({"c": 3})")),
            parse(R"({"$and": [{"a": 1}, {"b": 2}, {"c": 3}]})"));
  // With other keys beside $and, the whole left condition becomes one element of a new $and.
  EXPECT_EQ(merge_and(parse(R"({"$and": [{"a": 1}], "x": 1})"), parse(R"({"c": 3})")),
            parse(R"({"$and": [{"$and": [{"a": 1}], "x": 1}, {"c": 3}]})"));
  // proxy_cond(true) is the $exists false test used for negated predicates.
  EXPECT_EQ(proxy_cond(true), parse(R"({"$exists": false})"));
  EXPECT_EQ(cond_obj("n", "$lt", 3), parse(R"({"n": {"$lt": 3}})"));
}

// Each case pins an exact message. They cover the logical operators, the main form, the shorthand
// form, fields named by $of, and fields inside a filter, including nested relation paths.
TEST(RelationFilter, Refusals) {
  auto r = store();
  const std::pair<const char*, const char*> cases[] = {
      {R"({"$or": {"posts": {}}})", "$or 需要数组"},
      {R"({"$not": 1})", "$not 需要对象（仅支持包裹单个关系聚合谓词）"},
      {R"({"$not": {"posts": {"status": "a"}, "friends": {"age": 1}}})",
       "$not 仅支持包裹单个关系聚合谓词（否定 = anti-join）"},
      {R"({"$not": {"age": 1}})",
       "$not 仅支持包裹关系聚合谓词（否定 = anti-join），收到键 \"age\""},
      {R"({"posts.title": "x"})",
       "二级关系路径 \"posts.title\" 首批不支持（关系聚合谓词仅支持一级关系）"},
      {R"({"posts": 3})",
       "关系聚合谓词 \"posts\" 必须是对象（主形式 filter/agg/having 或简写形式）"},
      {R"({"posts": {"having": {"n": 1}, "x": 1}})",
       "关系聚合谓词 \"posts\" 主形式仅支持 filter/agg/having，收到 \"x\""},
      {R"({"posts": {"agg": {"n": {"$count": "*"}}}})",
       "关系聚合谓词 \"posts\" 主形式必须提供 having"},
      {R"({"posts": {"agg": {"n": {"$count": "*"}}, "having": 1}})",
       "关系聚合谓词 \"posts\" 的 having 必须是条件对象"},
      {R"({"posts": {"having": {"n": 1}}})",
       "关系聚合谓词 \"posts\" 省略 agg 时无法推导 having 引用的聚合（请显式声明 agg）"},
      {R"({"posts": {"agg": {"n": {"$count": "nope"}}, "having": {"n": 1}}})",
       "关系聚合谓词 \"posts\" 的 agg 非法: $group 的 agg \"n\"（$count）引用了 schema 外字段 "
       "\"nope\""},
      {R"({"posts": {"agg": {"n": {"$count": "*"}}, "having": {"m": 1}}})",
       "关系聚合谓词 \"posts\" 的 having 非法: $having 引用了未声明的字段 \"m\"（仅可引用 by 键 / "
       "agg 别名）"},
      {R"({"posts": {"agg": {"n": {"$count": "*"}}, "having": {"$and": [{"$or": []}]}}})",
       "$or 逻辑组为空：拒绝生成无条件的全表查询（请在组内提供至少一个条件）"},
      {R"({"posts": {"$count": {"$gt": 1}, "$x": 1}})",
       "关系聚合谓词 \"posts\" 简写形式不支持的键 \"$x\"（仅 $filter ＋ 恰好一个聚合谓词）"},
      {R"({"posts": {}})",
       "关系聚合谓词 \"posts\" "
       "简写形式必须恰有一个聚合谓词（$exists/$count/$sum/$avg/$min/$max；多谓词请用主形式 "
       "having）"},
      {R"({"posts": {"$count": {"$gt": 1}, "$max": {"$of": "likes", "$gt": 1}}})",
       "关系聚合谓词 \"posts\" "
       "简写形式必须恰有一个聚合谓词（$exists/$count/$sum/$avg/$min/$max；多谓词请用主形式 "
       "having）"},
      {R"({"posts": {"$exists": 1}})", "关系聚合谓词 \"posts\" 的 $exists 必须是布尔"},
      {R"({"posts": {"$sum": {"$gt": 100}}})", "关系聚合谓词 \"posts\" 的 $sum 必须带 $of 字段"},
      {R"({"posts": {"$count": {"$gt": 1, "$lt": 9}}})",
       "关系聚合谓词 \"posts\" 的 $count 仅允许一个比较算子（多谓词请用主形式 having）"},
      {R"({"posts": {"$count": 2}})", "关系聚合谓词 \"posts\" 的 $count 值必须是对象"},
      {R"({"posts": {"$count": {"$of": 1, "$gt": 1}}})",
       "关系聚合谓词 \"posts\" 的 $of 必须是字段名"},
      {R"({"posts": {"$count": {"$in": [1]}}})",
       "关系聚合谓词 \"posts\" 的 $count 不支持的键 \"$in\"（仅 $of ＋ 一个比较算子）"},
      {R"({"posts": {"$count": {}}})",
       "关系聚合谓词 \"posts\" 的 $count 缺少比较算子（$gt/$gte/$lt/$lte/$eq/$ne）"},
      {R"({"posts": {"$max": {"$of": "comments", "$gt": 1}}})",
       "关系聚合谓词 \"posts\" 引用了关系字段 "
       "\"comments\"（仅支持一级关系的标量字段；二级路径首批不支持）"},
      {R"({"posts": {"$max": {"$of": "info.a", "$gt": 1}}})",
       "关系聚合谓词 \"posts\" 字段 \"info.a\" 不可为点号路径（仅支持标量字段）"},
      {R"({"posts": {"$max": {"$of": "nope", "$gt": 1}}})",
       "关系聚合谓词 \"posts\" 引用了 schema 外字段 \"nope\""},
      {R"({"posts": {"$max": {"$of": "labels", "$gt": 1}}})",
       "关系聚合谓词 \"posts\" 字段 \"labels\" 是数组字段（U1/D2：仅支持标量域）"},
      {R"({"posts": {"$max": {"$of": "info", "$gt": 1}}})",
       "关系聚合谓词 \"posts\" 字段 \"info\" 是对象字段（U2/D2：仅支持标量域）"},
      {R"({"posts": {"comments.text": "x"}})", "关系聚合谓词 \"posts\" 的条件对象不能为空"},
      {R"({"posts": {"$filter": 1, "$exists": true}})",
       "关系聚合谓词 \"posts\" 的 filter 必须是对象"},
      {R"({"posts": {"$filter": {"$and": {"a": 1}}, "$exists": true}})",
       "关系聚合谓词 \"posts\" 的 filter 中 $and 需要数组"},
      {R"({"posts": {"filter": {"$expr": {}}, "agg": {"n": {"$count": "*"}}, "having": {"n": 1}}})",
       "关系聚合谓词 \"posts\" 的 filter 不支持操作符 \"$expr\"（仅字段条件）"},
      {R"({"posts": {"$filter": {"$or": [{"comments.text": "x"}]}, "$exists": true}})",
       "关系聚合谓词 \"posts\" 字段 \"comments.text\" 是嵌套关系路径（不支持出现在 $or/$nor "
       "内：两端下推语义无法逐字节对齐）"},
      {R"({"posts": {"comments": 1, "status": "a"}})",
       "关系聚合谓词 \"posts\" 字段 \"comments\" 是关系引用（须写成 关系名.字段 形式，如 "
       "\"comments.<字段>\"）"},
      {R"({"posts": {"comments.post.title": 1}})",
       "关系聚合谓词 \"posts\" 字段 \"comments.post.title\" "
       "是三级关系路径（本轮仅支持一层嵌套关系下钻）"},
      {R"({"posts": {"comments.nope": 1}})",
       "关系聚合谓词 \"posts\" 引用了 schema 外字段 \"nope\""},
      {R"({"posts": {"nope": 1}})", "关系聚合谓词 \"posts\" 引用了 schema 外字段 \"nope\""},
      {R"({"posts": {"labels.0": 1}})",
       "关系聚合谓词 \"posts\" 字段 \"labels.0\" "
       "是数组字段索引路径（各后端数组索引语义不一致；请改用整值过滤或对象点号路径）"},
  };
  // Every case plans from User, whose posts relation targets Post.
  for (const auto& [condition, message] : cases) {
    EXPECT_EQ(plan_error(r, "User", condition), message) << condition;
  }
  // The same refusal, reached from Post through author, builds its hint from the referenced
  // relation's name.
  EXPECT_EQ(plan_error(r, "Post", R"({"author": {"posts": 1}})"),
            "关系聚合谓词 \"author\" 字段 \"posts\" 是关系引用（须写成 关系名.字段 形式，如 "
            "\"posts.<字段>\"）");
}

// Under text2query, nested relation paths, array fields, object fields and object dotted paths
// inside a relation filter are each refused with a tag naming the kind.
TEST(RelationFilter, Text2QueryRefusals) {
  auto r = store();
  // Setting the profile on the fixture is enough; no caller context is passed.
  r.profile = schema::Profile::Text2Query;
  const std::pair<const char*, const char*> cases[] = {
      {R"({"posts": {"status": "a", "comments.text": "x"}})",
       "ERR_TEXT2QUERY:text2query 档功能收缩 [8c-2 嵌套关系路径]：关系聚合谓词 \"posts\" 字段 "
       "\"comments.text\" 是嵌套关系路径（8c-2）"},
      {R"({"posts": {"labels": "x"}})",
       "ERR_TEXT2QUERY:text2query 档功能收缩 [U1 数组字段条件]：关系聚合谓词 \"posts\" 字段 "
       "\"labels\" 是数组字段（U1/D2）"},
      {R"({"posts": {"info": {}}})",
       "ERR_TEXT2QUERY:text2query 档功能收缩 [U2 对象字段条件]：关系聚合谓词 \"posts\" 字段 "
       "\"info\" 是对象字段（U2/D2）"},
      {R"({"posts": {"info.a": 1}})",
       "ERR_TEXT2QUERY:text2query 档功能收缩 [U3 对象点号路径条件]：关系聚合谓词 \"posts\" 字段 "
       "\"info.a\" 是对象点号路径（U3/D2）"},
  };
  for (const auto& [condition, message] : cases) {
    EXPECT_EQ(plan_error(r, "User", condition), message) << condition;
  }
}

TEST(RelationFilter, Permissions) {
  auto r = store();
  auto staff = pipeline::testing::user_ctx("u1", "staff");
  auto admin = pipeline::testing::user_ctx("u1", "admin");
  const char* body = R"({"posts": {"body": "x"}})";
  // staff may not use Post's body field, either in a filter or through $of, while admin may.
  EXPECT_EQ(plan_error(r, "User", body, &staff), "ERR_PERMISSION:无访问权限");
  EXPECT_EQ(plan_error(r, "User", body, &admin), "");
  EXPECT_EQ(plan_error(r, "User", R"({"posts": {"$max": {"$of": "body", "$gt": 1}}})", &staff),
            "ERR_PERMISSION:无访问权限");
  // Rows of the target are limited for a creator-governed caller.
  auto creator = pipeline::testing::user_ctx("u7", "creator");
  auto p = plan_of(r, "Post", R"({"author": {"age": 3}})", &creator);
  ASSERT_TRUE(p);
  // The creator's row limit, createdBy equal to the caller id, is appended to the lookup's first
  // $match after the join test and the filter.
  EXPECT_EQ(p->stages[0]["$lookup"]["pipeline"][0], parse(R"({"$match": {"$and": [
      {"$expr": {"$eq": ["$_id", "$$rel_authorId"]}}, {"age": 3}, {"createdBy": "u7"}]}})"));
  // A caller who may read the model but not the relation is refused before
  // any stage is built.
  r.catalog_for_change().entries.at("User").schema.relations.at("posts").read =
      std::vector<std::string>{"admin"};
  EXPECT_EQ(plan_error(r, "User", R"({"posts": {"$exists": true}})", &staff),
            "ERR_PERMISSION:无访问权限");
  EXPECT_EQ(plan_error(r, "User", R"({"posts": {"$exists": true}})", &admin), "");
  // Without a caller context, planning succeeds even though posts now lists only admin.
  EXPECT_EQ(plan_error(r, "User", R"({"posts": {"$exists": true}})"), "");
}

}  // namespace
}  // namespace varnel::pipeline::relation_filter
