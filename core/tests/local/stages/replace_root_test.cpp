/*
 * Checks that $replaceRoot swaps each row for the document newRoot yields, and fails when that
 * value is not a document, when newRoot is absent, or when the spec is not an object.
 */
#include "local/pipeline.h"

#include "local/test_util.h"

namespace varnel::local {
namespace {

using testing::J;
using testing::run_error;
using testing::run_on;

TEST(Stages, ReplaceRoot) {
  EXPECT_EQ(run_on(R"([{"a": {"b": 1}}])", R"([{"$replaceRoot": {"newRoot": "$a"}}])"),
            J(R"([{"b": 1}])"));
  EXPECT_EQ(run_error(R"([{"a": 1}])", R"([{"$replaceRoot": {"newRoot": "$a"}}])"),
            "$replaceRoot.newRoot 求值结果必须是文档，收到 number");
  EXPECT_EQ(run_error("[]", R"([{"$replaceRoot": {}}])"), "$replaceRoot 缺少 newRoot");
  EXPECT_EQ(run_error("[]", R"([{"$replaceRoot": 1}])"), "$replaceRoot 需要对象，收到 number");
}

}  // namespace
}  // namespace varnel::local
