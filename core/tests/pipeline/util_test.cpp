/*
 * Tests the pipeline helpers for type defaults, root field types, @-reference lookup in params,
 * and edits to stage lists.
 */
#include "pipeline/util.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace varnel::pipeline {
namespace {

using schema::Schema;
using testing::user_schema;

TEST(Helpers, DefaultsAndFieldTypes) {
  const std::pair<const char*, Json> defaults[] = {
      {"int", 0},
      {"long", 0},
      {"float", 0},
      {"double", 0},
      {"string", ""},
      {"boolean", false},
      {"array", Json::array()},
      {"object", Json::object()},
      {"number", nullptr},
      {"any", nullptr},
      {"Int", nullptr},
  };
  // Only these lowercase names have defaults: numeric types give 0, while number, any and the
  // capitalized Int give null.
  for (const auto& [type, value] : defaults) EXPECT_EQ(get_default(type), value) << type;
  Schema s = user_schema();
  // The type comes from the first path segment, so address.city.zip is object. author.name and a
  // path with an empty first segment give nullopt.
  EXPECT_EQ(root_field_type(s, "address.city.zip"), "object");
  EXPECT_EQ(root_field_type(s, "tags"), "array");
  EXPECT_EQ(root_field_type(s, "author.name"), std::nullopt);
  EXPECT_EQ(root_field_type(s, ".name"), std::nullopt);
}

TEST(Helpers, Param) {
  // For these names param drops the first byte before the lookup: "@w" reads w, "cond" reads ond
  // and "@" reads the empty key. A missing key, an empty name or non-object params gives null,
  // while a key holding null gives a pointer to null.
  Json params = {{"w", 1}, {"ond", "c"}, {"", "empty"}, {"n", nullptr}};
  EXPECT_EQ(*param(params, "@w"), 1);
  EXPECT_EQ(param(params, "@x"), nullptr);
  EXPECT_EQ(param(params, ""), nullptr);
  EXPECT_TRUE(param(params, "@n")->is_null());
  EXPECT_EQ(*param(params, "cond"), "c");
  EXPECT_EQ(*param(params, "@"), "empty");
  EXPECT_EQ(*param(params, "\xC3\xA9w"), "empty");
  EXPECT_EQ(param(Json::array(), "@w"), nullptr);
}

TEST(Helpers, StageLists) {
  Json stages = Json::parse(R"([{"$lookup": {}}, {"$match": {"a": 1}, "x": 1}, {"$match": 2}])");
  // The whole first stage holding $match is replaced, dropping its x key, and the later $match is
  // left alone. $sort is absent, so it is appended.
  override_or_append(stages, "$match", {{"b", 2}});
  override_or_append(stages, "$sort", {{"b", 1}});
  EXPECT_EQ(stages, Json::parse(R"([{"$lookup": {}}, {"$match": {"b": 2}}, {"$match": 2},
                                    {"$sort": {"b": 1}}])"));
  Json out = Json::array();
  // A stage is added only for a non-null pointer to a non-null value: a limit of 0 is still
  // appended, but a null skip is not.
  Json sort = {{"a", 1}}, skip = nullptr, limit = 0;
  append_order(out, &sort, &skip, &limit);
  append_order(out, nullptr, nullptr, nullptr);
  EXPECT_EQ(out, Json::parse(R"([{"$sort": {"a": 1}}, {"$limit": 0}])"));
}

}  // namespace
}  // namespace varnel::pipeline
