#include "logic.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "error.h"
#include "support.h"

namespace varnel::logic {
namespace {

using varnel::testing::error_of;
using varnel::testing::parse;

// A walk that records what it meets: each leaf as "key@depth" (with "|or"
// under an "$or"/"$nor"), each non-object node as "other@depth", and ends
// at the leaf named `stop`.
template <Malformed M, bool IntoNot = false>
struct Recorder {
  static constexpr Malformed kMalformed = M;
  static constexpr bool kIntoNot = IntoNot;
  static constexpr std::size_t kMaxDepth = 3;
  std::vector<std::string> seen;
  std::string stop;

  [[noreturn]] static void refuse_malformed(const std::string& key) {
    fail("{} is not an array", {key});
  }
  [[noreturn]] static void too_deep(const Json&) { fail("too deep"); }
  std::string where(Scope scope) const {
    return "@" + std::to_string(scope.depth) + (scope.under_or ? "|or" : "");
  }
  bool leaf(const std::string& key, const Json&, Scope scope) {
    seen.push_back(key + where(scope));
    return key == stop;
  }
  bool other(const Json&, Scope scope) {
    seen.push_back("other" + where(scope));
    return false;
  }
};

// A map that upper-cases each leaf key, keeping its value, and keeps the
// nodes that are not objects.
template <Malformed M>
struct Upper {
  static constexpr Malformed kMalformed = M;
  static constexpr std::size_t kMaxDepth = 3;

