/*
 * Covers dependency injection for async computes. collect_rel_deps gathers the relation
 * sub-selections named in async compute depends. merge_depends_into_ast and collect_field_deps add
 * whatever a parsed query lacks. The resulting InjectInfo records what was added, so
 * strip_dep_injected can remove it from results later. InjectInfo also reads back leniently from
 * JSON.
 */
#include "computes/inject.h"

#include <gtest/gtest.h>

#include "pipeline/parse.h"
#include "support.h"

namespace varnel::computes {
namespace {

using testing::error_of;
using testing::parse;

// Builds a model whose async compute score takes the given depends list, beside a sync compute
// plain that depends on tags2. Only score's list drives injection.
schema::Schema model(const char* depends) {
  std::string defn = R"({"timestamps": false, "fields": {"price": "int"},
      "relations": {"author": {"model": "A"}, "tags2": {"model": "T"}},
      "computes": {"plain": {"type": "int", "fn": true, "depends": ["tags2"]},
                   "score": {"type": "int", "asyncFn": true, "depends": )" +
                     std::string(depends) + "}}}";
  return schema::build_schema(parse(defn.c_str()), "M", "m", {});
}

// Plans the dependencies of `gql` as query planning does; returns the tree
// and the record.
std::pair<Json, Json> plan(const schema::Schema& s, const char* gql) {
  pipeline::Ast ast = pipeline::parse_gql(gql);
  // Relation dependencies are merged into the AST first, returning the info, and field
  // dependencies are then set on that same info.
  InjectInfo info = merge_depends_into_ast(ast.relations, s);
  info.fields = collect_field_deps(ast.fields, s);
  return {ast.to_value(), info.to_value()};
}

Json deps_of(const schema::Schema& s) {
  Json out = Json::array();
  for (const RelDep& d : collect_rel_deps(s)) out.push_back(d.to_value());
  return out;
}

TEST(Inject, FieldsAndRelationsOfAsyncComputes) {
  // Entries are trimmed. _id, the empty string and the unknown relation are skipped. tags, which
  // is neither a declared field nor a relation, is still treated as a field.
  schema::Schema s = model(R"(["price", " author { name } ", "_id", "", "tags", "unknown { x }"])");
  EXPECT_EQ(deps_of(s), parse(R"([{"fields": ["name"], "name": "author"}])"));

  // None of score's dependencies is selected, so price and tags are appended. author is added with
  // name but recorded as __all__, so the whole related value is removed afterward.
  auto [ast, info] = plan(s, "M { score }");
  EXPECT_EQ(ast["fields"], parse(R"(["score", "price", "tags"])"));
  EXPECT_EQ(ast["relations"]["author"],
            parse(R"({"fields": ["name"], "params": {}, "relations": {}})"));
  EXPECT_EQ(
      info,
      parse(R"({"inject": {"fields": ["price", "tags"], "relations": {"author": "__all__"}}})"));

  // price is already selected, so only tags is injected. author was selected with avatar, so name
  // is appended and recorded as its only injected member.
  auto [ast2, info2] = plan(s, "M { price score author { avatar } }");
  EXPECT_EQ(ast2["fields"], parse(R"(["price", "score", "tags"])"));
  EXPECT_EQ(ast2["relations"]["author"]["fields"], parse(R"(["avatar", "name"])"));
  EXPECT_EQ(info2, parse(R"({"inject": {"fields": ["tags"], "relations": {"author": ["name"]}}})"));

  // Everything needed is already selected, so the inject record is empty.
  auto [ast3, info3] = plan(s, "M { price tags author { name } }");
  EXPECT_EQ(ast3["relations"]["author"]["fields"], parse(R"(["name"])"));
  EXPECT_EQ(info3, parse(R"({"inject": {}})"));
}

TEST(Inject, WholeRelationDependency) {
  // One compute needs the whole related documents, another some fields:
  // an unselected relation is fetched whole.
  schema::Schema s = model(R"(["author", "author { name }"])");
  EXPECT_EQ(deps_of(s), parse(R"([{"fields": ["name"], "name": "author"}])"));
  auto [ast, info] = plan(s, "M { score }");
  // The added relation carries an empty fields list, which stands for fetching it whole.
  EXPECT_EQ(ast["relations"]["author"]["fields"], Json::array());
  EXPECT_EQ(info, parse(R"({"inject": {"relations": {"author": "__all__"}}})"));

  // A selected relation gets the fields the other compute names.
  auto [ast2, info2] = plan(s, "M { author { bio } }");
  // Once author is selected, the bare entry adds nothing and only name is appended.
  EXPECT_EQ(ast2["relations"]["author"]["fields"], parse(R"(["bio", "name"])"));
}

TEST(Inject, NothingWithoutAsyncComputes) {
  // Depends of a sync compute never trigger injection, even when they name a declared relation.
  schema::Schema s = schema::build_schema(parse(R"({"relations": {"author": {"model": "A"}},
                "computes": {"c": {"fn": true, "depends": ["author", "x"]}}})"),
                                          "M", "m", {});
  EXPECT_EQ(deps_of(s), Json::array());
  auto [ast, info] = plan(s, "M { c }");
  EXPECT_EQ(ast["fields"], parse(R"(["c"])"));
  EXPECT_EQ(ast["relations"], Json::object());
  EXPECT_EQ(info, parse(R"({"inject": {}})"));
}

TEST(Inject, ParseErrorOfARelationEntry) {
  schema::Schema s = model(R"(["author { name"])");
  // An unclosed sub-selection raises the query parser's error as soon as dependencies are
  // collected.
  EXPECT_EQ(error_of([&] { collect_rel_deps(s); }), "ERR_GQL_PARSE:期望 p(}) 但已到达末尾");
}

TEST(Inject, DepSlotAppendsOnce) {
  // dep_slot returns the existing entry for a repeated name, so the second lookup of a appends to
  // the same fields instead of adding a slot.
  std::vector<RelDep> deps;
  dep_slot(deps, "a").fields.push_back("x");
  dep_slot(deps, "b");
  dep_slot(deps, "a").fields.push_back("y");
  ASSERT_EQ(deps.size(), 2u);
  EXPECT_EQ(deps[0].fields, (std::vector<std::string>{"x", "y"}));
}

TEST(InjectInfo, ReadLeniently) {
  struct Case {
    const char* value;
    const char* read_back;
  };
  // from_value accepts both the bare and the wrapped form. It drops anything it cannot read:
  // non-string names, relation values other than __all__ or a string list, and non-object input.
  for (
      const Case& c : {
          Case{R"({"relations": {"a": "__all__"}})",
               R"({"inject": {"relations": {"a": "__all__"}}})"},
          Case{R"({"inject": {"relations": {"a": "__all__"}}})",
               R"({"inject": {"relations": {"a": "__all__"}}})"},
          Case{
              R"({"inject": {"relations": {"a": ["x", 1], "b": "all", "c": 5}, "fields": ["f", null]}})",
              R"({"inject": {"fields": ["f"], "relations": {"a": ["x"]}}})"},
          Case{R"({"inject": 3})", R"({"inject": {}})"},
          Case{"[1]", R"({"inject": {}})"},
          Case{"null", R"({"inject": {}})"},
      }) {
    EXPECT_EQ(InjectInfo::from_value(parse(c.value)).to_value(), parse(c.read_back)) << c.value;
  }
}

TEST(StripDepInjected, RemovesWhatWasInjected) {
  InjectInfo info = InjectInfo::from_value(parse(
      R"({"inject": {"relations": {"author": ["name"], "tags": "__all__"}, "fields": ["price"]}})"));
  Json::array_t items = parse(R"([
      {"author": [{"name": "a", "id": 1}, 3], "tags": [1], "price": 2, "keep": 1},
      {"author": {"name": "a", "bio": "b"}},
      {"author": "x"},
      7])");
  // A relation listed with fields loses only those members, from each object inside arrays too. An
  // __all__ relation and the injected fields are removed outright, and non-object values are left
  // alone.
  strip_dep_injected(items, info);
  EXPECT_EQ(Json(items), parse(R"([
      {"author": [{"id": 1}, 3], "keep": 1},
      {"author": {"bio": "b"}},
      {"author": "x"},
      7])"));
}

}  // namespace
}  // namespace varnel::computes
