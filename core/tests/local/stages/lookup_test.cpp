/*
 * Tests $lookup in its equality form (localField/foreignField) and in its pipeline form with let
 * variables. The pipeline tests take the patterns a planner emits for relation predicates and
 * aggregates. The remaining tests cover refusals and the guard on how many documents one stage may
 * attach.
 */
#include "local/pipeline.h"

#include "local/test_util.h"

namespace varnel::local {
namespace {

using testing::J;
using testing::run_error;
using testing::run_on;

// A row without k joins only the foreign row whose k is null, not the one missing k. y (k 1) joins
// 3 and the array [2, 1.0]. z's [2, 9] joins through each element, reaching 4 and the $numberLong
// 2. An empty local array behaves like null and joins 1.
TEST(Stages, LookupEqualityForm) {
  const char* others = R"({"f": [{"_id": 1, "k": null}, {"_id": 2}, {"_id": 3, "k": 1},
                                 {"_id": 4, "k": [2, 1.0]}, {"_id": 5, "k": {"$numberLong": "2"}}]})";
  Json out = run_on(
      R"([{"_id": "x"}, {"_id": "y", "k": 1}, {"_id": "z", "k": [2, 9]}, {"_id": "w", "k": []}])",
      R"([{"$lookup": {"from": "f", "localField": "k", "foreignField": "k", "as": "m"}},
                        {"$project": {"ids": "$m._id"}}])",
      others);
  EXPECT_EQ(
      out, J(R"([{"_id": "x", "ids": [1]}, {"_id": "y", "ids": [3, 4]}, {"_id": "z", "ids": [4, 5]},
                       {"_id": "w", "ids": [1]}])"));
  // A from collection that does not exist attaches an empty list.
  EXPECT_EQ(
      run_on(R"([{"k": 1}])", R"([{"$lookup": {"from": "none", "localField": "k", "as": "m"}}])"),
      J(R"([{"k": 1, "m": []}])"));
  // The joined list goes in through a scalar of the row as through a missing key.
  EXPECT_EQ(run_on(R"([{"k": 1, "m": 5}])",
                   R"([{"$lookup": {"from": "none", "localField": "k", "as": "m.x"}}])"),
            J(R"([{"k": 1, "m": {"x": []}}])"));
}

TEST(Stages, LookupPipelineFormAsThePlannerEmitsIt) {
  const char* others =
      R"({"posts": [{"_id": 10, "authorId": 1, "n": 5}, {"_id": 11, "authorId": 1, "n": 7},
                                     {"_id": 12, "authorId": 2, "n": 1}]})";
  const char* users = R"([{"_id": 1}, {"_id": 2}, {"_id": 3}])";
  // A relation predicate: authors with more than one post.
  Json pred = run_on(users, R"([
      {"$lookup": {"as": "__rp0__posts", "from": "posts", "let": {"rel__id": {"$ifNull": ["$_id", null]}},
                   "pipeline": [{"$match": {"$expr": {"$eq": ["$authorId", "$$rel__id"]}}},
                                {"$group": {"_id": "$authorId", "n": {"$sum": 1}}},
                                {"$match": {"n": {"$gt": 1}}}]}},
      {"$match": {"__rp0__posts.0": {"$exists": true}}},
      {"$project": {"_id": 1}}])",
                     others);
  EXPECT_EQ(pred, J(R"([{"_id": 1}])"));
  // With n > 0 and $exists false, only users with no posts remain, here user 3.
  Json negated = run_on(users, R"([
      {"$lookup": {"as": "__rp0__posts", "from": "posts", "let": {"rel__id": {"$ifNull": ["$_id", null]}},
                   "pipeline": [{"$match": {"$expr": {"$eq": ["$authorId", "$$rel__id"]}}},
                                {"$group": {"_id": "$authorId", "n": {"$sum": 1}}},
                                {"$match": {"n": {"$gt": 0}}}]}},
      {"$match": {"__rp0__posts.0": {"$exists": false}}},
      {"$project": {"_id": 1}}])",
                        others);
  EXPECT_EQ(negated, J(R"([{"_id": 3}])"));
  // An aggregate compute: the sum of a relation's field.
  Json totals = run_on(users, R"([
      {"$lookup": {"as": "_total", "from": "posts", "let": {"aggv": {"$ifNull": ["$_id", null]}},
                   "pipeline": [{"$match": {"$expr": {"$eq": ["$authorId", "$$aggv"]}}}]}},
      {"$addFields": {"total": {"$cond": [{"$eq": [{"$size": {"$ifNull": ["$_total", []]}}, 0]}, null,
                                          {"$sum": "$_total.n"}]},
                      "top": {"$max": "$_total.n"}, "mean": {"$avg": "$_total.n"},
                      "count": {"$size": {"$ifNull": ["$_total", []]}}}},
      {"$project": {"total": 1, "top": 1, "mean": 1, "count": 1}}])",
                       others);
  EXPECT_EQ(totals, J(R"([{"_id": 1, "count": 2, "mean": 6.0, "top": 7, "total": 12},
                          {"_id": 2, "count": 1, "mean": 1.0, "top": 1, "total": 1},
                          {"_id": 3, "count": 0, "mean": null, "top": null, "total": null}])"));
}

