/*
 * Tests the aggregation pipeline runner: stage shape checks, $facet sub-pipelines, the argument
 * checks of run, and the nesting bounds on stages and produced documents. run_on and run_error
 * from the test utilities run stage text over row text. run is called directly when the
 * collections object itself is under test.
 */
#include "local/pipeline.h"

#include "local/test_util.h"

namespace varnel::local {
namespace {

using testing::error_of;
using testing::J;
using testing::run_error;
using testing::run_on;

// $facet runs every sub-pipeline on the same input rows and emits one row; an empty sub-pipeline
// passes the rows through unchanged. The multi-key message lists the keys in sorted order, $limit
// before $match. A $skip of -2.0 is read as the integer -2, while a $limit of 2.5 is refused as
// not an integer.
TEST(Stages, FacetAndStageShapes) {
  EXPECT_EQ(run_on(R"([{"a": 1}, {"a": 2}])",
                   R"([{"$facet": {"x": [{"$match": {"a": 2}}], "all": []}}])"),
            J(R"([{"all": [{"a": 1}, {"a": 2}], "x": [{"a": 2}]}])"));
  EXPECT_EQ(run_error("[]", R"([{"$facet": {"x": 1}}])"), "$facet 的子管道 \"x\" 必须是阶段数组");
  EXPECT_EQ(run_error("[]", R"([{"$facet": []}])"), "$facet 需要对象，收到 array");
  EXPECT_EQ(run_error("[]", R"([{"$match": {}, "$limit": 1}])"),
            "管道阶段必须恰有一个键，收到 2 个（{\"$limit\":1,\"$match\":{}}）");
  EXPECT_EQ(run_error("[]", R"([5])"), "管道阶段必须是单键对象，收到 number");
  EXPECT_EQ(run_error("[]", R"([{"$count": "n"}])"),
            "不支持的聚合阶段 $count（本地求值器拒绝静默跳过；支持 "
            "$match/$sort/$skip/$limit/$project/$unwind/$lookup/$group/$addFields/$set/$facet/"
            "$replaceRoot）");
  EXPECT_EQ(run_error("[]", R"([{"$skip": -1}])"), "$skip 不能为负数（-1）");
  EXPECT_EQ(run_error("[]", R"([{"$skip": -2.0}])"), "$skip 不能为负数（-2）");
  EXPECT_EQ(run_error("[]", R"([{"$limit": 2.5}])"), "$limit 需要整数，收到 number");
  EXPECT_EQ(run_error("[]", R"([{"$limit": "1"}])"), "$limit 需要整数，收到 string");
  EXPECT_EQ(run_error("[]", R"([{"$sort": {"a": "asc"}}])"),
            "$sort 的方向必须是数字，字段 \"a\" 收到 string");
  EXPECT_EQ(run_error("[]", R"([{"$sort": [1]}])"), "$sort 数组形态的元素必须是 [键, 方向]");
  EXPECT_EQ(run_error("[]", R"([{"$sort": [[1, 1]]}])"), "$sort 数组形态的键必须是字符串");
  EXPECT_EQ(run_error("[]", R"([{"$sort": [[]]}])"), "$sort 数组形态的键必须是字符串");
  EXPECT_EQ(run_error("[]", R"([{"$sort": [["a"]]}])"), "$sort 数组形态缺少方向");
  EXPECT_EQ(run_error("[]", R"([{"$sort": 1}])"), "$sort 需要对象或 [键, 方向] 数组，收到 number");
}

// An unknown collection name gives empty input, so the result is [].
TEST(Run, CollectionsAndNesting) {
  EXPECT_EQ(error_of([] { run(J("[]"), "c", J("[]")); }),
            "collections 必须是对象 {集合名: [文档…]}，收到 array");
  EXPECT_EQ(error_of([] { run(J(R"({"c": 5})"), "c", J("[]")); }),
            "集合 \"c\" 必须是文档数组，收到 number");
  EXPECT_EQ(run(J("{}"), "c", J("[]")), J("[]"));
  Json stages = Json::array();
  // 600 nested $facet stages exceed the 512-level pipeline bound.
  for (int i = 0; i < 600; ++i) stages = Json::array({Json{{"$facet", Json{{"f", stages}}}}});
  EXPECT_EQ(error_of([&] { run(J("{}"), "c", stages); }), "聚合管道嵌套超过上限 512 层");
  // Stages that nest rows deeper each time stop at the nesting bound.
  for (const char* stage :
       {R"({"$replaceRoot": {"newRoot": {"r": "$"}}})", R"({"$project": {"r": "$"}})",
        R"({"$facet": {"f": []}})", R"({"$group": {"_id": "$"}})"}) {
    // Each stage nests the whole row one level deeper ("r": "$" or _id: "$"), so 600 of them pass
    // the document nesting bound.
    Json growing = Json::array();
    for (int i = 0; i < 600; ++i) growing.push_back(J(stage));
    EXPECT_EQ(error_of([&] { run(J(R"({"c": [{"a": 1}]})"), "c", growing); }),
              "文档嵌套超过上限 512 层")
        << stage;
  }
  // $addFields reports the same overflow at the write path "r".
  Json adding = Json::array();
  for (int i = 0; i < 600; ++i) adding.push_back(J(R"({"$addFields": {"r": "$"}})"));
  EXPECT_EQ(error_of([&] { run(J(R"({"c": [{"a": 1}]})"), "c", adding); }),
            "写入路径 \"r\" 会使文档嵌套超过上限 512 层");
  // After $set and $unwind, the caller's collections object must be unchanged.
  Json collections = J(R"({"c": [{"a": 1}]})");
  Json before = collections;
  run(collections, "c", J(R"([{"$set": {"a": 2}}, {"$unwind": {"path": "$a"}}])"));
  EXPECT_EQ(collections, before);
}

}  // namespace
}  // namespace varnel::local
