#include "pipeline/profile.h"

#include <string>

#include "error.h"

namespace varnel::pipeline {

namespace {

constexpr std::string_view kT2q = "ERR_TEXT2QUERY:";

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
