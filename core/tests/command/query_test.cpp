/*
 * Tests the query planner. plan_query parses a GQL-like text with "@name" parameters and resolves
 * it against a registry and an optional policy context. It yields a QueryPlan whose value form has
 * a mode (find, aggregate or two_phase), a list of commands, a top-level sort and a postprocess
 * record for finalization. plan_query_one and plan_query_with_count build on it, adding a limit of
 * one, or page-derived skip/limit and a countDocuments command. The paging helpers turn loose
 * parameter values into numbers and pages. The sort helpers detect relation sorts and reorder
 * phase-two results by phase-one ids, and apply_route_override retargets the command objects of a
 * finished plan.
 */
#include "command/query.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "command/cmd.h"
#include "markers.h"
#include "pipeline/parse.h"
#include "policy/rbac.h"
#include "support.h"

namespace varnel::command {
namespace {

using schema::Registry;
using testing::error_of;
using testing::parse;

// Every read denial below is expected to produce exactly this text.
const char* const kNoAccess = "ERR_PERMISSION:无访问权限";

// Returns the value form, so tests compare plain JSON; ctx defaults to none, which skips read
// checks.
Json plan(const Registry& r, const char* gql, const char* params = "{}",
          const policy::Context* ctx = nullptr) {
  return plan_query(gql, parse(params), {r, ctx}).to_value();
}

// Only aggregate commands carry a "pipeline"; on a find command this yields null.
const Json& pipeline_of(const Json& p, std::size_t i = 0) {
  return p["commands"][i]["pipeline"];
}

// Users (read by their creator, staff and admins) with posts, posts with
// their author and comments; notes have an asynchronous compute that needs
// the note's likes and its author's name.
Registry store() {
  Registry r;
  const char* defs[] = {
      R"({"name": "User", "collection": "users", "read": ["creator", "staff", "admin"],
          "fields": {"name": "string", "age": "int", "status": "string",
                     "address": {"type": "object", "fields": {"city": "string"}}},
          "relations": {"posts": {"model": "Post", "foreignField": "authorId"}},
          "computes": {"postCount": {"agg": {"$count": "posts"}}}})",
      R"({"name": "Post", "collection": "posts",
          "fields": {"title": "string", "likes": "int", "status": "string", "authorId": "string"},
          "relations": {"author": {"model": "User", "type": "one", "localField": "authorId",
                                   "foreignField": "_id"},
                        "comments": {"model": "Comment", "foreignField": "postId"}}})",
      R"({"name": "Comment", "collection": "comments",
          "fields": {"text": "string", "postId": "string"}})",
      R"({"name": "Note", "collection": "notes",
          "fields": {"title": "string", "likes": "int", "authorId": "string"},
          "relations": {"author": {"model": "User", "type": "one", "localField": "authorId",
                                   "foreignField": "_id"}},
          "computes": {"blurb": {"asyncFn": true, "depends": ["likes", "author { name }"]}}})",
  };
  for (const char* d : defs) r.register_one(parse(d), schema::Gate::Passed);
  return r;
}

// Only userId and role are set; every other field of the context keeps its default.
policy::Context user_ctx(const char* id, const char* role) {
  policy::Context c;
  c.userId = id;
  c.role = role;
  return c;
}

TEST(PlanQuery, FindModeForASingleMatch) {
  Registry r = store();
  // A condition alone, with no relations, sort, paging or pipeline, plans as a single find
  // command.
  Json p = plan(r, "User(condition: @c) { name }", R"({"c": {"age": 1}})");
  EXPECT_EQ(p["mode"], "find");
  EXPECT_EQ(p["collection"], "users");
  EXPECT_EQ(p["commands"].size(), 1u);
  const Json& cmd = p["commands"][0];
  EXPECT_EQ(cmd["kind"], "find");
  EXPECT_EQ(cmd["filter"], parse(R"({"age": 1})"));
  // The projection carries _id alongside the selected field.
  EXPECT_EQ(cmd["projection"], parse(R"({"_id": 1, "name": 1})"));
  // postprocess keeps the "@c" reference rather than its value, and inject is null because User
  // has no compute dependencies to add.
  EXPECT_EQ(p["postprocess"], parse(R"({"ast": {"fields": ["name"], "model": "User",
      "params": {"condition": "@c"}, "relations": {}}, "inject": null})"));
  EXPECT_TRUE(p["sort"].is_null());
  // Exactly the five keys, ascending.
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"collection", "commands", "mode", "postprocess", "sort"}));
}

