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
  EXPECT_EQ(run_error("[]", R"([{"$addFields": 1}])"), "$addFields 需要对象，收到 number");
  EXPECT_EQ(run_error("[]", R"([{"$set": 1}])"), "$set 需要对象，收到 number");
}

// A stage shapes its output rows only: a path through a scalar, an array or
// null replaces it by an object, where an update of a stored document
// refuses.
TEST(Stages, AddFieldsReplacesWhatLiesOnThePath) {
  EXPECT_EQ(run_on(R"([{"a": 5}])", R"([{"$addFields": {"a.b": 1}}])"), J(R"([{"a": {"b": 1}}])"));
  EXPECT_EQ(run_on(R"([{"a": [1], "c": {"d": null}, "k": 2}])",
                   R"([{"$set": {"a.0": 9, "c.d.e": "$k"}}])"),
            J(R"([{"a": {"0": 9}, "c": {"d": {"e": 2}}, "k": 2}])"));
  EXPECT_EQ(run_error(R"([{"a": 1}])", R"([{"$set": {"": 5}}])"),
            "写入路径不能为空（空路径会整体替换文档，拒绝静默覆盖）");
}

}  // namespace
}  // namespace varnel::local
