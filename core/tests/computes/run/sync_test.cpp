/*
 * Drives process_node with parsed queries and JSON documents against a registry of three models.
 * The cases cover default filling, trimming to the selection, sync compute calls, descent into
 * relations and permission trimming. Processing holds a registry and FakeFns, parses the query and
 * an optional context, and returns the processed value. check runs a list of cases and reports the
 * query, document and context of any mismatch.
 */
#include "computes/run/sync.h"

#include <gtest/gtest.h>

#include "computes/fake_fns.h"
#include "pipeline/parse.h"
#include "policy/rbac.h"
#include "support.h"

namespace varnel::computes {
namespace {

using schema::Registry;
using testing::error_of;
using testing::FakeFns;
using testing::parse;

// User has defaults, an object field with a nested description, fields and
// a relation readable by "boss" only, a creator-read field, two sync
// computes; Post and Profile are its related models.
Registry store() {
  Registry r;
  // ghost targets a model that is never registered, which shows that related-model lookup fails.
  r.register_one(parse(R"({"name": "User", "timestamps": false,
      "fields": {
        "name": {"type": "string", "default": "x"},
        "status": {"type": "string", "default": "new"},
        "first": "string", "last": "string", "createdBy": "string",
        "address": {"type": "object", "fields": {
            "city": "string", "geo": {"type": "object", "fields": {"lat": "double"}}}},
        "bank": {"type": "object", "fields": {"iban": "string"}, "read": ["boss"]},
        "salary": {"type": "int", "read": ["boss"]},
        "note": {"type": "string", "read": ["creator"]}},
      "relations": {
        "posts": {"model": "Post", "foreignField": "author"},
        "profile": {"model": "Profile", "type": "one", "foreignField": "user"},
        "secret": {"model": "Post", "read": ["boss"]},
        "ghost": {"model": "Nope"}},
      "computes": {
        "full": {"type": "string", "fn": true, "depends": ["first", "last"]},
        "score": {"type": "any", "fn": true, "read": ["boss"]}}})"),
                 schema::Gate::Passed);
  r.register_one(parse(R"({"name": "Post", "timestamps": false,
      "fields": {"title": "string", "views": {"type": "int", "default": 0}},
      "computes": {"shout": {"type": "string", "fn": true, "depends": ["title"]}}})"),
                 schema::Gate::Passed);
  r.register_one(parse(R"({"name": "Profile", "timestamps": false,
      "fields": {"bio": "string"}})"),
                 schema::Gate::Passed);
  return r;
}

// Callbacks of every sync compute of the store.
FakeFns callbacks() {
  FakeFns fns;
  // full returns null when first is missing, and process_node turns that into the string zero
  // value. shout likewise returns null for a non-object.
  fns.set("full",
          [](const Json& d) {
            if (!d.is_object() || !d.contains("first")) return Json();
            return Json(d["first"].get<std::string>() + " " + d["last"].get<std::string>());
          })
      .set("score", [](const Json&) { return Json(7); })
      .set("shout",
           [](const Json& d) { return d.is_object() ? Json(d.value("title", "") + "!") : Json(); });
  return fns;
}

struct Processing {
  Registry registry = store();
  FakeFns fns = callbacks();

  // A null ctx leaves the context pointer null, which skips permission trimming. The model is
  // looked up by the root name of the parsed query.
  Json operator()(const char* gql, const char* doc, const char* ctx = nullptr) {
    pipeline::Ast ast = pipeline::parse_gql(gql);
    Json value = parse(doc);
    std::optional<policy::Context> context;
    if (ctx != nullptr) context = policy::context_from_value(parse(ctx));
    process_node(value, ast.fields, ast.relations, registry.get(ast.model),
                 context ? &*context : nullptr, registry, &fns);
    return value;
  }
};

struct Case {
  const char* gql;
  const char* doc;
  const char* ctx;  // nullptr: no context
  const char* expected;
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // A fresh Processing per case keeps recorded calls and changed callbacks from leaking into the
    // next case.
    Processing run;
    EXPECT_EQ(run(c.gql, c.doc, c.ctx), parse(c.expected))
        << c.gql << " on " << c.doc << " with " << (c.ctx ? c.ctx : "no context");
  }
}