  [[noreturn]] static void refuse_malformed(const std::string& key) {
    fail("{} is not an array", {key});
  }
  [[noreturn]] static void too_deep(const Json&) { fail("too deep"); }
  static void leaf(const std::string& key, const Json& value, Json::object_t& out, Scope) {
    std::string k = key;
    for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out.emplace(k, value);
  }
  static Json other(const Json& node, Scope) { return node; }
};

using Skipping = Recorder<Malformed::Skip>;
using Refusing = Recorder<Malformed::Refuse>;

TEST(LogicVisit, GroupsInKeyOrderWithDepthAndOrScope) {
  Skipping walk;
  EXPECT_FALSE(visit(parse(R"({"z": 1, "$and": [{"a": 1}, {"$or": [{"b": 1}, 7]}],
                               "$nor": [{"$and": [{"c": 1}]}], "$not": {"d": 1}})"),
                     walk));
  EXPECT_EQ(walk.seen,
            (std::vector<std::string>{"a@1", "b@2|or", "other@2|or", "c@2|or", "$not@0", "z@0"}));
}

TEST(LogicVisit, IntoNotEntersTheNegatedCondition) {
  Recorder<Malformed::Skip, true> walk;
  visit(parse(R"({"$not": {"$or": [{"a": 1}]}, "b": 1})"), walk);
  EXPECT_EQ(walk.seen, (std::vector<std::string>{"a@2|or", "b@0"}));
}

TEST(LogicVisit, ALeafEndsTheWalk) {
  Skipping walk;
  walk.stop = "b";
  EXPECT_TRUE(visit(parse(R"({"$or": [{"a": 1}, {"b": 1}, {"c": 1}], "d": 1})"), walk));
  EXPECT_EQ(walk.seen, (std::vector<std::string>{"a@1|or", "b@1|or"}));
}

TEST(LogicVisit, MalformedGroupIsTheCallersChoice) {
  for (const char* key : {"$and", "$or", "$nor"}) {
    Json cond = {{key, {{"a", 1}}}, {"b", 1}};
    Skipping skip;
    EXPECT_FALSE(visit(cond, skip)) << key;
    EXPECT_EQ(skip.seen, std::vector<std::string>{"b@0"}) << key;
    Refusing refuse;
    EXPECT_EQ(error_of([&] { visit(cond, refuse); }), std::string(key) + " is not an array");
  }
  // An empty group is well formed: it holds nothing to visit.
  Refusing refuse;
  EXPECT_EQ(error_of([&] { visit(parse(R"({"$and": [], "$or": []})"), refuse); }), "");
}

TEST(LogicVisit, DepthBound) {
  Skipping walk;
  // Depth 3 is walked, the group one deeper is refused.
  Json ok = parse(R"({"$and": [{"$and": [{"$and": [{"a": 1}]}]}]})");
  EXPECT_EQ(error_of([&] { visit(ok, walk); }), "");
  EXPECT_EQ(error_of([&] { visit(Json{{"$or", Json::array({ok})}}, walk); }), "too deep");
  // A caller that does not throw passes the deep node by; the walk goes on.
  struct Lenient : Skipping {
    int passed = 0;
    void too_deep(const Json&) { ++passed; }
  } lenient;
  EXPECT_FALSE(
      visit(parse(R"({"$and": [{"$and": [{"$and": [{"$and": [{"x": 1}]}]}]}], "y": 1})"), lenient));
  EXPECT_EQ(lenient.passed, 1);
  EXPECT_EQ(lenient.seen, std::vector<std::string>{"y@0"});
}

TEST(LogicMap, KeepsGroupsAndMapsLeaves) {
  // A skipped group is copied as it is, not walked into.
  Upper<Malformed::Skip> skip;
  EXPECT_EQ(map(parse(R"({"a": 1, "$or": [{"b": {"$gt": 1}}, 5], "$nor": {"c": 1}})"), skip),
            parse(R"({"A": 1, "$or": [{"B": {"$gt": 1}}, 5], "$nor": {"c": 1}})"));
  Upper<Malformed::Refuse> refuse;
  EXPECT_EQ(error_of([&] { map(parse(R"({"$nor": {"c": 1}})"), refuse); }), "$nor is not an array");
  EXPECT_EQ(error_of([&] {
              map(parse(R"({"$and": [{"$and": [{"$and": [{"$and": [{}]}]}]}]})"), refuse);
            }),
            "too deep");
}

// The matcher's fold: elements are numbers, an element holds when it is 1.
struct Groups {
  static constexpr Malformed kMalformed = Malformed::Refuse;
  [[noreturn]] static void refuse_malformed(const std::string& key) {
    fail("{} is not an array", {key});
  }
};

TEST(LogicGroupsHold, EachGroupAndItsShortCircuit) {
  struct Case {
    const char* node;
    bool holds;
    int tested;  // elements decided before the answer was settled
  };
  const Case cases[] = {
      {R"({})", true, 0},
      {R"({"$and": [1, 1]})", true, 2},
      {R"({"$and": [0, 1]})", false, 1},
      {R"({"$and": []})", true, 0},
      {R"({"$or": [0, 1, 1]})", true, 2},
      {R"({"$or": [0, 0]})", false, 2},
      {R"({"$or": []})", false, 0},
      {R"({"$nor": [0, 0]})", true, 2},
      {R"({"$nor": [1, 0]})", false, 1},
      // "$and" first, then "$or", then "$nor", whatever the key order
      {R"({"$or": [1], "$and": [0]})", false, 1},
      {R"({"$nor": [1], "$or": [0]})", false, 1},
      {R"({"$and": [1], "$or": [1], "$nor": [0], "x": 0})", true, 3},
  };
  for (const auto& c : cases) {
    Groups groups;
    int tested = 0;
    auto holds = [&](const Json& e) {
      ++tested;
      return e == 1;
    };
    Json node = parse(c.node);
    EXPECT_EQ(groups_hold(node.get_ref<const Json::object_t&>(), groups, holds), c.holds) << c.node;
    EXPECT_EQ(tested, c.tested) << c.node;
  }
}

TEST(LogicGroupsHold, MalformedAndCheckedGroups) {
  Groups groups;
  auto holds = [](const Json&) { return true; };
  // "$or" is taken before "$nor" though "$nor" sorts first.
  Json node = parse(R"({"$nor": 1, "$or": 2})");
  EXPECT_EQ(error_of([&] { groups_hold(node.get_ref<const Json::object_t&>(), groups, holds); }),
            "$or is not an array");
  struct NonEmptyNor : Groups {
    static void check_items(Group group, const Json::array_t& items) {
      if (group == Group::Nor && items.empty()) fail("empty $nor");
    }
  } checked;
  Json empty = parse(R"({"$and": [], "$nor": []})");
  EXPECT_EQ(error_of([&] { groups_hold(empty.get_ref<const Json::object_t&>(), checked, holds); }),
            "empty $nor");
}

TEST(LogicGroupOf, OnlyTheThreeGroups) {
  EXPECT_EQ(group_of("$and"), Group::And);
  EXPECT_EQ(group_of("$or"), Group::Or);
  EXPECT_EQ(group_of("$nor"), Group::Nor);
  for (const char* key : {"$not", "$expr", "and", "$And", "$or ", ""}) {
    EXPECT_FALSE(is_group(key)) << key;
  }
}

}  // namespace
}  // namespace varnel::logic
