/*
 * Exercises default filling. field_default and raw_field_default choose an explicit default or a
 * type's zero value, and fill_nested_defaults walks object descriptions.
 * apply_defaults_and_computes fills a write document, then runs its sync computes in order through
 * a registry. FakeFns records each call, so a test can check the document a compute was given.
 */
#include "computes/defaults.h"

#include <gtest/gtest.h>

#include "fake_fns.h"
#include "support.h"

namespace varnel::computes {
namespace {

using testing::error_of;
using testing::FakeFns;
using testing::parse;

// Wraps build_schema with fixed model names, so each test passes only the definition.
schema::Schema model(const char* defn) {
  return schema::build_schema(parse(defn), "M", "m", {});
}

// Renders an optional default as its JSON text, or none when there is no default, so an absent
// default and a null one compare differently.
std::string text(const std::optional<Json>& v) {
  return v ? v->dump() : "none";
}

TEST(Defaults, FieldAndRawDefaults) {
  schema::FieldDef field;
  field.type = "string";
  // A string with no explicit default takes the zero value "", but number has none, so numeric
  // fields stay unset.
  EXPECT_EQ(text(field_default(field)), "\"\"");
  field.default_value = Json("x");
  EXPECT_EQ(text(field_default(field)), "\"x\"");
  field = {};
  field.type = "number";
  EXPECT_EQ(text(field_default(field)), "none");

  struct Case {
    const char* entry;
    const char* expected;
  };
  for (const Case& c :
       {Case{R"("int")", "0"}, Case{R"("any")", "none"}, Case{R"({"type": "array"})", "[]"},
        Case{R"({"type": "string", "default": "d"})", "\"d\""},
        Case{R"({"type": "string", "default": null})", "\"\""}, Case{R"({"type": 5})", "none"},
        Case{R"({})", "none"}, Case{"7", "none"}, Case{"null", "none"}}) {
    // raw_field_default reads an unparsed entry, either a bare type name or an object with a type.
    // A null default falls back to the type's zero value. A non-string type, an empty object, a
    // number or null yield no default.
    EXPECT_EQ(text(raw_field_default(parse(c.entry))), c.expected) << c.entry;
  }
}

TEST(Defaults, NestedDefaultsDescendIntoObjectMembers) {
  Json description = parse(R"({
      "city": "string",
      "zip": {"type": "string", "default": "000"},
      "geo": {"type": "object", "fields": {"lat": "double", "tag": "any"}},
      "kept": "int"})");
  // city is null and gets "". zip is missing and takes its explicit "000". kept keeps 5, and geo
  // gains lat while tag, of type any, keeps 1.
  Json doc = parse(R"({"city": null, "kept": 5, "geo": {"tag": 1}})");
  fill_nested_defaults(doc, description);
  EXPECT_EQ(doc, parse(R"({"city": "", "geo": {"lat": 0, "tag": 1}, "kept": 5, "zip": "000"})"));

  // A missing object member gets {} from its type and is then filled.
  Json empty = Json::object();
  fill_nested_defaults(empty, description);
  EXPECT_EQ(empty["geo"], parse(R"({"lat": 0})"));

  // A non-object document is left exactly as it was.
  Json not_object = parse("[1]");
  fill_nested_defaults(not_object, description);
  EXPECT_EQ(not_object, parse("[1]"));
}

TEST(Defaults, WriteDefaultsFillTypeAndExplicitDefaults) {
  schema::Schema s = model(R"({
      "fields": {"_id": {"type": "int", "strategy": "autoincrement"}, "name": "string",
                 "title": "string", "status": {"type": "string", "default": "new"},
                 "address": {"type": "object", "fields": {"city": "string"}}}})");
  // The null status is replaced by its explicit default, title is added, and address is created
  // and filled down to its nested city.
  Json out = apply_defaults_and_computes(parse(R"({"name": "a", "status": null})"), s, nullptr);
  // createdAt/updatedAt are "number" fields: no default. The autoincrement
  // id is left to the database.
  EXPECT_EQ(out, parse(R"({"address": {"city": ""}, "name": "a", "status": "new", "title": ""})"));

  // An existing object keeps its extra members, and only the missing nested ones are added.
  Json partial = apply_defaults_and_computes(parse(R"({"address": {"zip": 1}})"), s, nullptr);
  EXPECT_EQ(partial["address"], parse(R"({"city": "", "zip": 1})"));

  schema::Schema plain = model(R"({"fields": {"_id": "string"}})");
  // An _id with no strategy is an ordinary string field and gets "" like any other.
  EXPECT_EQ(apply_defaults_and_computes(Json::object(), plain, nullptr), parse(R"({"_id": ""})"));
}

TEST(Defaults, WriteComputesRunInOrderOnTheCompletedDocument) {
  schema::Schema s = model(R"({
      "timestamps": false,
      "fields": {"price": {"type": "int", "default": 2}, "qty": "int"},
      "computes": {"a": {"type": "int", "fn": true}, "b": {"type": "int", "fn": true, "fnRef": "sum"},
                   "later": {"type": "int", "asyncFn": true}}})");
  FakeFns fns;
  fns.set("a", [](const Json& d) { return Json(d["price"].get<int>() * 10); })
      .set("sum", [](const Json& d) { return Json(d["a"].get<int>() + 1); });
  // price defaults to 2 before a runs, so a returns 20. sum then sees a already set and returns
  // 21. The async compute later is never called.
  Json out = apply_defaults_and_computes(parse(R"({"qty": 3})"), s, &fns);
  EXPECT_EQ(out, parse(R"({"a": 20, "b": 21, "price": 2, "qty": 3})"));
  ASSERT_EQ(fns.calls.size(), 2u);
  // The first callback sees the document after defaults but before any compute result has been
  // written.
  EXPECT_EQ(fns.calls[0].second, parse(R"({"price": 2, "qty": 3})"));

  // With no registry, the error message matches the one FakeFns gives for an unregistered name.
  EXPECT_EQ(error_of([&] { apply_defaults_and_computes(Json::object(), s, nullptr); }),
            "计算列 a 未注册同步实现");
  FakeFns failing;
  // A callback failure surfaces unchanged as the thrown error's message.
  failing.fail_with("a", "ValueError: bad");
  EXPECT_EQ(error_of([&] { apply_defaults_and_computes(Json::object(), s, &failing); }),
            "ValueError: bad");

  // A non-object comes back as it is, without any callback.
  FakeFns untouched;
  EXPECT_EQ(apply_defaults_and_computes(parse("[1, 2]"), s, &untouched), parse("[1, 2]"));
  EXPECT_TRUE(untouched.calls.empty());
}

}  // namespace
}  // namespace varnel::computes
