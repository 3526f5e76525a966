/*
 * Checks plan_count and plan_exists, which turn a model name and an optional condition into a
 * countDocuments or findOne command object, using the shared test registry. plan_count takes the
 * condition by pointer, along with a registry and an optional policy context. With an owner
 * context, its filter becomes an "$and" of the given condition and the owner's createdBy match.
 * plan_exists takes the condition by value and passes it through unchanged. Both refuse
 * relation-aggregate predicates and unregistered models with fixed messages.
 */
#include "command/count.h"

#include <gtest/gtest.h>

#include "pipeline/fixture.h"
#include "support.h"

namespace varnel::command {
namespace {

using pipeline::testing::store;
using pipeline::testing::user_ctx;
using testing::error_of;
using testing::parse;

TEST(PlanCount, MergesOwnerCondition) {
  schema::Registry r = store();
  Json count = plan_count("Post", nullptr, {r, nullptr});
  EXPECT_EQ(count, parse(R"({"collection": "posts", "database": null, "filter": {},
      "kind": "countDocuments", "schema": null, "source": "default"})"));
  Json filter = parse(R"({"likes": {"$gt": 1}})");
  EXPECT_EQ(plan_count("Post", &filter, {r, nullptr})["filter"], filter);
  Json null_filter;
  // A default-constructed Json is null and is treated like a missing filter, so the result is the
  // empty object rather than null.
  EXPECT_EQ(plan_count("Post", &null_filter, {r, nullptr})["filter"], Json::object());

  policy::Context owner = user_ctx("u1", "guest");
  // The absent filter is the empty object, merged like any other.
  EXPECT_EQ(plan_count("User", nullptr, {r, &owner})["filter"],
            parse(R"({"$and": [{}, {"createdBy": "u1"}]})"));
  Json age = parse(R"({"age": 3})");
  EXPECT_EQ(plan_count("User", &age, {r, &owner})["filter"],
            parse(R"({"$and": [{"age": 3}, {"createdBy": "u1"}]})"));
}

TEST(PlanCount, Refusals) {
  schema::Registry r = store();
  Json rel = parse(R"({"posts": {"$count": {"$gt": 1}}})");
  EXPECT_EQ(error_of([&] {
              plan_count("User", &rel, {r, nullptr});
            }),
            "count 不支持关系聚合谓词条件（§9.6）：标量计数无法表达关系谓词，请改用 query "
            "并在调用方自行统计");
  EXPECT_EQ(error_of([&] { plan_count("Nope", nullptr, {r, nullptr}); }), "Schema 未注册: Nope");
  // The condition is checked before the model is looked up.
  Json where = parse(R"({"$where": "1"})");
  std::string bad = error_of([&] { plan_count("Nope", &where, {r, nullptr}); });
  // The message only has to be non-empty and free of "Schema", which shows that the "$where"
  // refusal was raised even though "Nope" is also unregistered.
  EXPECT_NE(bad, "");
  EXPECT_EQ(bad.find("Schema"), std::string::npos);
  Json list = parse("[1]");
  EXPECT_EQ(error_of([&] {
              plan_count("User", &list, {r, nullptr});
            }),
            "计数条件 filter 必须是对象，实际 [1]");
  // A dotted key whose last segment is an array index is refused; only the fact that some message
  // is produced is asserted.
  Json index_path = parse(R"({"tags.0": 1})");
  EXPECT_NE(error_of([&] { plan_count("User", &index_path, {r, nullptr}); }), "");
}

TEST(PlanExists, UsesTheConditionAsGiven) {
  schema::Registry r = store();
  // Unlike plan_count, a null condition stays null in the findOne filter, and the projection keeps
  // only _id, enough to tell whether a match exists.
  EXPECT_EQ(plan_exists("User", Json(), r), parse(R"({"collection": "users", "database": null,
      "filter": null, "kind": "findOne", "projection": {"_id": 1}, "schema": null,
      "source": "default"})"));
  Json cond = parse(R"({"age": 3})");
  EXPECT_EQ(plan_exists("User", cond, r)["filter"], cond);
  EXPECT_EQ(
      error_of([&] { plan_exists("User", parse(R"({"posts": {"$count": {"$gt": 1}}})"), r); }),
      "exists 不支持关系聚合谓词条件（§9.6）：标量查询无法表达关系谓词，请改用 query "
      "并自行判断是否有结果");
  EXPECT_EQ(error_of([&] { plan_exists("Nope", Json(), r); }), "Schema 未注册: Nope");
}

}  // namespace
}  // namespace varnel::command
