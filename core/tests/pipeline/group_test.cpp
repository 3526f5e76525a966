/*
 * Tests for grouped queries: a $group clause is parsed against a schema into a Grouping, and
 * build_stages turns it together with a query's selection, having, sort and condition into stages.
 * Each shape refusal of the clause and of the query is compared by its exact message. Read
 * permission on by keys and agg fields, including keys that pass through a to-one relation, is
 * checked by validate_read_permission. Some tests change the registry's catalog, policy or
 * profile, and those changes carry over to the later checks in the same test.
 */
#include "pipeline/group.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "policy/rbac.h"
#include "support.h"

namespace varnel::pipeline::group {
namespace {

using pipeline::testing::store;
using varnel::testing::error_of;
using varnel::testing::parse;

// Parsed with no caller context; permission is checked apart from this by
// validate_read_permission.
Grouping grouping_of(const schema::Schema& s, const Json& clause, const schema::Registry& r) {
  return group::parse(s, clause, {r, nullptr});
}

// A null member of Built means that part is absent from the query.
struct Built {
  Json clause;
  std::vector<std::string> fields;
  Json having, sort, condition;
};

Json stages_of(const schema::Registry& r, const char* model, const Built& b,
               const policy::Context* ctx = nullptr) {
  const auto& s = r.get(model);
  Grouping grouping = grouping_of(s, b.clause, r);
  // The second field is the no-relations flag, as the Case struct below names it; true states that
  // no relation is selected.
  GroupQuery q{b.fields, true};
  // The query holds pointers into b, which outlives the build_stages call.
  if (!b.having.is_null()) q.having = &b.having;
  if (!b.sort.is_null()) q.sort = &b.sort;
  if (!b.condition.is_null()) q.condition = &b.condition;
  return build_stages(grouping, q, s, {r, ctx});
}

TEST(Group, WholeSetIsOneRow) {
  auto r = store();
  // "unused" is neither selected nor used elsewhere, so no accumulator is made for it.
  Built b{parse(R"({"agg": {"total": {"$count": "*"}, "unused": {"$sum": "likes"}}})"), {"total"}};
  // With no by keys, _id is null. $facet with $replaceRoot yields exactly one row even when no
  // document matches, with total defaulting to 0.
  EXPECT_EQ(stages_of(r, "Post", b), parse(R"([
      {"$group": {"_id": null, "total": {"$sum": 1}}},
      {"$facet": {"__rows": []}},
      {"$replaceRoot": {"newRoot": {"$ifNull": [{"$arrayElemAt": ["$__rows", 0]}, {"_id": null, "total": 0}]}}},
      {"$project": {"_id": 0, "total": 1}}])"));
}

TEST(Group, OneKeyHavingSortAndCondition) {
  auto r = store();
  // The alias "c" is not selected, not tested by having and not sorted on, so it is left out of
  // the $group.
  Built b{parse(R"({"by": ["status"], "agg": {"n": {"$count": "*"}, "top": {"$max": "likes"},
                    "c": {"$count": "title"}}})"),
          {"status", "n"},
          parse(R"({"$or": [{"n": {"$gt": 2}}, {"status": "open"}]})"),
          parse(R"({"status": -1, "top": 1})"),
          parse(R"({"likes": {"$gte": 0}})")};
  // "top" is computed because the sort orders by it, though neither selected
  // nor tested by having.
  EXPECT_EQ(stages_of(r, "Post", b), parse(R"([
      {"$match": {"likes": {"$gte": 0}}},
      {"$group": {"_id": "$status", "n": {"$sum": 1}, "top": {"$max": "$likes"}}},
      {"$match": {"$or": [{"n": {"$gt": 2}}, {"_id": "open"}]}},
      {"$sort": {"_id": -1, "top": 1}},
      {"$project": {"_id": 0, "n": 1, "status": "$_id"}}])"));
  // $count on a named field counts only documents where that field is neither null nor missing, by
  // summing 1 or 0 per document.
  EXPECT_EQ(
      acc_expr(AggDef{"$count", "title"}),
      parse(R"({"$sum": {"$cond": [{"$eq": [{"$ifNull": ["$title", null]}, null]}, 0, 1]}})"));
}