TEST(PlanQuery, AggregateModes) {
  Registry r = store();
  // Each case must plan a single aggregate command; a null pipeline means only the mode is
  // checked. A bare model with no field list plans an empty pipeline rather than a find. Stages
  // follow the order match, sort, project.
  struct Case {
    const char* gql;
    const char* params;
    const char* pipeline;
  } cases[] = {
      {"User", "{}", "[]"},
      {"User { name }", "{}", R"([{"$project": {"_id": 1, "name": 1}}])"},
      {"User(condition: @c, sort: @s) { name }", R"({"c": {"age": 1}, "s": {"age": -1}})",
       R"([{"$match": {"age": 1}}, {"$sort": {"age": -1}}, {"$project": {"_id": 1, "name": 1}}])"},
      // A relation-predicate lookup is no reason for two phases.
      {"User(condition: @c, limit: @l) { name }",
       R"({"c": {"posts": {"$count": {"$gt": 1}}}, "l": 5})", nullptr},
      // Sorting by a related field needs the lookups before the paging.
      {"User(sort: @s, limit: @l) { name posts { title } }", R"({"s": {"posts.title": 1}, "l": 5})",
       nullptr},
      // Not paged.
      {"User(sort: @s) { name posts { title } }", R"({"s": {"age": 1}})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gql);
    // None of these cases is paged with relations, so the plan keeps one command and no top-level
    // sort.
    Json p = plan(r, c.gql, c.params);
    EXPECT_EQ(p["mode"], "aggregate");
    EXPECT_EQ(p["commands"].size(), 1u);
    EXPECT_EQ(p["commands"][0]["kind"], "aggregate");
    EXPECT_TRUE(p["sort"].is_null());
    if (c.pipeline != nullptr) {
      EXPECT_EQ(pipeline_of(p), parse(c.pipeline));
    }
  }
}

TEST(PlanQuery, TwoPhaseForPagedLookups) {
  Registry r = store();
  // Paging plus a relation lookup splits the work. Phase 1 filters, sorts and limits, projecting
  // ids only. Phase 2 fetches those ids with the lookups.
  Json p = plan(r, "User(condition: @c, sort: @s, limit: @l) { name posts { title } }",
                R"({"c": {"age": 1}, "s": {"age": -1}, "l": 2})");
  EXPECT_EQ(p["mode"], "two_phase");
  EXPECT_EQ(pipeline_of(p, 0), parse(R"([{"$match": {"age": 1}}, {"$sort": {"age": -1}},
      {"$limit": 2}, {"$project": {"_id": 1}}])"));
  const Json& phase2 = pipeline_of(p, 1);
  // kPhase1Ids is a marker placed where the phase-1 ids are put later; phase 2 has just this
  // match, the lookup and the projection.
  EXPECT_EQ(phase2[0], (Json{{"$match", {{"_id", {{"$in", markers::kPhase1Ids}}}}}}));
  EXPECT_EQ(phase2[1]["$lookup"]["as"], "posts");
  EXPECT_EQ(phase2.back(), parse(R"({"$project": {"_id": 1, "name": 1, "posts": 1}})"));
  EXPECT_EQ(phase2.size(), 3u);
  // The $sort stage is repeated at the top of the plan, while phase 2 itself holds no sort stage.
  EXPECT_EQ(p["sort"], parse(R"({"$sort": {"age": -1}})"));
  EXPECT_FALSE(p["postprocess"].is_null());
}

// An aggregate compute's lookup stands after the paging stages; phase 1
// must still sort and page once, or every page after the first is empty.
TEST(PlanQuery, TwoPhasePagesOnceWhenTheFirstLookupIsAnAggregateCompute) {
  Registry r = store();
  Json p = plan(r, "User(sort: @s, skip: @k, limit: @l) { name postCount }",
                R"({"s": {"age": 1}, "k": 20, "l": 10})");
  ASSERT_EQ(p["mode"], "two_phase");
  EXPECT_EQ(pipeline_of(p, 0), parse(R"([{"$sort": {"age": 1}}, {"$skip": 20}, {"$limit": 10},
      {"$project": {"_id": 1}}])"));
  const Json& phase2 = pipeline_of(p, 1);
  // An aggregate compute's lookup is stored under its name with a leading underscore, not under
  // the compute's own name.
  EXPECT_EQ(phase2[1]["$lookup"]["as"], "_postCount");
  // Any sort or paging stage in phase 2 would page the 10 ids a second time, which is why none may
  // appear.
  for (const Json& stage : phase2) {
    EXPECT_FALSE(stage.contains("$skip") || stage.contains("$limit") || stage.contains("$sort"));
  }
  // With a relation too, the relation's lookup comes first, before paging.
  p = plan(r, "User(skip: @k, limit: @l) { name postCount posts { title } }",
           R"({"k": 20, "l": 10})");
  // With no sort given, phase 1 is just skip, limit and the id projection.
  EXPECT_EQ(pipeline_of(p, 0),
            parse(R"([{"$skip": 20}, {"$limit": 10}, {"$project": {"_id": 1}}])"));
  EXPECT_EQ(pipeline_of(p, 1)[1]["$lookup"]["as"], "posts");
}

TEST(PlanQuery, GroupedAndCallerPipelinesHaveNoPostprocess) {
  Registry r = store();
  // A grouped query outputs group keys and aggregates rather than model documents, so it has no
  // postprocess.
  Json grouped = plan(r, "Post(group: @g, limit: @l) { status n }",
                      R"({"g": {"by": ["status"], "agg": {"n": {"$count": "*"}}}, "l": 3})");
  EXPECT_EQ(grouped["mode"], "aggregate");
  EXPECT_TRUE(grouped["postprocess"].is_null());

  Json own = plan(r, "User(pipeline: @p, limit: @l) { name }",
                  R"({"p": [{"$match": {"age": 3}}], "l": 4})");
  EXPECT_EQ(own["mode"], "aggregate");
  // The caller's stages come first, then the limit, then the projection.
  EXPECT_EQ(pipeline_of(own), parse(R"([{"$match": {"age": 3}}, {"$limit": 4},
      {"$project": {"_id": 1, "name": 1}}])"));
  EXPECT_TRUE(own["postprocess"].is_null());
  // A single "$match" of the caller's own pipeline stays an aggregate.
  EXPECT_EQ(plan(r, "User(pipeline: @p)", R"({"p": [{"$match": {}}]})")["mode"], "aggregate");
  // Write stages are refused in the caller's pipeline.
  EXPECT_NE(error_of([&] { plan(r, "User(pipeline: @p)", R"({"p": [{"$out": "x"}]})"); }), "");
}

TEST(PlanQuery, PostprocessCarriesInjectedDependencies) {
  Registry r = store();
  // blurb is not selected, yet its dependencies are still injected. likes joins the ast fields,
  // and "author { name }" becomes an ast relation fetched whole.
  Json p = plan(r, "Note { title }");
  EXPECT_EQ(p["postprocess"]["inject"],
            parse(R"({"inject": {"fields": ["likes"], "relations": {"author": "__all__"}}})"));
  EXPECT_EQ(p["postprocess"]["ast"]["relations"]["author"]["fields"], parse(R"(["name"])"));
  EXPECT_EQ(p["postprocess"]["ast"]["fields"], parse(R"(["title", "likes"])"));
  // Object fields are flattened in the post-processing tree.
  Json u = plan(r, "User { address { city } }");
  // address is an object field, not a relation, so it becomes the dotted path "address.city" and
  // the relations stay empty.
  EXPECT_EQ(u["postprocess"]["ast"]["fields"], parse(R"(["address.city"])"));
  EXPECT_EQ(u["postprocess"]["ast"]["relations"], Json::object());
}

TEST(PlanQuery, OwnerConditionMarkers) {
  Registry r = store();
  policy::Context owner = user_ctx("u1", "guest");
  // Users are readable by their creator: the owner condition is added.
  Json params = Json::object();
  // The mutating variant writes the owner condition into params under kOwnerRef without its first
  // character, the form that params keys take. It then points the condition argument at kOwnerRef.
  QueryPlan p = plan_query_ast_mut(pipeline::parse_gql("User { name }"), params, {r, &owner});
  const std::string owner_entry(markers::kOwnerRef.substr(1));
  EXPECT_EQ(params, (Json{{owner_entry, {{"createdBy", "u1"}}}}));
  // The added condition keeps the plan in find mode, with the owner match as its filter.
  EXPECT_EQ(p.mode, PlanMode::Find);
  EXPECT_EQ(p.commands[0]["filter"], parse(R"({"createdBy": "u1"})"));
  EXPECT_EQ(std::move(p).to_value()["postprocess"]["ast"]["params"]["condition"],
            markers::kOwnerRef);

  // A given condition is merged in place.
  params = parse(R"({"c": {"age": 3}})");
  plan_query_ast_mut(pipeline::parse_gql("User(condition: @c) { name }"), params, {r, &owner});
  // The given condition comes first in the "$and", the owner condition second.
  EXPECT_EQ(params, parse(R"({"c": {"$and": [{"age": 3}, {"createdBy": "u1"}]}})"));

  // Staff read every row: nothing is added, an empty condition is dropped.
  policy::Context staff = user_ctx("u2", "staff");
  params = parse(R"({"c": {}})");
  plan_query_ast_mut(pipeline::parse_gql("User(condition: @c) { name }"), params, {r, &staff});
  EXPECT_EQ(params, Json::object());

  // A row condition of the role policy joins the owner condition.
  policy::settings_for_change(r).rbac =
      std::make_shared<policy::RbacPolicy>(policy::RbacPolicy::from_json(parse(
          R"({"grants": [{"role": "guest", "model": "User", "actions": ["read"],
                      "condition": {"status": "open"}}]})")));
  params = Json::object();
  plan_query_ast_mut(pipeline::parse_gql("User { name }"), params, {r, &owner});
  // The owner condition comes first, the grant's row condition second.
  EXPECT_EQ(params[owner_entry], parse(R"({"$and": [{"createdBy": "u1"}, {"status": "open"}]})"));

  // A condition that is not an object cannot be merged with the
  // restrictions; it is refused instead of dropped.
  params = parse(R"({"c": "age"})");
  EXPECT_EQ(error_of([&] {
              plan_query_ast_mut(pipeline::parse_gql("User(condition: @c)"), params, {r, &owner});
            }),
            "查询条件 condition 必须是对象，实际 \"age\"");
}

