/*
 * Tests the command builders and route overriding. Each builder's output is compared with its
 * kind-specific keys plus the location envelope (collection, source, database, schema) taken from
 * the schema. apply_route_override is run on plans of each shape with the site list for that
 * shape. The checks confirm that only command objects at those sites take the override's source,
 * database and schema, while look-alike user data stays as it was. route_plan is also checked to
 * refuse a non-null override under the Text2Query profile.
 */
#include "command/cmd.h"

#include <gtest/gtest.h>

#include "support.h"

namespace varnel::command {
namespace {

using testing::error_of;
using testing::parse;

// A schema built from an empty definition, so only its name, its collection "users" and the
// location reach the commands.
schema::Schema located(const schema::Location& loc) {
  return schema::build_schema(parse("{}"), "User", "users", loc);
}

// A default Location, which the envelope shows as source "default" with null database and schema.
schema::Schema plain() {
  return located({});
}

TEST(Cmd, BuildersShareTheEnvelope) {
  schema::Schema s = plain();
  const Json f = parse(R"({"age": {"$gt": 1}})");
  const Json u = parse(R"({"$set": {"a": 1}})");
  struct Case {
    Json command;
    const char* expected;  // the command without the envelope
  };
  for (
      const Case& c : {
          // Optional arguments default to null: cmd_find without a projection and cmd_find_one
          // with a null filter keep them as null keys. insertMany takes non-object documents as
          // given.
          Case{cmd_find(s, f),
               R"({"kind": "find", "filter": {"age": {"$gt": 1}}, "projection": null})"},
          Case{cmd_find(s, f, parse(R"({"_id": 1})")),
               R"({"kind": "find", "filter": {"age": {"$gt": 1}}, "projection": {"_id": 1}})"},
          Case{cmd_find_one(s, nullptr),
               R"({"kind": "findOne", "filter": null, "projection": null})"},
          Case{cmd_aggregate(s, {}), R"({"kind": "aggregate", "pipeline": []})"},
          Case{cmd_aggregate(s, {parse(R"({"$match": {}})"), parse(R"({"$limit": 1})")}),
               R"({"kind": "aggregate", "pipeline": [{"$match": {}}, {"$limit": 1}]})"},
          Case{cmd_insert_one(s, parse(R"({"a": 1})")),
               R"({"kind": "insertOne", "doc": {"a": 1}})"},
          Case{cmd_insert_many(s, {parse("1"), parse("{}")}),
               R"({"kind": "insertMany", "docs": [1, {}]})"},
          Case{
              cmd_update_many(s, f, u),
              R"({"kind": "updateMany", "filter": {"age": {"$gt": 1}}, "update": {"$set": {"a": 1}}})"},
          Case{cmd_delete_many(s, f), R"({"kind": "deleteMany", "filter": {"age": {"$gt": 1}}})"},
          Case{cmd_count_documents(s, Json::object()),
               R"({"kind": "countDocuments", "filter": {}})"},
          Case{cmd_find_one_and_update(s, f, u, parse(R"({"upsert": true})")),
               R"({"kind": "findOneAndUpdate", "filter": {"age": {"$gt": 1}},
                    "options": {"upsert": true}, "update": {"$set": {"a": 1}}})"},
      }) {
    // Adds the envelope of plain(); every builder writes the same four keys.
    Json expected = parse(c.expected);
    expected["collection"] = "users";
    expected["source"] = "default";
    expected["database"] = nullptr;
    expected["schema"] = nullptr;
    EXPECT_EQ(c.command, expected);
  }
}

TEST(Cmd, LocationComesFromTheSchema) {
  schema::Location loc;
  loc.source = "pg";
  loc.database = "app";
  loc.schema = "public";
  Json cmd = cmd_delete_many(located(loc), Json::object());
  EXPECT_EQ(cmd["source"], "pg");
  EXPECT_EQ(cmd["database"], "app");
  EXPECT_EQ(cmd["schema"], "public");

  // with_loc replaces what is there.
  Json built = parse(R"({"kind": "find", "source": "x", "database": 1})");
  // Overwrites source and database, adds schema, and keeps kind.
  with_loc(built, plain());
  EXPECT_EQ(built,
            parse(R"({"kind": "find", "source": "default", "database": null, "schema": null})"));
}

// A remove plan with a probe-free shape, user data that looks like commands
// in its filters and documents, a pre-command and a trigger step.
Json remove_plan() {
  // look_alike carries kind, collection and source, so the override must find commands by their
  // place in the plan, not by their shape. The callback trigger holds the same object as user
  // data, and it must stay untouched.
  schema::Schema s = plain();
  Json look_alike = parse(R"({"kind": "k", "collection": "c", "source": "user"})");
  Json del = cmd_delete_many(s, look_alike);
  del["preCommand"] = cmd_aggregate(s, {parse(R"({"$match": {"kind": "x", "collection": "y"}})")});
  return {{"archiveCollection", nullptr},
          {"findCommand", cmd_find(s, look_alike)},
          {"deleteCommand", del},
          {"triggers",
           {{{"name", "t"}, {"command", cmd_insert_one(s, look_alike)}},
            {{"name", "cb"}, {"callback", look_alike}}}}};
}

// The location keys of every command object at `sites`, as "source/database/schema".
std::vector<std::string> routes(const Json& plan, std::initializer_list<Json::json_pointer> at) {
  std::vector<std::string> out;
  for (const auto& p : at) {
    const Json& cmd = plan.at(p);
    // dump() quotes strings and prints null as null, so one text shows both value and type, for
    // example "replica"/"db2"/null.
    out.push_back(cmd["source"].dump() + "/" + cmd["database"].dump() + "/" + cmd["schema"].dump());
  }
  return out;
}

TEST(RouteOverride, RewritesOnlyTheCommandObjectsOfThePlan) {
  Json plan = remove_plan();
  const Json before = plan;
  apply_route_override(plan, parse(R"({"source": "replica", "database": "db2", "schema": null})"),
                       sites::kRemove);
  using P = Json::json_pointer;
  EXPECT_EQ(routes(plan, {P("/findCommand"), P("/deleteCommand"), P("/deleteCommand/preCommand"),
                          P("/triggers/0/command")}),
            std::vector<std::string>(4, R"("replica"/"db2"/null)"));

  // User values holding "kind" and "collection" are left alone.
  EXPECT_EQ(plan["findCommand"]["filter"], before["findCommand"]["filter"]);
  EXPECT_EQ(plan["deleteCommand"]["filter"], before["deleteCommand"]["filter"]);
  EXPECT_EQ(plan["deleteCommand"]["preCommand"]["pipeline"],
            before["deleteCommand"]["preCommand"]["pipeline"]);
  EXPECT_EQ(plan["triggers"][0]["command"]["doc"], before["triggers"][0]["command"]["doc"]);
  // The callback entry has no command key and comes out unchanged as a whole.
  EXPECT_EQ(plan["triggers"][1], before["triggers"][1]);
}

TEST(RouteOverride, OverrideValues) {
  struct Case {
    const char* override_value;
    const char* route;  // of every command afterwards
  };
  for (const Case& c : {
           // A non-object override changes nothing. Source applies only as a non-empty string,
           // while database and schema are copied whatever their type, even an array.
           Case{"{}", R"("default"/null/null)"},
           Case{R"("replica")", R"("default"/null/null)"},
           Case{"5", R"("default"/null/null)"},
           Case{"null", R"("default"/null/null)"},
           Case{R"({"source": "replica"})", R"("replica"/null/null)"},
           Case{R"({"database": null})", R"("default"/null/null)"},
           Case{R"({"database": "d", "schema": ["any"]})", R"("default"/"d"/["any"])"},
           Case{R"({"source": 5, "schema": "s1"})", R"("default"/null/"s1")"},
           Case{R"({"source": ""})", R"("default"/null/null)"},
       }) {
    schema::Schema s = plain();
    Json plan = {{"commands", {cmd_aggregate(s, {}), cmd_aggregate(s, {})}},
                 {"countCommand", cmd_count_documents(s, Json::object())},
                 {"postprocess", {{"ast", {{"kind", "a"}, {"collection", "b"}}}}}};
    const Json postprocess = plan["postprocess"];
    // The postprocess AST holds kind and collection but is not a kQuery site, so it must come out
    // equal.
    apply_route_override(plan, parse(c.override_value), sites::kQuery);
    using P = Json::json_pointer;
    EXPECT_EQ(routes(plan, {P("/commands/0"), P("/commands/1"), P("/countCommand")}),
              std::vector<std::string>(3, c.route))
        << c.override_value;
    EXPECT_EQ(plan["postprocess"], postprocess);
  }
}

TEST(RouteOverride, SitesOfEveryPlanShape) {
  schema::Schema s = plain();
  const Json over = parse(R"({"source": "r"})");

  // Under kCommand the plan itself is the command.
  Json single = cmd_find_one(s, nullptr, parse(R"({"_id": 1})"));
  apply_route_override(single, over, sites::kCommand);
  EXPECT_EQ(single["source"], "r");

  Json probe = {{"needsProbe", cmd_find_one(s, Json::object())}};
  // Under kWrite the probe, the command and the command's preCommand are all sites.
  apply_route_override(probe, over, sites::kWrite);
  EXPECT_EQ(probe["needsProbe"]["source"], "r");

  Json update_many = {{"command", cmd_update_many(s, Json::object(), Json::object())}};
  update_many["command"]["preCommand"] = cmd_aggregate(s, {});
  apply_route_override(update_many, over, sites::kWrite);
  EXPECT_EQ(update_many["command"]["source"], "r");
  EXPECT_EQ(update_many["command"]["preCommand"]["source"], "r");

  // An empty insert-many plan has a null command; returns hold user documents.
  Json empty = {{"command", nullptr},
                {"returns", {{{"kind", "k"}, {"collection", "c"}, {"source", "mine"}}}}};
  const Json untouched = empty;
  // A null command is skipped, and returns, which hold user documents, are not a site.
  apply_route_override(empty, over, sites::kWrite);
  EXPECT_EQ(empty, untouched);

  Json mutation = {{"degraded", Json::array()},
                   {"steps",
                    {{{"command", cmd_insert_one(s, Json::object())}, {"model", "User"}},
                     {{"command", cmd_insert_one(s, Json::object())}, {"model", "User"}}}}};
  // Under kMutation each step's command is a site.
  apply_route_override(mutation, over, sites::kMutation);
  EXPECT_EQ(mutation["steps"][0]["command"]["source"], "r");
  EXPECT_EQ(mutation["steps"][1]["command"]["source"], "r");
}

TEST(RouteOverride, RefusedUnderText2Query) {
  schema::Registry registry;
  Json plan = cmd_find(plain(), Json::object());
  // Under the Standard profile, route_plan applies the override.
  route_plan(registry, plan, parse(R"({"source": "r"})"), sites::kCommand);
  EXPECT_EQ(plan["source"], "r");

  registry.profile = schema::Profile::Text2Query;
  // No override, or a null one, is fine; anything else is refused.
  route_plan(registry, plan, std::nullopt, sites::kCommand);
  route_plan(registry, plan, Json(), sites::kCommand);
  // An empty object still counts as an override and is refused with an ERR_TEXT2QUERY error.
  EXPECT_EQ(error_of([&] { route_plan(registry, plan, Json::object(), sites::kCommand); }),
            "ERR_TEXT2QUERY:text2query 档禁用 route_override（受信参数，禁 AI 侧指定）");
}

}  // namespace
}  // namespace varnel::command