TEST(Group, SeveralKeysThroughToOneRelation) {
  auto r = store();
  // Keys through the to-one author need a lookup and an unwind before grouping.
  Built b{parse(R"({"by": ["status", "author.name"]})"), {"status", "author.name"}};
  auto ctx = pipeline::testing::user_ctx("u1", "creator");
  // User's read rule lists "creator", so the lookup adds the row condition createdBy = "u1". A
  // compound _id nests the key paths, and the final $project flattens them back to dotted names.
  EXPECT_EQ(stages_of(r, "Post", b, &ctx), parse(R"([
      {"$lookup": {"as": "author", "from": "users", "let": {"g_author": "$authorId"},
                   "pipeline": [{"$match": {"$and": [{"$expr": {"$eq": ["$_id", "$$g_author"]}},
                                                     {"createdBy": "u1"}]}}]}},
      {"$unwind": {"path": "$author", "preserveNullAndEmptyArrays": true}},
      {"$group": {"_id": {"author": {"name": "$author.name"}, "status": "$status"}}},
      {"$project": {"_id": 0, "author.name": "$_id.author.name", "status": "$_id.status"}}])"));
  Json id = Json::object();
  // A dotted key is split into nested objects: "a.b" becomes {"a": {"b": ...}}.
  insert_nested(id, "a.b", "$a.b");
  insert_nested(id, "c", "$c");
  EXPECT_EQ(id, parse(R"({"a": {"b": "$a.b"}, "c": "$c"})"));
}

TEST(Group, ClauseRefusals) {
  auto r = store();
  // Each clause is refused with its own message. The cases cover the clause's shape, by entries,
  // relation and many-relation keys, unknown, array and object fields, duplicate and overlapping
  // keys, alias rules, the operator whitelist and an agg field that is a relation, a dotted path
  // or an array.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "$group 参数必须是对象 { by, agg }"},
      {R"({"by": "status"})", "$group.by 必须是字段名数组（省略 / [] = 全表单组）"},
      {R"({"by": [1]})", "$group.by 的元素必须是字段名字符串"},
      {R"({"by": ["comments"]})",
       "$group 的 by 键 \"comments\" 是关系名（分组键仅支持标量域，不支持关系字段）"},
      {R"({"by": ["comments.text"]})",
       "$group 的 by 键 \"comments.text\" 走 many 关系 "
       "\"comments\"（会扇出行数破坏聚合语义；仅支持 one 关系路径）"},
      {R"({"by": ["author.nope"]})",
       "$group 的 by 键 \"author.nope\" 引用了关系 \"author\" 的 schema 外字段 \"nope\""},
      {R"({"by": ["nope.x"]})", "$group 的 by 键 \"nope.x\" 引用了 schema 外字段 \"nope\""},
      {R"({"by": ["labels"]})", "$group 的 by 键 \"labels\" 是数组字段（分组键仅支持标量域）"},
      {R"({"by": ["info"]})",
       "$group 的 by 键 \"info\" 是对象字段（须用点号路径指明子字段，如 \"info.<子字段>\"）"},
      {R"({"by": ["status", "status"]})", "$group.by 存在重复键 \"status\""},
      {R"({"by": ["info.a", "info.a.b"]})",
       "$group 的 by 键 \"info.a.b\" 与 \"info.a\" 路径重叠（分组键不可互为前缀）"},
      {R"({"agg": []})", "$group.agg 必须是对象 { 别名: { 算子: 字段 } }"},
      {R"({"agg": {"": {"$count": "*"}}})", "$group.agg 的别名不能为空"},
      {R"({"by": ["status"], "agg": {"status": {"$count": "*"}}})",
       "$group.agg 别名 \"status\" 与 by 键冲突"},
      {R"({"agg": {"_id": {"$count": "*"}}})",
       "$group.agg 别名 \"_id\" 与分组输出的 _id 冲突（请换用其他别名）"},
      {R"({"agg": {"n": 1}})", "$group.agg \"n\" 的定义必须是对象"},
      {R"({"agg": {"n": {"$sum": "likes", "$max": "likes"}}})",
       "$group.agg \"n\" 必须恰有一个算子键"},
      {R"({"agg": {"n": {"$median": "likes"}}})",
       "$group.agg \"n\" 的算子 $median 不在白名单（$count/$sum/$avg/$min/$max）"},
      {R"({"agg": {"n": {"$sum": 1}}})",
       "$group.agg \"n\"（$sum）必须带标量字段名（$count 可用 \"*\"）"},
      {R"({"agg": {"n": {"$sum": "*"}}})", "$group 的 agg \"n\"（$sum）引用了 schema 外字段 \"*\""},
      {R"({"agg": {"n": {"$sum": "comments"}}})",
       "$group 的 agg \"n\"（$sum）引用了关系 \"comments\"（仅支持标量字段）"},
      {R"({"agg": {"n": {"$sum": "info.x"}}})",
       "$group 的 agg \"n\"（$sum）字段 \"info.x\" 不可为点号路径（仅支持标量字段）"},
      {R"({"agg": {"n": {"$max": "labels"}}})",
       "$group 的 agg \"n\"（$max）字段 \"labels\" 必须是标量字段"},
      {R"({"by": [], "agg": null})", "$group 至少需要 by 键或 agg 别名之一"},
  };
  const auto& post = r.get("Post");
  for (const auto& [clause, message] : cases) {
    EXPECT_EQ(error_of([&] { grouping_of(post, parse(clause), r); }), message) << clause;
  }
  // A dotted path into an object field is accepted under the default profile; the empty message
  // means no error.
  EXPECT_EQ(error_of([&] { grouping_of(post, parse(R"({"by": ["info.a"]})"), r); }), "");
  r.profile = schema::Profile::Text2Query;
  // The same key is refused once the profile is Text2Query.
  EXPECT_EQ(error_of([&] { grouping_of(post, parse(R"({"by": ["info.a"]})"), r); }),
            "ERR_TEXT2QUERY:text2query 档禁用 [$group.by object 点号路径]（功能收缩）");
}