TEST(Stages, LookupRefusals) {
  EXPECT_EQ(run_error("[]", R"([{"$lookup": 1}])"), "$lookup 需要对象，收到 number");
  EXPECT_EQ(run_error("[]", R"([{"$lookup": {"as": "m"}}])"), "$lookup 缺少 from");
  EXPECT_EQ(run_error("[]", R"([{"$lookup": {"from": "f"}}])"), "$lookup 缺少 as");
  EXPECT_EQ(run_error("[]", R"([{"$lookup": {"from": "f", "as": "m"}}])"),
            "$lookup 需要 localField/foreignField 或 pipeline 之一");
  EXPECT_EQ(
      run_error(R"([{"k": 1}])", R"([{"$lookup": {"from": "f", "as": "m", "localField": 5}}])"),
      "$lookup 的 localField 必须是字符串，收到 number（没有 pipeline "
      "时无法确定连接条件，拒绝静默连接全部外表行）");
  EXPECT_EQ(
      run_error(R"([{"k": 1}])", R"([{"$lookup": {"from": "f", "as": "m", "pipeline": {}}}])"),
      "$lookup 的 pipeline 必须是阶段数组，收到 object");
  // An empty message means the stage ran: an empty pipeline over a missing collection is accepted.
  EXPECT_EQ(run_error("[]", R"([{"$lookup": {"from": "c", "as": "m", "pipeline": []}}])"), "");
}

// n rows, every one joining every row of n foreign rows: n * n documents
// attached in all.
TEST(Stages, LookupAttachesAtMostTheStageGuard) {
  // n identical rows with k = 1, so every row joins every foreign row.
  auto rows = [](std::size_t n) {
    Json out = Json::array();
    for (std::size_t i = 0; i < n; ++i) out.push_back({{"k", 1}});
    return out;
  };
  const std::string guard =
      "聚合阶段 $lookup 产生的文档数超过护栏 MAX_LOCAL_STAGE_DOCS=100000（拒绝继续；先用 $match "
      "或 $limit 缩小它的输入）";
  // Both forms are checked, since an empty pipeline also attaches every foreign row.
  for (const char* body : {R"({"from": "c", "localField": "k", "foreignField": "k", "as": "m"})",
                           R"({"from": "c", "pipeline": [], "as": "m"})"}) {
    Json stages = Json::array({{{"$lookup", J(body)}}});
    Json within = {{"c", rows(316)}};  // 99 856 attached
    // The stage keeps one output row per input row and only grows each row's "m" list.
    EXPECT_EQ(run(within, "c", stages).size(), 316u) << body;
    Json past = {{"c", rows(317)}};  // 100 489 attached
    EXPECT_EQ(testing::error_of([&] { run(past, "c", stages); }), guard) << body;
  }
}

}  // namespace
}  // namespace varnel::local
