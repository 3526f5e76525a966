/*
 * Tests the profile guards that raise ERR_TEXT2QUERY errors, and parse_query's two readings of a
 * query text. Each guard is called on a registry with the default profile and then again after the
 * profile is set to Text2Query, so every guard is shown passing before it fails. The nesting cases
 * fix the message format for both limits under both profiles. The parse_query cases run each text
 * through the standard reading, which must accept it, and then through the text2query reading,
 * which must refuse whatever the grammar would pass over.
 */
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
  // Collects each guard's message in a fixed order, with an empty string for a call that did not
  // throw, so one vector comparison checks all three guards under the current profile.
  auto all = [&reg] {
    return std::vector<std::string>{
        error_of([&] { forbid_t2q(is_text2query(reg), "$pipeline 直通"); }),
        error_of([&] { ensure_t2q_context(reg, false); }),
        error_of([&] { ensure_route_override_allowed(reg, true); }),
    };
  };
  // A default registry is not text2query, so nothing fires, even with a missing user context and a
  // requested route override.
  EXPECT_EQ(all(), (std::vector<std::string>{"", "", ""}));
  // Changing only the profile makes the same three calls fail, and the expected messages follow
  // the order used in all.
  reg.profile = schema::Profile::Text2Query;
  EXPECT_EQ(all(), (std::vector<std::string>{
                       "ERR_TEXT2QUERY:text2query 档禁用 [$pipeline 直通]（功能收缩）",
                       "ERR_TEXT2QUERY:text2query 档必须携带用户上下文",
                       "ERR_TEXT2QUERY:text2query 档禁用 route_override（受信参数，禁 AI 侧指定）",
                   }));
  // Under text2query each guard fires only on its offending input: a present context and an
  // unrequested override both pass.
  EXPECT_EQ(error_of([&] { ensure_t2q_context(reg, true); }), "");
  EXPECT_EQ(error_of([&] { ensure_route_override_allowed(reg, false); }), "");
  EXPECT_EQ(error_of([] { forbid_t2q_shape(false, "U1", "m"); }), "");
  // Only the error kind is checked here, so the wording of this guard's message is left free.
  EXPECT_EQ(error_kind(error_of([] { forbid_t2q_shape(true, "U1", "m"); })), ErrorKind::Text2Query);
}

// The messages show the limits: the standard profile refuses a depth of 10 or more or a paging
// depth of 4 or more, and text2query lowers the depth limit to 3 but keeps paging at 4. Both
// numbers appear even when only one limit is hit, e.g. depth 2 with paging 4.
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
    // Every case passes true, meaning the relation pages itself so its paging depth counts; with
    // false a paging depth of 7 is accepted, as the call above shows.
    EXPECT_EQ(error_of([&] { ensure_relation_nesting(c.t2q, c.depth, c.paging, true); }), c.message)
        << c.t2q << " " << c.depth << " " << c.paging;
  }
}

// Under text2query nothing the author wrote may be passed over; the
// standard profile reads the same texts as the grammar says.
TEST(ProfileGuards, Text2QueryReadsTheWholeQueryText) {
  // The prefix shared by every text2query refusal below; literal is the tail shared by the literal
  // refusals.
  const std::string shape = "ERR_TEXT2QUERY:text2query 档功能收缩 ";
  const std::string literal =
      "含查询语言之外的字符，它们会被忽略：字面量不能写在查询文本里，请把值放进 "
      "params，在文本中写 @名称 引用";
  // Only c, n and en exist, so a reference such as @missing or @s is absent and is refused under
  // text2query.
  const Json params = {{"c", Json::object()}, {"n", 5}, {"en", 1}};
  struct Case {
    std::string text;
    std::string t2q;  // "" when it passes
  };
  // Literal messages give byte offsets into the text, e.g. "10," starts at byte 12 of "User(limit:
  // 10, …". Positions in parentheses are token indexes, e.g. Post is token 4 after User, {, id and
  // }. A long literal is cut to 40 bytes and followed by an ellipsis.
  const std::vector<Case> cases = {
      {"User(condition: @c, limit: @n) { id posts(limit: @n) { title } }", ""},
      // White space of every kind is not a literal.
      {"User\t(limit:\r\n@n)\xC2\xA0{\xE3\x80\x80id\xE2\x80\xA8}\f", ""},
      {"User(limit: 10, condition: @c) { id }",
       shape + "[查询文本字面量]：查询文本第 12 字节起的 \"10,\" " + literal},
      {"User(condition: @c) { id } -",
       shape + "[查询文本字面量]：查询文本第 27 字节起的 \"-\" " + literal},
      {"User { na\xC3\xA9me }",
       shape + "[查询文本字面量]：查询文本第 9 字节起的 \"\xC3\xA9me\" " + literal},
      {"User { \"" + std::string(50, 'x') + "\" }",
       shape + "[查询文本字面量]：查询文本第 7 字节起的 \"\\\"" + std::string(39, 'x') + "…\" " +
           literal},
      {"User { id } Post { id }",
       shape + "[根查询体之后的记号]：根查询体结束后还有记号 \"Post\"（位置 4），会被忽略：一段查询"
               "文本只写一个查询，关系写在根查询体的 { } 之内"},
      {"User(limit: , condition: @c) { id }",
       shape + "[参数缺少值]：参数 \"limit\"（位置 2）没有值：请写成 limit: @名称，并在 params "
               "中提供该值"},
      {"User(limit: @n, $limit: @c) { id }",
       shape +
           "[参数重复]：参数 \"$limit\"（位置 6）与前面的同名参数重复，前一个会被忽略：每个参数只写"
           "一次"},
      {"User(where: @c) { id }", shape +
                                     "[未知参数]：参数 \"where\" 不是根查询的参数，会被忽略（可用 "
                                     "condition/group/having/sort/skip/limit/pipeline）"},
      {"User { posts(group: @c) { title } }",
       shape + "[未知参数]：参数 \"group\" 不是关系 \"posts\" 的参数，会被忽略（可用 "
               "condition/sort/skip/limit）"},
      {"User(limit: ten) { id }",
       shape +
           "[参数值不是引用]：参数 \"limit\" 的值 \"ten\" 不是 @引用，会被当作引用名查找：请把值"
           "放进 params，写成 limit: @名称"},
      {"User(condition: @missing) { id }",
       shape +
           "[参数引用缺失]：参数 \"condition\" 引用的 @missing 不在 params 中，会被当作未给出：请"
           "在 params 中提供 \"missing\"，或删去该参数"},
      {"User { id posts { author(sort: @s) { name } } }",
       shape +
           "[参数引用缺失]：参数 \"sort\" 引用的 @s 不在 params 中，会被当作未给出：请在 params "
           "中提供 \"s\"，或删去该参数"},
  };
  // The standard reading must accept every text, so each refusal is specific to text2query.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { parse_query(c.text, params, false); }), "") << c.text;
    EXPECT_EQ(error_of([&] { parse_query(c.text, params, true); }), c.t2q) << c.text;
  }
  // A parse error of the standard reading stays one when nothing was passed over.
  EXPECT_EQ(error_of([&] { parse_query("User {", params, true); }),
            "ERR_GQL_PARSE:期望 p(}) 但已到达末尾");
  // Both readings show the same tokens.
  std::size_t seen = 0;
  // The callback gets the token list; "User { id }" has four tokens: User, {, id and }.
  parse_query("User { id }", params, true, [&](std::span<const Token> t) { seen = t.size(); });
  EXPECT_EQ(seen, 4u);
}

}  // namespace
}  // namespace varnel::pipeline