TEST(ProcessNode, DefaultsAndKeepSet) {
  // Selected fields that are missing or null get their defaults, and other members are dropped. An
  // address.city selection fills an existing address object but never creates one. With no braces
  // at all, the document's name is dropped too.
  check({
      // Unselected fields are neither filled nor kept.
      {"User { name }", R"({"_id": 1, "name": "a", "status": "s", "x": 1})", nullptr,
       R"({"_id": 1, "name": "a"})"},
      {"User { name }", R"({"_id": 1, "name": null})", nullptr, R"({"_id": 1, "name": "x"})"},
      {"User { name }", R"({"_id": 1})", nullptr, R"({"_id": 1, "name": "x"})"},
      // Nested defaults of a selected sub-field, only into an existing object.
      {"User { address.city }", R"({"_id": 1, "address": {}})", nullptr,
       R"({"_id": 1, "address": {"city": ""}})"},
      {"User { address { city } }", R"({"_id": 1, "address": {"zip": 9}})", nullptr,
       R"({"_id": 1, "address": {"city": ""}})"},
      {"User { address.city }", R"({"_id": 1})", nullptr, R"({"_id": 1})"},
      // An empty selection keeps "_id" and the selected relations.
      {"User { }", R"({"_id": 1, "name": "a"})", nullptr, R"({"_id": 1})"},
      {"User", R"({"name": "a"})", nullptr, R"({})"},
      // Without a context nothing is trimmed for permissions.
      {"User { salary note }", R"({"_id": 1, "salary": 5, "note": "n"})", nullptr,
       R"({"_id": 1, "note": "n", "salary": 5})"},
  });
}

TEST(ProcessNode, DottedSelectionsKeepWhatTheyName) {
  // A dotted path keeps only the branch it names. A whole-object selection wins over a dotted one
  // in either order, while two dotted paths keep both branches and drop zip.
  check({
      {"User { address.geo.lat }",
       R"({"_id": 1, "address": {"city": "c", "geo": {"lat": 1, "lng": 2}}})", nullptr,
       R"({"_id": 1, "address": {"geo": {"lat": 1}}})"},
      {"User { address address.city }", R"({"_id": 1, "address": {"city": "c", "zip": 9}})",
       nullptr, R"({"_id": 1, "address": {"city": "c", "zip": 9}})"},
      {"User { address.city address }", R"({"_id": 1, "address": {"city": "c", "zip": 9}})",
       nullptr, R"({"_id": 1, "address": {"city": "c", "zip": 9}})"},
      {"User { address.city address.geo }",
       R"({"_id": 1, "address": {"city": "c", "geo": {"lat": 1}, "zip": 9}})", nullptr,
       R"({"_id": 1, "address": {"city": "c", "geo": {"lat": 1}}})"},
      // A non-object under the path is kept as it is.
      {"User { address.geo.lat }", R"({"_id": 1, "address": {"geo": 5, "zip": 9}})", nullptr,
       R"({"_id": 1, "address": {"geo": 5}})"},
  });
}

TEST(ProcessNode, SyncComputes) {
  Processing run;
  // Two calls are recorded: full first, then score. score runs although unselected and sees full
  // already set.
  EXPECT_EQ(run("User { full }", R"({"_id": 1, "first": "a", "last": "b", "x": 0})"),
            parse(R"({"_id": 1, "full": "a b"})"));
  // Each callback sees the document with its dependencies, before trimming.
  ASSERT_EQ(run.fns.calls.size(), 2u);
  EXPECT_EQ(run.fns.calls[0].first, "full");
  EXPECT_EQ(run.fns.calls[0].second, parse(R"({"_id": 1, "first": "a", "last": "b", "x": 0})"));
  EXPECT_EQ(run.fns.calls[1].second["full"], "a b");

  // A null result becomes the type's zero value; type "any" has none.
  EXPECT_EQ(run("User { full score }", R"({"_id": 1})"),
            parse(R"({"_id": 1, "full": "", "score": 7})"));
  // With score returning null and type any, the key stays with a null value.
  run.fns.set("score", [](const Json&) { return Json(); });
  EXPECT_EQ(run("User { score }", R"({"_id": 1})"), parse(R"({"_id": 1, "score": null})"));

  // A non-object document still reaches the callbacks; null does not.
  run.fns.calls.clear();
  EXPECT_EQ(run("User { full }", "[3]"), parse("[3]"));
  EXPECT_EQ(run("User { full }", "null"), Json());
  EXPECT_EQ(run.fns.calls.size(), 2u);
}

