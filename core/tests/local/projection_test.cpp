/*
 * Tests $project, both through the pipeline runner and through a helper that applies
 * Projection::plain to one document. The cases cover _id defaults, inclusion and exclusion, dotted
 * paths through arrays, computed fields, and the refusals for mixed modes and unsupported values.
 */
#include "local/projection.h"

#include "local/expr/expr.h"
#include "local/test_util.h"

namespace varnel::local {
namespace {

using testing::error_of;
using testing::J;
using testing::run_error;
using testing::run_on;

// A "$project" body applied to one document.
Json project(const Json& doc, const Json& projection) {
  // Applies the projection with no variables and a fresh Constants.
  Constants constants;
  return Projection::plain(projection).apply(doc, no_vars(), constants);
}

// _id is kept unless excluded, and excluding it is the one exclusion allowed beside inclusions. A
// dotted inclusion through an array keeps only object elements holding the key, so [1, 2] with
// "a.b" leaves [], and an object without b leaves no "a" at all. A computed field counts as
// inclusion, while a dotted computed key like "p.q" stays a literal top-level key.
TEST(Stages, Project) {
  struct Case {
    const char* rows;
    const char* projection;
    const char* result;
  };
  const Case cases[] = {
      {R"([{"_id": 1, "a": 1, "b": 2}])", R"({"_id": 0, "a": 1})", R"([{"a": 1}])"},
      {R"([{"_id": 1, "a": 1, "b": 2}])", R"({"a": true})", R"([{"_id": 1, "a": 1}])"},
      {R"([{"_id": 1, "a": 1, "b": 2}])", R"({"b": 0})", R"([{"_id": 1, "a": 1}])"},
      {R"([{"_id": 1, "a": 1}])", R"({"_id": 1})", R"([{"_id": 1}])"},
      {R"([{"_id": 1, "a": 1}])", R"({"_id": false})", R"([{"a": 1}])"},
      {R"([{"_id": 1, "a": 1}])", R"({"a": 0, "_id": 1})", R"([{"_id": 1}])"},
      {R"([{"a": 1}])", R"({})", R"([{"a": 1}])"},
      {R"([{"a": [{"b": 1, "c": 2}, 3]}])", R"({"a.b": 1})", R"([{"a": [{"b": 1}]}])"},
      {R"([{"a": [{"b": 1, "c": 2, "d": 0}, {"b": 3}, {"x": 1}]}])", R"({"a.b": 1, "a.c": 1})",
       R"([{"a": [{"b": 1, "c": 2}, {"b": 3}]}])"},
      {R"([{"a": [{"b": [{"x": 1, "y": 2}]}]}])", R"({"a.b.x": 1, "a.b.y": 1})",
       R"([{"a": [{"b": [{"x": 1, "y": 2}]}]}])"},
      {R"([{"a": {"c": 1}}])", R"({"a.b": 1})", R"([{}])"},
      {R"([{"a": [1, 2]}])", R"({"a.b": 1})", R"([{"a": []}])"},
      {R"([{"a": {"x": 1, "y": 2}}])", R"({"a": 1, "a.x": 1})", R"([{"a": {"x": 1, "y": 2}}])"},
      {R"([{"_id": 1, "a": 1}])", R"({"x": "$a", "b": 0})", R"([{"_id": 1, "x": 1}])"},
      {R"([{"_id": 1, "a": 1, "b": {"c": 2}}])",
       R"({"_id": 0, "b.c": 1, "s": {"$sum": [1, "$a"]}, "p.q": "$a"})",
       R"([{"b": {"c": 2}, "s": 2, "p.q": 1}])"},
      {R"([{"_id": 5, "k": 1}])", R"({"_id": "$k"})", R"([{"_id": 1}])"},
      {R"([{"a": [{"b": 1, "c": 2}], "n": 1}])", R"({"a.b": 0})", R"([{"a": [{"c": 2}], "n": 1}])"},
  };
  for (const auto& c : cases) {
    // Each projection text is substituted into the $project stage text before running.
    EXPECT_EQ(run_on(c.rows, format(R"([{"$project": {}}])", {c.projection})), J(c.result))
        << c.projection;
  }
  EXPECT_EQ(project(J(R"({"_id": 1, "a": {"b": 1, "c": 2}})"), J(R"({"a.c": 1})")),
            J(R"({"_id": 1, "a": {"c": 2}})"));
}

TEST(Stages, ProjectRefusals) {
  const char* row = R"([{"a": 1}])";
  EXPECT_EQ(run_error(row, R"([{"$project": {"a": 1, "b": 0}}])"),
            "投影不允许同时包含与排除字段（`_id` 除外）");
  EXPECT_EQ(run_error(row, R"([{"$project": {"a": 1, "b": 0, "c": "$a"}}])"),
            "投影不允许同时包含与排除字段（`_id` 除外）");
  EXPECT_EQ(run_error(row, R"([{"$project": 5}])"), "投影必须是对象，收到 number");
  EXPECT_EQ(error_of([] { project(J("{}"), J(R"({"a": 2})")); }),
            "投影值必须是 0/1 或 false/true，收到 2");
  EXPECT_EQ(error_of([] { project(J("{}"), J(R"({"a": "$b"})")); }),
            "不支持的投影形态: \"$b\"（本地求值器仅支持包含/排除，拒绝静默）");
  // With no rows the mixed projection raises nothing, so these checks run only when a row is
  // projected.
  EXPECT_EQ(run_on("[]", R"([{"$project": {"a": 1, "b": 0}}])"), J("[]"));
}

}  // namespace
}  // namespace varnel::local
