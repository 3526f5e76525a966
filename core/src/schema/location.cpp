/*
 * Converts placement roles to and from their texts, and a Location to and from its JSON object;
 * role texts map by position to the Role values.
 */
#include "schema/location.h"

#include "error.h"

namespace varnel::schema {

namespace {

// Indexed by the Role value in both directions, so this order must follow the enum: primary 0,
// replica 1, cache 2, archive 3.
constexpr std::string_view kRoleTexts[] = {"primary", "replica", "cache", "archive"};

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  // Anything but a non-empty string, such as a number or "", reads as absent.
  const std::string* s = non_empty_string(find_key(object, key));
  return s != nullptr ? std::optional<std::string>(*s) : std::nullopt;
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json();
}

}  // namespace

Role parse_role(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kRoleTexts); ++i) {
    if (kRoleTexts[i] == text) return static_cast<Role>(i);
  }
  fail("未知链路角色: {}（仅 primary/replica/cache/archive）", {text});
}

std::string_view role_text(Role role) {
  return kRoleTexts[static_cast<std::size_t>(role)];
}

Location location_from_json(const Json& value) {
  if (!value.is_object()) throw LocationTypeError("location 必须是对象");
  Location location;
  location.source = text_member(value, "source").value_or("default");
  location.database = text_member(value, "database");
  location.schema = text_member(value, "schema");
  // A role that is not a non-empty string is ignored rather than refused; only an unknown text
  // fails.
  if (auto role = text_member(value, "role")) location.role = parse_role(*role);
  if (const Json* p = find_key(value, "priority"); p != nullptr && !p->is_null()) {
    location.priority = as_int64(*p);
    if (!location.priority) throw LocationTypeError("location.priority 必须是整数");
  }
  return location;
}

Json location_to_json(const Location& location) {
  Json out = Json::object();
  out["database"] = optional_text(location.database);
  out["priority"] = location.priority ? Json(*location.priority) : Json();
  out["role"] = location.role ? Json(role_text(*location.role)) : Json();
  out["schema"] = optional_text(location.schema);
  out["source"] = location.source;
  return out;
}

}  // namespace varnel::schema