TEST(Group, QueryRefusals) {
  auto r = store();
  Json clause = parse(R"({"by": ["status"], "agg": {"n": {"$count": "*"}}})");
  const auto& post = r.get("Post");
  // One valid grouping by status with the alias n is reused for every query case.
  Grouping grouping = grouping_of(post, clause, r);
  struct Case {
    std::vector<std::string> fields;
    bool no_relations;
    const char* having;
    const char* sort;
    const char* message;
  };
  // The refusals are: a relation in the selection, an empty selection, a selected name that is not
  // declared, malformed or out-of-domain having clauses and sort keys outside the by/agg domain.
  const Case cases[] = {
      {{"n"},
       false,
       nullptr,
       nullptr,
       "$group 查询不支持关系字段（选择集仅可为 by 键 / agg 别名，无关系下钻）"},
      {{}, true, nullptr, nullptr, "$group 查询必须显式选择输出字段（by 键 / agg 别名）"},
      {{"n", "title"},
       true,
       nullptr,
       nullptr,
       "选择集字段 \"title\" 未在 $group 的 by 键 / agg 别名中声明"},
      {{"n"}, true, "[]", nullptr, "$having 必须是条件对象"},
      {{"n"}, true, R"({"$and": {"n": 1}})", nullptr, "$having 的 $and 需要数组"},
      {{"n"}, true, R"({"$and": [3]})", nullptr, "$having 必须是条件对象"},
      {{"n"},
       true,
       R"({"$expr": {}})",
       nullptr,
       "$having 不支持操作符 $expr（仅可引用 by 键 / agg 别名，支持 $and/$or/$nor）"},
      {{"n"},
       true,
       R"({"likes": 1})",
       nullptr,
       "$having 引用了未声明的字段 \"likes\"（仅可引用 by 键 / agg 别名）"},
      {{"n"}, true, nullptr, "[]", "$sort 必须是对象"},
      {{"n"},
       true,
       nullptr,
       R"({"likes": 1})",
       "$sort 键 \"likes\" 不在 $group 的 by 键 / agg 别名域内"},
  };
  for (const auto& c : cases) {
    // having and sort live in the loop body, so the pointers stored in q stay valid during
    // build_stages.
    Json having = c.having ? parse(c.having) : Json();
    Json sort = c.sort ? parse(c.sort) : Json();
    GroupQuery q{c.fields, c.no_relations};
    if (c.having) q.having = &having;
    if (c.sort) q.sort = &sort;
    EXPECT_EQ(error_of([&] {
                build_stages(grouping, q, post, {r, nullptr});
              }),
              c.message)
        << c.message;
  }
}

