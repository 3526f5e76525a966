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
  EXPECT_EQ(run_on(rows, R"([{"$unwind": {"path": "$tags", "preserveNullAndEmptyArrays": true}}])"),
            J(R"([{"tags": 1}, {"tags": 2}, {}, {}, {"tags": 5}, {}])"));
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

}  // namespace
}  // namespace varnel::local
