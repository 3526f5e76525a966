// Who is asking: the request context every policy decision reads, and the
// require-context gate of the planning entry points.
//
// An optional context is passed as `const Context*`: nullptr is "no
// context", which is not the same as an internal (system) context.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "types.h"

namespace varnel::policy {

// A user with roles, or the system itself (`internal`).
struct Context {
  std::optional<std::string> userId;
  std::optional<std::vector<std::string>> roles;
  std::optional<std::string> role;  // used only when `roles` is absent or empty
  bool internal = false;

  // The roles the caller acts with: `roles` when non-empty, else `role`,
  // else the single empty role.
  std::span<const std::string> effective() const;
};

// Reads a context from a JSON value. A non-object gives no context; wrong
// member types count as absent; never fails.
std::optional<Context> context_from_value(const Json& value);

// Whether one of the caller's effective roles is in the list.
bool has_any(const Context& ctx, std::span<const std::string> roles);

// Whether the caller has a non-empty user id and the document names it as
// its creator ("createdBy").
bool is_creator(const Context& ctx, const Json& doc);

// The rows the caller owns: {"createdBy": userId}. A caller without a
// non-empty user id owns none and gets {"__rbac_impossible__": true}, which
// no stored document matches.
Json owner_condition(const Context& ctx);

// The require-context gate of planning entry points: fails with the
// no-context message when a context is required and none was given.
void require_context_gate(bool required, const Context* ctx);

}  // namespace varnel::policy