TEST(Group, ReadPermissionFollowsRelationKeys) {
  auto r = store();
  // Post is looked up again on each call, so catalog and policy changes made earlier in the test
  // apply.
  auto check = [&](const char* clause, const policy::Context& ctx) {
    const auto& post = r.get("Post");
    return error_of([&] {
      validate_read_permission({r, &ctx}, post, grouping_of(post, parse(clause), r));
    });
  };
  auto staff = pipeline::testing::user_ctx("u1", "staff");
  auto admin = pipeline::testing::user_ctx("u1", "admin");
  // salary of the author is readable by admins only, though the key's first
  // segment ("author") is no field of Post.
  EXPECT_EQ(check(R"({"by": ["author.salary"]})", staff), "ERR_PERMISSION:无访问权限");
  EXPECT_EQ(check(R"({"by": ["author.salary"]})", admin), "");
  EXPECT_EQ(check(R"({"by": ["author.name"]})", staff), "");
  // The agg field body is admin-only on Post, so staff is refused.
  EXPECT_EQ(check(R"({"agg": {"m": {"$max": "body"}}})", staff), "ERR_PERMISSION:无访问权限");
  // An admin may use the admin-only body as a by key.
  EXPECT_EQ(check(R"({"by": ["body"]})", admin), "");
  // A caller the relation's or the related model's read rule refuses.
  auto guest = pipeline::testing::user_ctx("u1", "guest");
  // The mutable catalog edits take effect for each check after them.
  auto& catalog = r.catalog_for_change();
  // User is now readable by staff only, so a guest's key through author is refused.
  catalog.entries.at("User").schema.read = std::vector<std::string>{"staff"};
  EXPECT_EQ(check(R"({"by": ["author.name"]})", guest), "ERR_PERMISSION:无访问权限");
  EXPECT_EQ(check(R"({"by": ["author.name"]})", staff), "");
  // A read rule on the relation itself refuses staff even though User admits them; resetting it
  // removes the rule for the later checks.
  catalog.entries.at("Post").schema.relations.at("author").read = std::vector<std::string>{"admin"};
  EXPECT_EQ(check(R"({"by": ["author.name"]})", staff), "ERR_PERMISSION:无访问权限");
  catalog.entries.at("Post").schema.relations.at("author").read.reset();
  // The role policy's field lists narrow the related model's fields too.
  policy::settings_for_change(r)
      .rbac = std::make_shared<policy::RbacPolicy>(policy::RbacPolicy::from_json(parse(
      R"({"grants": [{"role": "staff", "model": "User", "actions": ["read"], "readFields": ["age"]}]})")));
  EXPECT_EQ(check(R"({"by": ["author.name"]})", staff), "ERR_PERMISSION:无访问权限");
  EXPECT_EQ(check(R"({"by": ["author.age"]})", staff), "");
  // The key's first segment is judged on the queried model as well: field
  // lists of Post that leave out "author" refuse keys through it.
  policy::settings_for_change(r)
      .rbac = std::make_shared<policy::RbacPolicy>(policy::RbacPolicy::from_json(parse(
      R"({"grants": [{"role": "staff", "model": "Post", "actions": ["read"], "readFields": ["body"]}]})")));
  EXPECT_EQ(check(R"({"by": ["author.name"]})", staff), "ERR_PERMISSION:无访问权限");
}

}  // namespace
}  // namespace varnel::pipeline::group