TEST(ProcessNode, ComputeErrors) {
  Processing run;
  run.fns.fail_with("score", "ValueError: bad");
  // score runs even when unselected, so its failure aborts a query that asks only for name.
  EXPECT_EQ(error_of([&] { run("User { name }", R"({"_id": 1})"); }), "ValueError: bad");

  Registry registry = store();
  pipeline::Ast ast = pipeline::parse_gql("User { name }");
  Json doc = parse(R"({"_id": 1})");
  EXPECT_EQ(error_of([&] {
              // With a null registry, the first sync compute, full, fails with the same message
              // FakeFns uses for an unregistered name.
              process_node(doc, ast.fields, ast.relations, registry.get("User"), nullptr, registry,
                           nullptr);
            }),
            "计算列 full 未注册同步实现");
}

TEST(ProcessNode, RelationDescent) {
  // Missing relations are filled, a to-many one as an empty array and a type one relation as null.
  // Inside arrays, null and non-object items stay as they are. Object items are trimmed, filled
  // with the related model's defaults and run through its computes. _id in a related document is
  // dropped unless selected.
  check({
      {"User { profile { bio } posts { title } }", R"({"_id": 1})", nullptr,
       R"({"_id": 1, "posts": [], "profile": null})"},
      {"User { posts { title } }",
       R"({"_id": 1, "posts": [{"_id": 5, "title": "t", "views": 3}, null, 4]})", nullptr,
       R"({"_id": 1, "posts": [{"title": "t"}, null, 4]})"},
      {"User { posts { _id views shout } }", R"({"_id": 1, "posts": [{"_id": 5, "title": "t"}]})",
       nullptr, R"({"_id": 1, "posts": [{"_id": 5, "shout": "t!", "views": 0}]})"},
      {"User { profile { bio } }", R"({"_id": 1, "profile": {"_id": 2, "bio": "b", "x": 1}})",
       nullptr, R"({"_id": 1, "profile": {"bio": "b"}})"},
      {"User { profile { bio } }", R"({"_id": 1, "profile": "p"})", nullptr,
       R"({"_id": 1, "profile": "p"})"},
      // An undeclared relation is kept but not descended into.
      {"User { other { a } }", R"({"_id": 1, "other": [{"a": 1, "b": 2}]})", nullptr,
       R"({"_id": 1, "other": [{"a": 1, "b": 2}]})"},
  });

  // The related model is looked up even for a document that is not an object.
  Processing run;
  EXPECT_EQ(error_of([&] { run("User { ghost { a } }", "[1]"); }), "Schema 未注册: Nope");
}

TEST(ProcessNode, PermissionTrimming) {
  // createdBy is u1, so the creator rule on note can be checked against userId u1 and u2.
  const char* doc = R"({"_id": 1, "name": "a", "salary": 5, "note": "n", "createdBy": "u1",
      "bank": {"iban": "I"}, "secret": [{"title": "s"}], "first": "f", "last": "l"})";
  const char* all = "User { name salary note score bank.iban secret { title } }";
  // A plain user loses salary, score, bank and secret. The boss role sees those but not note,
  // since u2 did not create the document. internal true sees everything.
  check({
      {all, doc, R"({"userId": "u1", "roles": ["user"]})",
       R"({"_id": 1, "name": "a", "note": "n"})"},
      // The creator rule admits only the document's creator.
      {all, doc, R"({"userId": "u2", "roles": ["user"]})", R"({"_id": 1, "name": "a"})"},
      {all, doc, R"({"userId": "u2", "roles": ["boss"]})",
       R"({"_id": 1, "bank": {"iban": "I"}, "name": "a", "salary": 5, "score": 7,
           "secret": [{"title": "s"}]})"},
      {all, doc, R"({"internal": true})",
       R"({"_id": 1, "bank": {"iban": "I"}, "name": "a", "note": "n", "salary": 5, "score": 7,
           "secret": [{"title": "s"}]})"},
      // A sub-selection of an unreadable object field goes with it.
      {"User { bank { iban } }", doc, R"({"roles": ["user"]})", R"({"_id": 1})"},
  });
}

TEST(ProcessNode, RbacOverlayNarrowsFieldsAndComputes) {
  Processing run;
  // The overlay's readFields narrows what role g may read, so status is trimmed. full is still
  // computed, and with no first in the document it becomes "".
  policy::settings_for_change(run.registry).rbac =
      std::make_shared<const policy::RbacPolicy>(policy::RbacPolicy::from_json(
          parse(R"({"grants": [{"role": "g", "model": "User", "actions": ["read"],
                             "readFields": ["name", "full"]}]})")));
  EXPECT_EQ(run("User { name status full }", R"({"_id": 1, "name": "a", "status": "s"})",
                R"({"roles": ["g"]})"),
            parse(R"({"_id": 1, "full": "", "name": "a"})"));
}

}  // namespace
}  // namespace varnel::computes