TEST(PlanQuery, GatesAndReadChecksInOrder) {
  Registry r = store();
  policy::Context guest = user_ctx("u1", "guest");
  policy::Context staff = user_ctx("u2", "staff");
  // The parse error is raised before any model lookup; only its prefix is compared.
  EXPECT_EQ(error_of([&] { plan(r, "User {"); }).substr(0, 14), "ERR_GQL_PARSE:");
  EXPECT_EQ(error_of([&] { plan(r, "Nope { a }"); }), "Schema 未注册: Nope");

  // Under the Text2Query profile, a call without a context is refused before "Nope" is looked up.
  r.profile = schema::Profile::Text2Query;
  EXPECT_EQ(error_of([&] { plan(r, "Nope { a }"); }),
            "ERR_TEXT2QUERY:text2query 档必须携带用户上下文");
  r.require_context = true;
  // With both settings on, the require_context message wins, so that check comes before the
  // profile check.
  EXPECT_EQ(error_of([&] { plan(r, "Nope { a }"); }), kNoContextMessage);
  // Both settings are reset so that the read checks below run under the standard profile.
  r.require_context = false;
  r.profile = schema::Profile::Standard;

  // Posts are readable by everyone, but not their body field's relation
  // readers; comments become staff-only.
  auto& catalog = r.catalog_for_change();
  catalog.entries.at("Comment").schema.read = std::vector<std::string>{"staff"};
  EXPECT_EQ(error_of([&] { plan(r, "Post { title comments { text } }", "{}", &guest); }),
            kNoAccess);
  // An empty message means planning succeeded: staff may read Comment.
  EXPECT_EQ(error_of([&] { plan(r, "Post { title comments { text } }", "{}", &staff); }), "");
  // Nested relations are checked too.
  EXPECT_EQ(error_of([&] { plan(r, "User { posts { comments { text } } }", "{}", &guest); }),
            kNoAccess);
  // A read list on the relation itself overrides the model's: staff may read Comment but not
  // through Post.comments.
  catalog.entries.at("Post").schema.relations.at("comments").read =
      std::vector<std::string>{"admin"};
  EXPECT_EQ(error_of([&] { plan(r, "Post { comments { text } }", "{}", &staff); }), kNoAccess);
  // Without a context nothing is checked.
  EXPECT_EQ(error_of([&] { plan(r, "Post { comments { text } }"); }), "");
  // The root model.
  catalog.entries.at("Post").schema.read = std::vector<std::string>{"admin"};
  EXPECT_EQ(error_of([&] { plan(r, "Post { title }", "{}", &staff); }), kNoAccess);
  // A governed caller without a read grant.
  policy::settings_for_change(r).rbac =
      std::make_shared<policy::RbacPolicy>(policy::RbacPolicy::from_json(
          parse(R"({"mode": "enforce", "roles": {"staff": 1}, "grants": []})")));
  // In enforce mode with no grants, staff is refused even though the User read list names staff.
  EXPECT_EQ(error_of([&] { plan(r, "User { name }", "{}", &staff); }).substr(0, 15),
            "ERR_PERMISSION:");
}

