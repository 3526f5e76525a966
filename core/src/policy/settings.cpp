/*
 * Parses the unconfigured-posture text and hands out a registry's settings for change, copying
 * them first when they are shared.
 */
#include "policy/settings.h"

#include "error.h"

namespace varnel::policy {

UnconfiguredPolicy unconfigured_policy_from_str_or_err(std::string_view text) {
  if (text == "open") return UnconfiguredPolicy::Open;
  if (text == "closed") return UnconfiguredPolicy::Closed;
  fail("未知 unconfigured_policy: {}（仅 open / closed）", {text});
}

Bundle& settings_for_change(schema::Registry& registry) {
  auto& handle = registry.policy;
  if (!handle) {
    handle = std::make_shared<Bundle>();
  } else if (handle.use_count() > 1) {
    // Another holder still shares this bundle, so changing it in place would change that holder's
    // settings as well.
    handle = std::make_shared<Bundle>(*handle);
  }
  return *handle;
}

}  // namespace varnel::policy
