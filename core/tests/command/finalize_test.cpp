/*
 * Tests prepare_query and strip_query, the two steps wrapped around a fetched result.
 * prepare_query reads a postprocess record that holds a serialized "ast" and an optional "inject"
 * record. It runs each synchronous compute on every document through the function table, drops
 * keys the policy context may not read, and returns the asynchronous computes the host must run.
 * strip_query later removes the fields and relations listed under "inject". The Fixture gives each
 * test its own Book/Author registry and a function table where "upper" is registered.
 */
#include "command/finalize.h"

#include <gtest/gtest.h>

#include "computes/fake_fns.h"
#include "computes/inject.h"
#include "pipeline/parse.h"
#include "support.h"

namespace varnel::command {
namespace {

using schema::Registry;
using testing::error_of;
using testing::FakeFns;
using testing::parse;

// Book has a sync compute, two async computes (one readable by "boss"
// only) and an async compute that needs its whole author.
Registry store() {
  Registry r;
  r.register_one(parse(R"({"name": "Book", "timestamps": false,
      "fields": {"title": "string", "price": "int"},
      "relations": {"author": {"model": "Author", "type": "one"}},
      "computes": {
        "upper": {"type": "string", "fn": true, "depends": ["title"]},
        "rank": {"type": "int", "asyncFn": true, "fnRef": "rankFn", "read": ["boss"]},
        "blurb": {"type": "string", "asyncFn": true, "depends": ["author", "price"]}}})"),
                 schema::Gate::Passed);
  r.register_one(parse(R"({"name": "Author", "timestamps": false,
      "fields": {"name": "string", "createdBy": "string",
                 "secret": {"type": "string", "read": ["boss"]},
                 "memo": {"type": "string", "read": ["creator"]}}})"),
                 schema::Gate::Passed);
  return r;
}

// The tests dereference the returned optional without checking, so every text passed here must
// yield a context.
std::optional<policy::Context> ctx(const char* text) {
  return policy::context_from_value(parse(text));
}

// "upper" appends "!" to the title; a document without a title gets the empty default, so its
// value is "!".
struct Fixture {
  Registry registry = store();
  FakeFns fns;
  Fixture() {
    fns.set("upper", [](const Json& d) { return Json(d.value("title", "") + "!"); });
  }
  std::vector<std::string> prepare(const Json& postprocess, Json::array_t& items,
                                   const policy::Context* c = nullptr) {
    return prepare_query(postprocess, items, registry, &fns, c);
  }
};

TEST(PrepareQuery, ProcessesEveryDocumentAndNamesAsyncComputes) {
  Fixture f;
  Json postprocess = {{"ast", pipeline::parse_gql("Book { title upper }").to_value()},
                      {"inject", nullptr}};
  Json::array_t items = parse(R"([{"_id": 1, "title": "a", "price": 3}, null, {"_id": 2}])");
  // Only title and upper are asked for, yet both asynchronous computes are named; rank is reported
  // under its fnRef, "rankFn". The second document has no title, and null items are passed over.
  EXPECT_EQ(f.prepare(postprocess, items), (std::vector<std::string>{"blurb", "rankFn"}));
  // price is removed from the first document because the query did not select it.
  EXPECT_EQ(Json(items), parse(R"([{"_id": 1, "title": "a", "upper": "a!"}, null,
                                   {"_id": 2, "upper": "!"}])"));

  auto user = ctx(R"({"roles": ["user"]})");
  Json::array_t none;
  // With an empty item list, the names depend on the query and the context alone; a "user" role
  // loses rankFn because rank is readable by "boss" only.
  EXPECT_EQ(f.prepare(postprocess, none, &*user), (std::vector<std::string>{"blurb"}));
  auto boss = ctx(R"({"roles": ["boss"]})");
  EXPECT_EQ(f.prepare(postprocess, none, &*boss), (std::vector<std::string>{"blurb", "rankFn"}));
}