TEST(PlanQueryOne, LimitsToOneUnlessTheQueryLimits) {
  Registry r = store();
  // With no limit argument, a "$limit" of 1 goes before the projection, and the ast records
  // kOneLimitRef as its limit.
  Json p = plan_query_one("User { name }", Json::object(), {r, nullptr}).to_value();
  EXPECT_EQ(pipeline_of(p), parse(R"([{"$limit": 1}, {"$project": {"_id": 1, "name": 1}}])"));
  EXPECT_EQ(p["postprocess"]["ast"]["params"]["limit"], markers::kOneLimitRef);
  // A limit argument, even one whose parameter is absent, stops the extra limit stage.
  p = plan_query_one("User(limit: @l) { name }", Json::object(), {r, nullptr}).to_value();
  EXPECT_EQ(pipeline_of(p), parse(R"([{"$project": {"_id": 1, "name": 1}}])"));
  // With a caller pipeline, no limit stage is added: the empty pipeline stays empty.
  p = plan_query_one("User(pipeline: @p)", parse(R"({"p": []})"), {r, nullptr}).to_value();
  EXPECT_EQ(pipeline_of(p), Json::array());
}

TEST(Paging, ToNumber) {
  // Non-numeric JSON gives 0, booleans give 1 or 0, and JSON numbers are truncated toward zero
  // (-2.7 gives -2). Strings are trimmed and read as decimals without truncation ("1.5" stays
  // 1.5). A sign alone, trailing text, hex, "nan" or "+-1" gives 0. An integer string past the
  // int64 range, such as twenty nines, gives 0, while "1e400" overflows to infinity and "1e-400"
  // underflows to 0.
  struct Case {
    const char* value;
    double expected;
  } cases[] = {
      {"null", 0},
      {"[1]", 0},
      {"{}", 0},
      {"true", 1},
      {"false", 0},
      {"3", 3},
      {"-2.7", -2},
      {"1.7", 1},
      {"\" 12 \"", 12},
      {"\"+4\"", 4},
      {"\"-4\"", -4},
      {"\"\"", 0},
      {"\"+\"", 0},
      {"\"-\"", 0},
      {"\"1.5\"", 1.5},
      {"\"2e2\"", 200},
      {"\"x1\"", 0},
      {"\"12abc\"", 0},
      {"\"nan\"", 0},
      {"\"99999999999999999999\"", 0},
      {"\"+-1\"", 0},
      {"18446744073709551615", 18446744073709551615.0},
      // Any white space is trimmed, no-break and ideographic spaces too.
      {"\"\\t 7\\n\"", 7},
      {"\"\u00a012\u3000\"", 12},
      {"\"+1.5\"", 1.5},
      {"\"-9223372036854775808\"", -9223372036854775808.0},
      // Decimal numbers beyond the range of a double.
      {"\"1e400\"", std::numeric_limits<double>::infinity()},
      {"\"-1e400\"", -std::numeric_limits<double>::infinity()},
      {"\"1e-400\"", 0},
      {"\"0x10\"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Json v = parse(c.value);
    EXPECT_EQ(to_number(&v), c.expected);
  }
  // A missing value and a NaN both count as 0.
  EXPECT_EQ(to_number(nullptr), 0);
  Json nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(to_number(&nan), 0);
}

TEST(Paging, ResolvePage) {
  // Without skip/limit, page and pageSize are read directly: pageSize defaults to 50 and is capped
  // at 5000, a negative page becomes 0, a negative pageSize stays, and page 1.7 becomes 1. With
  // both arguments, page is floor(skip / limit): 45 / 20 gives 2, and -45 / 20 gives -3. A zero
  // limit gives page 0 and pageSize 0. A skip alone falls back to the defaults. A null limit
  // counts as absent, but "x" counts as 0.
  struct Case {
    const char* gql;
    const char* params;
    const char* page;
  } cases[] = {
      {"User", R"({"page": 2, "pageSize": 20})", R"({"page": 2, "pageSize": 20})"},
      {"User", R"({"page": "3"})", R"({"page": 3, "pageSize": 50})"},
      {"User", R"({"page": -1})", R"({"page": 0, "pageSize": 50})"},
      {"User", R"({"page": 1.7})", R"({"page": 1, "pageSize": 50})"},
      {"User", R"({"page": null, "pageSize": null})", R"({"page": 0, "pageSize": 50})"},
      {"User", R"({"pageSize": 10000})", R"({"page": 0, "pageSize": 5000})"},
      {"User", R"({"pageSize": -3})", R"({"page": 0, "pageSize": -3})"},
      {"User(skip: @s, limit: @l)", R"({"s": 45, "l": 20})", R"({"page": 2, "pageSize": 20})"},
      {"User(skip: @s, limit: @l)", R"({"s": 45, "l": 0})", R"({"page": 0, "pageSize": 0})"},
      {"User(skip: @s)", R"({"s": 45})", R"({"page": 0, "pageSize": 50})"},
      {"User(limit: @l)", R"({"l": null})", R"({"page": 0, "pageSize": 50})"},
      {"User(skip: @s, limit: @l)", R"({"s": -45, "l": 20})", R"({"page": -3, "pageSize": 20})"},
      {"User(skip: @s, limit: @l)", R"({"s": 5, "l": "x"})", R"({"page": 0, "pageSize": 0})"},
      {"User", "{}", R"({"page": 0, "pageSize": 50})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.gql) + " " + c.params);
    EXPECT_EQ(resolve_page(pipeline::parse_gql(c.gql), parse(c.params)).to_value(), parse(c.page));
  }
}

TEST(Paging, NumberValue) {
  // A non-finite pageSize is written as 0.
  EXPECT_EQ((Page{2.5, 10}).to_value().dump(), R"({"page":2.5,"pageSize":10})");
  EXPECT_EQ((Page{0, std::numeric_limits<double>::infinity()}).to_value().dump(),
            R"({"page":0,"pageSize":0})");
  // 2^53 still prints as an integer, but 2^54 prints as a double in exponent form; NaN becomes 0.
  EXPECT_EQ(number_value(9007199254740992.0).dump(), "9007199254740992");
  EXPECT_EQ(number_value(18014398509481984.0).dump(), "1.8014398509481984e+16");
  EXPECT_EQ(number_value(std::nan("")).dump(), "0");
  EXPECT_EQ(number_value(-3).dump(), "-3");
}

TEST(PlanQueryWithCount, MarkersCountAndPaging) {
  Registry r = store();
  Json p =
      plan_query_with_count("User { name }", parse(R"({"page": 1, "pageSize": 20})"), {r, nullptr})
          .to_value();
  // page 1 of size 20 gives skip 20 and limit 20; the ast's skip and limit refer to the page
  // markers instead of numbers.
  EXPECT_EQ(pipeline_of(p), parse(R"([{"$skip": 20}, {"$limit": 20},
      {"$project": {"_id": 1, "name": 1}}])"));
  EXPECT_EQ(p["postprocess"]["ast"]["params"],
            (Json{{"limit", markers::kPageLimitRef}, {"skip", markers::kPageSkipRef}}));
  EXPECT_EQ(p["countCommand"]["kind"], "countDocuments");
  // Without a condition, the count covers the whole collection.
  EXPECT_EQ(p["countCommand"]["filter"], Json::object());
  EXPECT_EQ(p["page"], 1);
  EXPECT_EQ(p["pageSize"], 20);
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"collection", "commands", "countCommand", "mode",
                                            "page", "pageSize", "postprocess", "sort"}));

  // Given arguments: the skip is rounded down to whole pages, the limit capped.
  p = plan_query_with_count("User(condition: @c, skip: @s, limit: @l) { name }",
                            parse(R"({"c": {"age": 2}, "s": 45, "l": 20000})"), {r, nullptr})
          .to_value();
  // Capping gives pageSize 5000; floor(45 / 5000) is page 0, so skip is 0.
  EXPECT_EQ(pipeline_of(p), parse(R"([{"$match": {"age": 2}}, {"$skip": 0}, {"$limit": 5000},
      {"$project": {"_id": 1, "name": 1}}])"));
  EXPECT_EQ(p["countCommand"]["filter"], parse(R"({"age": 2})"));

  // The count carries the owner condition too.
  policy::Context owner = user_ctx("u1", "guest");
  p = plan_query_with_count("User(condition: @c) { name }", parse(R"({"c": {"age": 2}})"),
                            {r, &owner})
          .to_value();
  EXPECT_EQ(p["countCommand"]["filter"], parse(R"({"$and": [{"age": 2}, {"createdBy": "u1"}]})"));
  // The items filter and the count filter are the same, so total and items agree.
  EXPECT_EQ(p["commands"][0]["filter"], p["countCommand"]["filter"]);

  // Relation predicates are refused, because the count could not apply the same lookup.
  EXPECT_EQ(error_of([&] {
              plan_query_with_count("User(condition: @c) { name }",
                                    parse(R"({"c": {"posts": {"$count": {"$gt": 1}}}})"),
                                    {r, nullptr});
            }),
            "query_with_count 暂不支持关系聚合谓词条件（§9.6）：total 无法与 items "
            "保持一致，请改用 query 并在调用方自行统计");
  EXPECT_EQ(error_of([&] {
              plan_query_with_count("Nope", Json::object(), {r, nullptr});
            }),
            "Schema 未注册: Nope");
}

