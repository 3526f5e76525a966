#include "schema/location.h"

#include <gtest/gtest.h>

#include "support.h"

namespace varnel::schema {
namespace {

using testing::error_of;
using testing::parse;

// The message of the LocationTypeError that reading `text` throws, or "".
std::string type_error_of(const char* text) {
  try {
    location_from_json(parse(text));
  } catch (const LocationTypeError& e) {
    return e.what();
  }
  return "";
}

TEST(LocationFromJson, ReadsEveryMemberAndDefaultsTheRest) {
  Location full = location_from_json(parse(
      R"({"source": "pg", "database": "crm", "schema": "app", "role": "replica", "priority": -2})"));
  EXPECT_EQ(full, (Location{"pg", "crm", "app", Role::Replica, -2}));
  EXPECT_EQ(location_from_json(parse("{}")), Location{});
  // Empty texts, other types and nulls count as absent; so do unknown keys.
  EXPECT_EQ(location_from_json(parse(
                R"({"source": "", "database": 1, "schema": "", "role": null, "priority": null,
                    "other": 1})")),
            Location{});
  // A role that is not a non-empty string is no role.
  EXPECT_EQ(location_from_json(parse(R"({"role": 3})")).role, std::nullopt);
  EXPECT_EQ(location_from_json(parse(R"({"priority": 9223372036854775807})")).priority, INT64_MAX);
}

TEST(LocationFromJson, WrongTypesAreTypeErrorsAndAnUnknownRoleACoreError) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"("default")", "location 必须是对象"},
      {"[]", "location 必须是对象"},
      {"null", "location 必须是对象"},
      {R"({"priority": 1.0})", "location.priority 必须是整数"},
      {R"({"priority": 9223372036854775808})", "location.priority 必须是整数"},
      {R"({"priority": "1"})", "location.priority 必须是整数"},
  };
  for (const Case& c : cases) EXPECT_EQ(type_error_of(c.text), c.message) << c.text;

  EXPECT_EQ(error_of([] { location_from_json(parse(R"({"role": "Primary"})")); }),
            "未知链路角色: Primary（仅 primary/replica/cache/archive）");
  // The role is read first: its failure stands over a bad priority.
  EXPECT_EQ(error_of([] { location_from_json(parse(R"({"role": "x", "priority": 1.5})")); }),
            "未知链路角色: x（仅 primary/replica/cache/archive）");
}

TEST(LocationToJson, EveryMemberInKeyOrderAbsentOnesNull) {
  EXPECT_EQ(location_to_json(Location{}).dump(),
            R"({"database":null,"priority":null,"role":null,"schema":null,"source":"default"})");
  Location full{"pg", "crm", "app", Role::Archive, 7};
  EXPECT_EQ(location_to_json(full).dump(),
            R"({"database":"crm","priority":7,"role":"archive","schema":"app","source":"pg"})");
  EXPECT_EQ(location_from_json(location_to_json(full)), full);
}

}  // namespace
}  // namespace varnel::schema