TEST(PrepareQuery, NullRecordAndErrors) {
  Fixture f;
  Json::array_t items = parse(R"([{"_id": 1, "x": 1}])");
  // A null postprocess leaves the items untouched and names no computes.
  EXPECT_TRUE(f.prepare(Json(), items).empty());
  EXPECT_EQ(Json(items), parse(R"([{"_id": 1, "x": 1}])"));

  struct Case {
    const char* postprocess;
    const char* error;
  };
  // An array postprocess fails with the same message as an object without "ast".
  for (const Case& c : {Case{"{}", "postprocess 缺少 ast"}, Case{"[1]", "postprocess 缺少 ast"},
                        Case{R"({"ast": 1})", "Ast 必须是对象"},
                        Case{R"({"ast": {"model": "Nope"}})", "Schema 未注册: Nope"}}) {
    EXPECT_EQ(error_of([&] { f.prepare(parse(c.postprocess), items); }), c.error) << c.postprocess;
  }

  // Once "upper" fails, the function's own message reaches the caller unchanged.
  f.fns.fail_with("upper", "ValueError: bad");
  Json::array_t docs = parse(R"([{"_id": 1, "x": 1}, {"_id": 2}])");
  EXPECT_EQ(error_of([&] { f.prepare(parse(R"({"ast": {"model": "Book"}})"), docs); }),
            "ValueError: bad");
}

TEST(PrepareQuery, WholeRelationDependencyKeepsTheRelatedDocuments) {
  Fixture f;
  // What planning makes of "Book { title blurb }".
  pipeline::Ast ast = pipeline::parse_gql("Book { title blurb }");
  computes::InjectInfo inject =
      computes::merge_depends_into_ast(ast.relations, f.registry.get("Book"));
  inject.fields = computes::collect_field_deps(ast.fields, f.registry.get("Book"));
  Json postprocess = {{"ast", ast.to_value()}, {"inject", inject.to_value()}};
  // The doubled "inject" key is how InjectInfo serializes itself; "__all__" marks the whole author
  // relation that blurb depends on.
  ASSERT_EQ(postprocess["inject"],
            parse(R"({"inject": {"fields": ["price"], "relations": {"author": "__all__"}}})"));

  // Each author is judged on its own: the memo only by its creator; keys
  // the model does not declare stay.
  const char* fetched = R"([{"_id": 1, "title": "t", "price": 3, "extra": 0,
      "author": {"_id": 9, "name": "n", "secret": "s", "memo": "m", "createdBy": "u1", "x": 1}},
      {"_id": 2, "author": {"_id": 8, "memo": "m2", "createdBy": "u2"}}])";
  Json::array_t items = parse(fetched);
  auto user = ctx(R"({"userId": "u1", "roles": ["user"]})");
  // Here price survives because it is injected, while "extra" is dropped. On the first author,
  // secret goes (boss only) and memo stays because createdBy matches userId u1. On the second
  // author, memo goes.
  f.prepare(postprocess, items, &*user);
  EXPECT_EQ(Json(items), parse(R"([{"_id": 1, "title": "t", "price": 3,
      "author": {"_id": 9, "name": "n", "memo": "m", "createdBy": "u1", "x": 1}},
      {"_id": 2, "author": {"_id": 8, "createdBy": "u2"}}])"));

  // The Host computes blurb from the author, then strips what was injected.
  items[0]["blurb"] = "by n";
  // strip_query removes the injected price and author and keeps the selected title and the blurb
  // the host set.
  strip_query(postprocess, items);
  EXPECT_EQ(Json(items[0]), parse(R"({"_id": 1, "title": "t", "blurb": "by n"})"));

  Json::array_t internal = parse(fetched);
  auto system = ctx(R"({"internal": true})");
  // An internal context skips read filtering, so secret and memo survive.
  f.prepare(postprocess, internal, &*system);
  EXPECT_EQ(internal[0]["author"],
            parse(R"({"_id": 9, "name": "n", "secret": "s", "memo": "m", "createdBy": "u1",
                      "x": 1})"));
  Json::array_t unchecked = parse(fetched);
  // With no context at all, nothing is filtered either.
  f.prepare(postprocess, unchecked);
  EXPECT_EQ(unchecked[1]["author"], parse(R"({"_id": 8, "memo": "m2", "createdBy": "u2"})"));
}

TEST(StripQuery, OnlyWithAnInjectRecord) {
  Json::array_t items = parse(R"([{"_id": 1, "price": 3}])");
  // Each of these lacks a usable inject record, so strip_query must leave the items as they are.
  for (const char* postprocess : {"null", "{}", R"({"inject": null})", R"({"ast": {}})"}) {
    strip_query(parse(postprocess), items);
    EXPECT_EQ(Json(items), parse(R"([{"_id": 1, "price": 3}])")) << postprocess;
  }
  strip_query(parse(R"({"inject": {"fields": ["price"]}})"), items);
  EXPECT_EQ(Json(items), parse(R"([{"_id": 1}])"));
}

}  // namespace
}  // namespace varnel::command