TEST(SortOrder, SortsByRelation) {
  // Only a {"$sort": {...}} object with a dotted key counts; a bare sort spec, a non-object
  // "$sort", an array or null does not.
  struct Case {
    const char* sort;
    bool expected;
  } cases[] = {
      {R"({"$sort": {"profile.age": 1}})", true},
      {R"({"$sort": {"age": 1}})", false},
      {R"({"age.x": 1})", false},
      {R"({"$sort": "a.b"})", false},
      {"[1]", false},
  };
  for (const auto& c : cases) {
    Json sort = parse(c.sort);
    EXPECT_EQ(sorts_by_relation(&sort), c.expected) << c.sort;
  }
  EXPECT_FALSE(sorts_by_relation(nullptr));
}

TEST(SortOrder, RestoreSortOrder) {
  Json sort = parse(R"({"$sort": {"age": 1}})");
  // Reorders the parsed items by the id list under the given sort and returns them as one Json for
  // comparison.
  auto restored = [&](const char* docs, const char* ids, const Json* s) {
    Json::array_t items = parse(docs);
    restore_sort_order(items, parse(ids), s);
    return Json(items);
  };
  // Items follow the id order; "c", not among the ids, goes to the end.
  EXPECT_EQ(restored(R"([{"_id": "b"}, {"_id": "a"}, {"_id": "c"}])", R"(["a", "b"])", &sort),
            parse(R"([{"_id": "a"}, {"_id": "b"}, {"_id": "c"}])"));
  // Ids of any kind; documents not among them keep their order at the end.
  EXPECT_EQ(restored(R"([{"x": 1}, {"_id": {"$oid": "o2"}}, 7, {"_id": 1}, {"_id": "z"}])",
                     R"([1, "o2", 1, null])", &sort),
            parse(R"([{"_id": 1}, {"_id": {"$oid": "o2"}}, {"x": 1}, 7, {"_id": "z"}])"));
  // Without a sort, the order is left alone.
  EXPECT_EQ(restored(R"([{"_id": "b"}, {"_id": "a"}])", R"(["a", "b"])", nullptr),
            parse(R"([{"_id": "b"}, {"_id": "a"}])"));
  // With the single id "a", the order is left as it was.
  EXPECT_EQ(restored(R"([{"_id": "b"}, {"_id": "a"}])", R"(["a"])", &sort),
            parse(R"([{"_id": "b"}, {"_id": "a"}])"));
}

