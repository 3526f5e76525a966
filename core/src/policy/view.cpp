/*
 * Parses a policy-override JSON object into a PolicyOverrides and applies it to a view of a base
 * registry. from_value walks the object's keys and hands each one to a strict parser: the string,
 * bool and role-list checks, parse_role_rules and parse_meta_policy. Each of these fails on a
 * wrong type or an unknown key instead of ignoring it. with_policy starts from make_view and calls
 * settings_for_change only when rbac, role rules or meta policy are overridden. A view without
 * those overrides therefore leaves the bundle handle as make_view gave it.
 */
#include "policy/view.h"

#include <string>
#include <vector>

#include "error.h"

namespace varnel::policy {

namespace {

using schema::Registry;

// The first placeholder of messages about keys a policy view does not know.
constexpr std::string_view kViewReadonly = "ERR_POLICY_VIEW_READONLY:";

const std::string& string_setting(const Json& v, const char* message) {
  if (!v.is_string()) fail(message);
  return v.get_ref<const std::string&>();
}

bool bool_setting(const Json& v, const char* message) {
  if (!v.is_boolean()) fail(message);
  return v.get<bool>();
}

// An empty array is accepted and gives an empty list, which replaces any earlier list.
std::vector<std::string> role_list(const Json& v, std::string_view path) {
  if (!v.is_array()) fail("{} 必须是字符串数组", {path});
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& e : v) {
    if (!e.is_string()) fail("{} 的元素必须都是字符串", {path});
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Starts from a default RoleRules, so keys left out take the defaults: no exempt or deny-write
// roles and the Open posture, not the base's values.
RoleRules parse_role_rules(const Json& v) {
  if (!v.is_object()) fail("roleRules 必须是 JSON 对象");
  RoleRules rules;
  for (const auto& [key, value] : v.items()) {
    if (key == "denyWriteRoles") {
      rules.deny_write_roles = role_list(value, "roleRules.denyWriteRoles");
    } else if (key == "exemptRoles") {
      rules.exempt_roles = role_list(value, "roleRules.exemptRoles");
    } else if (key == "unconfigured") {
      rules.unconfigured_policy = unconfigured_policy_from_str_or_err(
          string_setting(value, "roleRules.unconfigured 必须是字符串"));
    } else {
      // An unknown key fails rather than being skipped, so a misspelled setting cannot quietly
      // leave a default in effect.
      fail("{} 未知 roleRules 键 `{}`", {kViewReadonly, key});
    }
  }
  return rules;
}

MetaPolicy parse_meta_policy(const Json& v) {
  if (!v.is_object()) fail("metaPolicy 必须是 JSON 对象");
  MetaPolicy meta;
  for (const auto& [key, value] : v.items()) {
    if (key == "closed") {
      meta.closed = bool_setting(value, "metaPolicy.closed 必须是布尔");
    } else if (key == "roles") {
      meta.roles = role_list(value, "metaPolicy.roles");
    } else {
      fail("{} 未知 metaPolicy 键 `{}`", {kViewReadonly, key});
    }
  }
  return meta;
}

}  // namespace

PolicyOverrides PolicyOverrides::from_value(const Json& value) {
  if (!value.is_object()) fail("策略覆盖必须是 JSON 对象");
  PolicyOverrides out;
  for (const auto& [key, v] : value.items()) {
    if (key == "metaPolicy") {
      out.metaPolicy = parse_meta_policy(v);
    } else if (key == "profile") {
      out.profile = schema::profile_from_str_or_err(string_setting(v, "profile 必须是字符串"));
    } else if (key == "rbac") {
      // A JSON null stores nullptr, which with_policy installs so that the view has no dynamic
      // role policy. Any other value is parsed once and held as an immutable shared policy.
      out.rbac =
          v.is_null() ? nullptr : std::make_shared<const RbacPolicy>(RbacPolicy::from_json(v));
    } else if (key == "requireContext") {
      out.requireContext = bool_setting(v, "requireContext 必须是布尔");
    } else if (key == "roleRules") {
      out.roleRules = parse_role_rules(v);
    } else if (key == "writeLinkPolicy") {
      out.writeLinkPolicy = schema::write_link_policy_from_str_or_err(
          string_setting(v, "writeLinkPolicy 必须是字符串"));
    } else {
      fail("{} 未知策略覆盖键 `{}`", {kViewReadonly, key});
    }
  }
  return out;
}

schema::Registry with_policy(const Registry& base, const PolicyOverrides& overrides) {
  Registry view = base.make_view();
  // Only these three settings live in the bundle; the other overrides are plain registry members
  // and need no copy.
  if (overrides.rbac || overrides.roleRules || overrides.metaPolicy) {
    Bundle& changed = settings_for_change(view);
    // This assigns the held pointer itself, which is nullptr when the override was given as null.
    if (overrides.rbac) changed.rbac = *overrides.rbac;
    if (overrides.roleRules) changed.role_rules = *overrides.roleRules;
    if (overrides.metaPolicy) changed.meta = *overrides.metaPolicy;
  }
  if (overrides.requireContext) view.require_context = *overrides.requireContext;
  if (overrides.profile) view.profile = *overrides.profile;
  if (overrides.writeLinkPolicy) view.writeLinkPolicy = *overrides.writeLinkPolicy;
  return view;
}

}  // namespace varnel::policy
