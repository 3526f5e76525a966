/*
 * Checks that $unwind emits a row per array element, drops or keeps missing, null and empty
 * values, rejects bad specs, and counts only the rows it makes against the stage guard.
 */
#include "local/pipeline.h"

#include "local/test_util.h"

namespace varnel::local {
namespace {

using testing::J;
using testing::run_error;
using testing::run_on;

TEST(Stages, Unwind) {
  const char* rows = R"([{"tags": [1, 2]}, {"tags": []}, {}, {"tags": 5}, {"tags": null}])";
  EXPECT_EQ(run_on(rows, R"([{"$unwind": {"path": "$tags"}}])"),
            J(R"([{"tags": 1}, {"tags": 2}, {"tags": 5}])"));
  // With preserveNullAndEmptyArrays, the empty-array, missing and null rows are each kept as an
  // empty document in input order, while the scalar 5 passes through as one row.
  EXPECT_EQ(run_on(rows, R"([{"$unwind": {"path": "$tags", "preserveNullAndEmptyArrays": true}}])"),
            J(R"([{"tags": 1}, {"tags": 2}, {}, {}, {"tags": 5}, {}])"));
  // The path may be given without a leading $.
  EXPECT_EQ(run_on(R"([{"a": {"b": [1, 2]}}])", R"([{"$unwind": {"path": "a.b"}}])"),
            J(R"([{"a": {"b": 1}}, {"a": {"b": 2}}])"));
  // A path that crosses an array designates nothing: the kept row is intact.
  EXPECT_EQ(run_on(R"([{"a": [{"b": 1, "c": 2}]}])",
                   R"([{"$unwind": {"path": "$a.b", "preserveNullAndEmptyArrays": true}}])"),
            J(R"([{"a": [{"b": 1, "c": 2}]}])"));
  EXPECT_EQ(run_error("[]", R"([{"$unwind": "$tags"}])"), "$unwind 需要对象，收到 string");
  EXPECT_EQ(run_error("[]", R"([{"$unwind": {"path": 1}}])"), "$unwind 缺少 path");
  EXPECT_EQ(run_error("[]", R"([{"$unwind": {"path": "a", "preserveNullAndEmptyArrays": 1}}])"),
            "$unwind.preserveNullAndEmptyArrays 必须是布尔，收到 number");
}

// The first row makes kMaxLocalStageDocs rows, and the second, whose a is not an array, is passed
// on as given; one more unwound row then breaches the guard.
TEST(Stages, UnwindMakesAtMostTheStageGuard) {
  Json elements = Json::array();
  for (std::size_t i = 0; i < kMaxLocalStageDocs; ++i) elements.push_back(i);
  Json collections = {{"c", {{{"a", elements}}, {{"a", 5}}}}};
  Json stages = J(R"([{"$unwind": {"path": "$a"}}])");
  // Rows passed on as given do not count.
  EXPECT_EQ(run(collections, "c", stages).size(), kMaxLocalStageDocs + 1);
  collections["c"].push_back({{"a", {1}}});
  EXPECT_EQ(testing::error_of([&] { run(collections, "c", stages); }),
            "聚合阶段 $unwind 产生的文档数超过护栏 MAX_LOCAL_STAGE_DOCS=100000（拒绝继续；先用 "
            "$match 或 $limit 缩小它的输入）");
}

}  // namespace
}  // namespace varnel::local
