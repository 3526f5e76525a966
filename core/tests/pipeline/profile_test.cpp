#include "pipeline/profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error.h"
#include "support.h"

namespace varnel::pipeline {
namespace {

using varnel::testing::error_of;

TEST(ProfileGuards, MessagesUnderText2Query) {
  schema::Registry reg;
  auto all = [&reg] {
    return std::vector<std::string>{
        error_of([&] { forbid_t2q(is_text2query(reg), "$pipeline 直通"); }),
        error_of([&] { ensure_t2q_context(reg, false); }),
        error_of([&] { ensure_route_override_allowed(reg, true); }),
    };
  };
  EXPECT_EQ(all(), (std::vector<std::string>{"", "", ""}));
  reg.profile = schema::Profile::Text2Query;
  EXPECT_EQ(all(), (std::vector<std::string>{
                       "ERR_TEXT2QUERY:text2query 档禁用 [$pipeline 直通]（功能收缩）",
                       "ERR_TEXT2QUERY:text2query 档必须携带用户上下文",
                       "ERR_TEXT2QUERY:text2query 档禁用 route_override（受信参数，禁 AI 侧指定）",
                   }));
  EXPECT_EQ(error_of([&] { ensure_t2q_context(reg, true); }), "");
  EXPECT_EQ(error_of([&] { ensure_route_override_allowed(reg, false); }), "");
  EXPECT_EQ(error_of([] { forbid_t2q_shape(false, "U1", "m"); }), "");
  EXPECT_EQ(error_kind(error_of([] { forbid_t2q_shape(true, "U1", "m"); })), ErrorKind::Text2Query);
}

TEST(ProfileGuards, RelationNesting) {
  struct Case {
    bool t2q;
    std::size_t depth;
    std::size_t paging;
    std::string message;
  };
  const Case cases[] = {
      {false, 9, 3, ""},
      {false, 10, 0, "关系嵌套超限（深度 10 ≥ 10 / 分页深度 0 ≥ 4）——拒绝静默降级"},
      {false, 2, 4, "关系嵌套超限（深度 2 ≥ 10 / 分页深度 4 ≥ 4）——拒绝静默降级"},
      {true, 2, 3, ""},
      {true, 3, 1, "ERR_TEXT2QUERY:text2query 档关系嵌套超限（深度 3 ≥ 3 / 分页深度 1 ≥ 4）"},
      {true, 0, 4, "ERR_TEXT2QUERY:text2query 档关系嵌套超限（深度 0 ≥ 3 / 分页深度 4 ≥ 4）"},
  };
  // A relation without paging of its own is not limited by its ancestors' paging.
  EXPECT_EQ(error_of([] { ensure_relation_nesting(false, 2, 7, false); }), "");
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { ensure_relation_nesting(c.t2q, c.depth, c.paging, true); }), c.message)
        << c.t2q << " " << c.depth << " " << c.paging;
  }
}

}  // namespace
}  // namespace varnel::pipeline