// Route overrides rewrite the plan's command objects only, never a
// condition that happens to look like one.
TEST(RouteOverride, QueryPlanKeepsLookalikeConditions) {
  // The condition looks exactly like a command object, which tests that the override is applied by
  // position in the plan rather than by shape.
  Registry r = store();
  const char* lookalike = R"({"kind": "find", "collection": "users", "source": "mine"})";
  Json p = plan_query_with_count("User(condition: @c, limit: @l) { name posts { title } }",
                                 Json::parse(std::string(R"({"l": 2, "c": )") + lookalike + "}"),
                                 {r, nullptr})
               .to_value();
  ASSERT_EQ(p["mode"], "two_phase");
  apply_route_override(p, parse(R"({"source": "replica", "database": "d1"})"), sites::kQuery);
  // Phase 1, phase 2 and the count command all take the new source and database; schema stays
  // null.
  for (const Json* cmd : {&p["commands"][0], &p["commands"][1], &p["countCommand"]}) {
    EXPECT_EQ((*cmd)["source"], "replica");
    EXPECT_EQ((*cmd)["database"], "d1");
    EXPECT_TRUE((*cmd)["schema"].is_null());
  }
  // The lookalike condition inside the phase-1 match and the count filter is left untouched.
  EXPECT_EQ(pipeline_of(p, 0)[0]["$match"], parse(lookalike));
  EXPECT_EQ(p["countCommand"]["filter"], parse(lookalike));

  Json find = plan(r, "User(condition: @c)", (std::string(R"({"c": )") + lookalike + "}").c_str());
  // In find mode, the single command is overridden while its filter keeps the lookalike as given.
  apply_route_override(find, parse(R"({"source": "replica"})"), sites::kQuery);
  EXPECT_EQ(find["commands"][0]["source"], "replica");
  EXPECT_EQ(find["commands"][0]["filter"], parse(lookalike));
}

}  // namespace
}  // namespace varnel::command
