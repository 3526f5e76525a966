// Where a definition is stored (source, database, schema) and in which role,
// and the JSON form of that record.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "types.h"

namespace varnel::schema {

// The role of a placement, in this order.
enum class Role { Primary, Replica, Cache, Archive };

// Exact, case-sensitive; fails with "未知链路角色: {}（仅 primary/replica/cache/archive）".
Role parse_role(std::string_view text);
std::string_view role_text(Role role);

struct Location {
  std::string source = "default";
  std::optional<std::string> database;
  std::optional<std::string> schema;
  std::optional<Role> role;
  std::optional<std::int64_t> priority;

  bool operator==(const Location&) const = default;
};

// A location value of the wrong type: not an object, or a priority that is
// not a signed 64-bit integer. Not a CoreError: the caller reports it as a
// wrongly typed argument.
class LocationTypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Reads {source, database, schema, role, priority}. Texts count when they
// are non-empty strings (source defaults to "default"); a null or absent
// role or priority is none. Throws LocationTypeError for a non-object
// ("location 必须是对象") or a priority that is not an integer
// ("location.priority 必须是整数"), and fails as parse_role does for an
// unknown role; the role is read before the priority.
Location location_from_json(const Json& value);

// Every member, absent ones as null: {database, priority, role, schema, source}.
Json location_to_json(const Location& location);

}  // namespace varnel::schema
