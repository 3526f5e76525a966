#include "local/pipeline.h"

#include "local/test_util.h"

namespace varnel::local {
namespace {

using testing::J;
using testing::run_error;
using testing::run_on;

TEST(Stages, AddFields) {
  EXPECT_EQ(run_on(R"([{"a": 5}])", R"([{"$addFields": {"a": 1, "b": "$a"}}])"),
            J(R"([{"a": 1, "b": 1}])"));
  EXPECT_EQ(run_on(R"([{"a": 5}])", R"([{"$set": {"x.y": "$a"}}])"),
            J(R"([{"a": 5, "x": {"y": 5}}])"));
  EXPECT_EQ(run_error(R"([{"a": [1]}])", R"([{"$set": {"a.0": 2}}])"),
            "写入路径 \"a.0\" 途经的 \"a\" 是 array 而不是对象（拒绝静默覆盖已有数据）");
  EXPECT_EQ(run_error("[]", R"([{"$addFields": 1}])"), "$addFields 需要对象，收到 number");
  EXPECT_EQ(run_error("[]", R"([{"$set": 1}])"), "$set 需要对象，收到 number");
}

}  // namespace
}  // namespace varnel::local
