#include "pipeline/profile.h"

#include <string>

#include "error.h"
#include "pipeline/util.h"
#include "table.h"

namespace varnel::pipeline {

namespace {

constexpr std::string_view kT2q = "ERR_TEXT2QUERY:";

// The length of the white-space character `s` starts with: ASCII white space
// or a Unicode White_Space character in UTF-8; 0 for anything else.
std::size_t white_space_length(std::string_view s) {
  auto byte = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  unsigned b0 = byte(0), b1 = byte(1), b2 = byte(2);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  if (b0 == 0xC2 && (b1 == 0x85 || b1 == 0xA0)) return 2;   // U+0085, U+00A0
  bool three = (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) ||  // U+1680
               (b0 == 0xE2 && b1 == 0x80 &&                 // U+2000..200A, 2028, 2029, 202F
                ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) ||
               (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) ||  // U+205F
               (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80);    // U+3000
  return three ? 3 : 0;
}

// At most `limit` bytes of `s`, not cutting a UTF-8 character, "…" marking a cut.
std::string excerpt(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  while (limit > 0 && (static_cast<unsigned char>(s[limit]) & 0xC0) == 0x80) --limit;
  return std::string(s.substr(0, limit)) + "…";
}

// Refuses the first character of text[from, to) (a stretch between tokens)
// that is not white space.
void refuse_literal(std::string_view text, std::size_t from, std::size_t to) {
  while (from < to) {
    std::size_t n = white_space_length(text.substr(from, to - from));
    if (n == 0) break;
    from += n;
  }
  if (from == to) return;
  // The quote runs on over the tokens that follow, up to white space.
  constexpr std::size_t kQuoted = 40;
  std::size_t end = from;
  while (end < text.size() && end - from <= kQuoted && white_space_length(text.substr(end)) == 0) {
    ++end;
  }
  forbid_t2q_shape(true, "查询文本字面量",
                   format("查询文本第 {} 字节起的 {} 含查询语言之外的字符，它们会被忽略：字面量不能"
                          "写在查询文本里，请把值放进 params，在文本中写 @名称 引用",
                          {std::to_string(from),
                           debug_quoted(excerpt(text.substr(from, end - from), kQuoted))}));
}

// Refuses a character between the tokens that is not white space.
void refuse_literals(std::string_view text, std::span<const Token> tokens) {
  std::size_t from = 0;
  for (const Token& token : tokens) {
    std::size_t start = static_cast<std::size_t>(token.text.data() - text.data());
    refuse_literal(text, from, start);
    from = start + token.text.size();
  }
  refuse_literal(text, from, text.size());
}

void refuse_unread(const Unread& unread) {
  if (const auto& key = unread.valueless) {
    forbid_t2q_shape(
        true, "参数缺少值",
        format("参数 \"{}\"（位置 {}）没有值：请写成 {}: @名称，并在 params 中提供该值",
               {key->token.text, std::to_string(key->pos), key->token.text}));
  }
  if (const auto& key = unread.repeated) {
    forbid_t2q_shape(
        true, "参数重复",
        format("参数 \"{}\"（位置 {}）与前面的同名参数重复，前一个会被忽略：每个参数只写一次",
               {key->token.text, std::to_string(key->pos)}));
  }
  if (const auto& extra = unread.trailing) {
    forbid_t2q_shape(
        true, "根查询体之后的记号",
        format("根查询体结束后还有记号 \"{}\"（位置 {}），会被忽略：一段查询文本只写一个"
               "查询，关系写在根查询体的 { } 之内",
               {extra->token.text, std::to_string(extra->pos)}));
  }
}

struct Argument {
  std::string_view name;
};
// The arguments the planners read, at the root and in a relation.
constexpr Argument kRootArguments[] = {{"condition"}, {"group"}, {"having"},  {"sort"},
                                       {"skip"},      {"limit"}, {"pipeline"}};
constexpr Argument kRelationArguments[] = {{"condition"}, {"sort"}, {"skip"}, {"limit"}};

// Refuses an argument of `sel` or of a relation under it that no planner
// reads, or whose value is not a reference to an entry of `params`.
// `level` names where `sel` is, for the message.
void refuse_unresolved(const RelAst& sel, const Json& params, std::span<const Argument> arguments,
                       std::string_view level) {
  for (const auto& [key, value] : sel.params) {
    if (find_named(arguments, key) == nullptr) {
      forbid_t2q_shape(true, "未知参数",
                       format("参数 \"{}\" 不是{}的参数，会被忽略（可用 {}）",
                              {key, level, joined_names(arguments)}));
    }
    if (!value.starts_with('@')) {
      forbid_t2q_shape(true, "参数值不是引用",
                       format("参数 \"{}\" 的值 \"{}\" 不是 @引用，会被当作引用名查找：请把值放进 "
                              "params，写成 {}: @名称",
                              {key, value, key}));
    }
    if (param(params, value) == nullptr) {
      forbid_t2q_shape(true, "参数引用缺失",
                       format("参数 \"{}\" 引用的 {} 不在 params 中，会被当作未给出：请在 params "
                              "中提供 \"{}\"，或删去该参数",
                              {key, value, value.substr(1)}));
    }
  }
  for (const auto& rel : sel.relations) {
    refuse_unresolved(rel.ast, params, kRelationArguments, "关系 \"" + rel.name + "\" ");
  }
}

}  // namespace

bool is_text2query(const schema::Registry& registry) {
  return registry.profile == schema::Profile::Text2Query;
}

void forbid_t2q(bool t2q, std::string_view feature) {
  if (t2q) fail("{}text2query 档禁用 [{}]（功能收缩）", {kT2q, feature});
}

void forbid_t2q_shape(bool t2q, std::string_view code, std::string_view message) {
  if (t2q) fail("{}text2query 档功能收缩 [{}]：{}", {kT2q, code, message});
}

Ast parse_query(std::string_view text, const Json& params, bool t2q, const SeenTokens& seen) {
  if (!t2q) return parse_gql(text, seen);
  Unread unread;
  Ast ast = parse_gql(
      text,
      [&](std::span<const Token> tokens) {
        refuse_literals(text, tokens);
        if (seen) seen(tokens);
      },
      &unread);
  refuse_unread(unread);
  refuse_unresolved(ast, params, kRootArguments, "根查询");
  return ast;
}

void ensure_t2q_context(const schema::Registry& registry, bool has_context) {
  if (!has_context && is_text2query(registry)) fail("{}text2query 档必须携带用户上下文", {kT2q});
}

void ensure_route_override_allowed(const schema::Registry& registry, bool has_override) {
  if (has_override && is_text2query(registry)) {
    fail("{}text2query 档禁用 route_override（受信参数，禁 AI 侧指定）", {kT2q});
  }
}

void ensure_relation_nesting(bool t2q, std::size_t depth, std::size_t paging_depth, bool paged) {
  constexpr std::size_t kMaxPagingDepth = 4;
  std::size_t max_depth = t2q ? 3 : 10;
  if (depth < max_depth && (!paged || paging_depth < kMaxPagingDepth)) return;
  std::string d = std::to_string(depth), m = std::to_string(max_depth);
  std::string p = std::to_string(paging_depth), mp = std::to_string(kMaxPagingDepth);
  if (t2q) {
    fail("{}text2query 档关系嵌套超限（深度 {} ≥ {} / 分页深度 {} ≥ {}）", {kT2q, d, m, p, mp});
  }
  fail("关系嵌套超限（深度 {} ≥ {} / 分页深度 {} ≥ {}）——拒绝静默降级", {d, m, p, mp});
}

}  // namespace varnel::pipeline
