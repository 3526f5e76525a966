/*
 * Reads the request context from JSON and answers role and ownership questions about it: effective
 * picks the roles the caller acts with, which has_any matches against a list, and is_creator and
 * owner_condition compare the caller's user id with a document's createdBy.
 */
#include "policy/context.h"

#include <algorithm>

#include "error.h"

namespace varnel::policy {

namespace {

const std::string* text_member(const Json& obj, std::string_view key) {
  const Json* v = find_key(obj, key);
  // A key that is present but holds a non-string value counts as absent.
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::span<const std::string> Context::effective() const {
  // Static so the returned span outlives the call; a caller with no role then matches only lists
  // that contain "".
  static const std::string kNoRole;
  if (roles && !roles->empty()) return *roles;
  if (role) return {&*role, 1};
  return {&kNoRole, 1};
}

std::optional<Context> context_from_value(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Context ctx;
  if (const std::string* s = text_member(value, "userId")) ctx.userId = *s;
  if (const Json* roles = find_key(value, "roles"); roles != nullptr && roles->is_array()) {
    // Engaged even when it ends up empty, and effective then falls back to role.
    auto& list = ctx.roles.emplace();
    for (const Json& r : *roles) {
      if (r.is_string()) list.push_back(r.get<std::string>());
    }
  }
  if (const std::string* s = text_member(value, "role")) ctx.role = *s;
  ctx.internal = is_truthy_key(value, "internal");
  return ctx;
}

bool has_any(const Context& ctx, std::span<const std::string> roles) {
  for (const std::string& r : ctx.effective()) {
    if (std::find(roles.begin(), roles.end(), r) != roles.end()) return true;
  }
  return false;
}

bool is_creator(const Context& ctx, const Json& doc) {
  if (!ctx.userId || ctx.userId->empty()) return false;
  const std::string* creator = text_member(doc, "createdBy");
  return creator != nullptr && *creator == *ctx.userId;
}

Json owner_condition(const Context& ctx) {
  if (!ctx.userId || ctx.userId->empty()) return Json::object({{"__rbac_impossible__", true}});
  return Json::object({{"createdBy", *ctx.userId}});
}

void require_context_gate(bool required, const Context* ctx) {
  // A non-null context always passes, including one with no roles.
  if (required && ctx == nullptr) throw CoreError(std::string(kNoContextMessage));
}

}  // namespace varnel::policy
