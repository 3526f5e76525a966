/*
 * Checks the value helpers: the total order that compare and ValueLess put on JSON and
 * extended-JSON values, how as_number reads numbers and numeric text, the readers of timestamp,
 * regex and binary parts, and the path helpers that read, gather, write and remove fields, with
 * their refusals and depth limits.
 */
#include "local/value.h"

#include <algorithm>
#include <cmath>

#include "local/value_internal.h"
#include "test_util.h"

namespace varnel::local {
namespace {

using testing::error_of;
using testing::J;

// compare only promises a sign, so each result is folded to -1, 0 or 1 before it is checked.
int sign(int c) {
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Values of different kinds sort by type rank alone, whatever their contents: $minKey, null,
// numbers, strings, objects, arrays, binary, oid, bool, date, timestamp, regex, then $maxKey.
TEST(Compare, SortsAcrossTypesByRank) {
  Json values = J(R"([true, "a", 2, null, {"$oid": "x"}, [1], {"k": 1}, {"$maxKey": 1},
                     {"$minKey": 1}, {"$date": 1}, {"$timestamp": {"t": 1, "i": 1}},
                     {"$regularExpression": {"pattern": "a", "options": ""}},
                     {"$binary": {"base64": "AA==", "subType": "00"}}])");
  auto& arr = values.get_ref<Json::array_t&>();
  std::stable_sort(arr.begin(), arr.end(), ValueLess{});
  EXPECT_EQ(values, J(R"([{"$minKey": 1}, null, 2, "a", {"k": 1}, [1],
                          {"$binary": {"base64": "AA==", "subType": "00"}}, {"$oid": "x"}, true,
                          {"$date": 1}, {"$timestamp": {"t": 1, "i": 1}},
                          {"$regularExpression": {"pattern": "a", "options": ""}},
                          {"$maxKey": 1}])"));
}

// Within one rank, strings compare by bytes, so UTF-8 é sorts after z. Objects compare field by
// field, key before value, so {"b": 0} is above {"a": 5}. Arrays compare element by element with a
// prefix first. Timestamps compare by t then i, binary by base64 text length then subtype, and
// regexes by pattern then options.
TEST(Compare, WithinRanks) {
  struct Case {
    const char* a;
    const char* b;
    // This is the sign of compare(a, b); swapping the operands must negate it.
    int expected;
  };
  // Numbers compare by value in any form: 1 equals 1.0, and unreadable $numberLong text compares
  // as 0. For example, 9007199254740993 is 2^53+1, which a double cannot hold, yet it must still
  // come out above 9007199254740992.0.
  const Case cases[] = {
      {"1", "1.0", 0},
      {"2", R"({"$numberLong": "2"})", 0},
      {R"({"$numberLong": "x"})", "0", 0},
      {R"({"$numberDecimal": "2.5"})", "2", 1},
      // Integers compare exactly, with integers and with doubles alike.
      {R"({"$numberLong": "9007199254740993"})", R"({"$numberLong": "9007199254740992"})", 1},
      {"9007199254740993", "9007199254740992.0", 1},
      {"9223372036854775807", "9223372036854775808.0", -1},
      {"9223372036854775808", "9223372036854775808.0", 0},
      {"9223372036854775809", "9223372036854775808", 1},
      {"18446744073709551615", "18446744073709551616.0", -1},
      {"-9223372036854775808", "-9223372036854775808.0", 0},
      {"-9223372036854775807", "-9223372036854775808.0", 1},
      {"3", "2.5", 1},
      {"-3", "-2.5", -1},
      {"2", "1e300", -1},
      {"-2", "-1e300", 1},
      {R"({"$numberLong": "18446744073709551615"})", "18446744073709551615", 0},
      {R"({"$numberDecimal": "9007199254740993"})", "9007199254740993", 0},
      {R"({"$numberLong": "-inf"})", "-9223372036854775808", -1},
      {"-1", "18446744073709551615", -1},
      {R"("b")", R"("ab")", 1},
      {R"("a")", R"("ab")", -1},
      {R"("é")", R"("z")", 1},
      {R"({"a": 1})", R"({"a": 1, "b": 0})", -1},
      {R"({"a": 2})", R"({"a": 1, "b": 9})", 1},
      {R"({"b": 0})", R"({"a": 5})", 1},
      {"[1, 2]", "[1, 3]", -1},
      {"[1, 2]", "[1, 2, 0]", -1},
      {"[]", "[]", 0},
      {R"({"$date": "2020-01-01"})", R"({"$date": "2021-01-01"})", 0},
      {R"({"$date": 18446744073709551615})", R"({"$date": 0})", 0},
      {R"({"$date": -5})", R"({"$date": 3})", -1},
      {R"({"$timestamp": {"t": 1, "i": 9}})", R"({"$timestamp": {"t": 2, "i": 0}})", -1},
      {R"({"$timestamp": {"t": 1, "i": 2}})", R"({"$timestamp": {"t": 1, "i": 1}})", 1},
      {R"({"$binary": {"base64": "AAAA", "subType": "00"}})",
       R"({"$binary": {"base64": "AA==", "subType": "01"}})", -1},
      {R"({"$binary": {"base64": "AA", "subType": "01"}})",
       R"({"$binary": {"base64": "AAAA", "subType": "00"}})", -1},
      {R"({"$oid": 5})", R"({"$oid": ""})", 0},
      {R"({"$regularExpression": {"pattern": "a", "options": "i"}})",
       R"({"$regularExpression": {"pattern": "a", "options": ""}})", 1},
      {"false", "true", -1},
      {R"({"$minKey": 1})", R"({"$minKey": 2})", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(compare(J(c.a), J(c.b))), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(compare(J(c.b), J(c.a))), -c.expected) << c.b << " vs " << c.a;
  }
}

// NaN, written as $numberDecimal or $numberLong text in any case, equals another NaN and sorts
// below every number, -inf included, but above null, whose rank is lower.
TEST(Compare, NanEqualsNanAndSortsBelowEveryOtherNumber) {
  Json nan = J(R"({"$numberDecimal": "NaN"})");
  Json values = J(R"([3, {"$numberLong": "-inf"}, {"$numberDecimal": "nan"}, -1e308, null, 0])");
  EXPECT_EQ(compare(nan, J(R"({"$numberLong": "nan"})")), 0);
  EXPECT_LT(compare(nan, J(R"({"$numberLong": "-inf"})")), 0);
  EXPECT_GT(compare(nan, Json()), 0);
  EXPECT_LT(compare(nan, J("-9223372036854775808")), 0);
  EXPECT_GT(compare(J("0"), nan), 0);
  auto& arr = values.get_ref<Json::array_t&>();
  std::sort(arr.begin(), arr.end(), ValueLess{});
  EXPECT_EQ(values,
            J(R"([null, {"$numberDecimal": "nan"}, {"$numberLong": "-inf"}, -1e308, 0, 3])"));
}

// as_number reads plain numbers and extended text with a sign, a decimal point, an exponent, inf
// or Infinity. It gives nullopt for text with spaces, hex, a bare point or exponent, or a partial
// word, and for strings, bools and null.
TEST(AsNumber, ReadsNumbersAndExtendedText) {
  struct Case {
    const char* value;
    std::optional<double> expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // 1e999 overflows to inf and 1e-999 underflows to 0 rather than failing. An unreadable
  // $numberLong gives nullopt even beside a good $numberDecimal, while a non-string one falls back
  // to the decimal, which must itself be a string.
  const Case cases[] = {
      {"3", 3.0},
      {"-2.5", -2.5},
      {R"({"$numberLong": "12"})", 12.0},
      {R"({"$numberLong": "+1"})", 1.0},
      {R"({"$numberLong": "-.5"})", -0.5},
      {R"({"$numberLong": "5."})", 5.0},
      {R"({"$numberLong": "1E+3"})", 1000.0},
      {R"({"$numberLong": "1e-2"})", 0.01},
      {R"({"$numberLong": "inf"})", inf},
      {R"({"$numberLong": "-Infinity"})", -inf},
      {R"({"$numberLong": "1e999"})", inf},
      {R"({"$numberLong": "1e-999"})", 0.0},
      {R"({"$numberLong": ""})", std::nullopt},
      {R"({"$numberLong": " 1"})", std::nullopt},
      {R"({"$numberLong": "1e"})", std::nullopt},
      {R"({"$numberLong": "."})", std::nullopt},
      {R"({"$numberLong": "0x10"})", std::nullopt},
      {R"({"$numberLong": "infinit"})", std::nullopt},
      {R"({"$numberLong": "x", "$numberDecimal": "2"})", std::nullopt},
      {R"({"$numberLong": 5, "$numberDecimal": "2"})", 2.0},
      {R"({"$numberDecimal": 2})", std::nullopt},
      {R"({"x": 1, "$numberDecimal": "7"})", 7.0},
      {R"("3")", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(as_number(J(c.value)), c.expected) << c.value;
  // NaN never equals itself, so the -NaN text is checked with isnan instead of EXPECT_EQ.
  EXPECT_TRUE(std::isnan(*as_number(J(R"({"$numberLong": "-NaN"})"))));
}

// A t of 1.5 with an i beyond int64 gives (0, 0), as does a $timestamp that is not an object.
TEST(Parts, ReadExtendedFormsWithDefaults) {
  EXPECT_EQ(ts_parts(J(R"({"$timestamp": {"t": 5, "i": 2}})")),
            std::make_pair(int64_t{5}, int64_t{2}));
  EXPECT_EQ(ts_parts(J(R"({"$timestamp": {"t": 1.5, "i": 18446744073709551615}})")),
            std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(ts_parts(J(R"({"$timestamp": 3})")), std::make_pair(int64_t{0}, int64_t{0}));
  using Parts = std::pair<std::string_view, std::string_view>;
  Json regex = J(R"({"$regularExpression": {"pattern": "a+", "options": 1}})");
  // An options field that is not a string reads as empty, and a value not in the extended form
  // gives two empty views.
  EXPECT_EQ(parts_view(regex, "$regularExpression", "pattern", "options"), Parts("a+", ""));
  Json binary = J(R"({"$binary": {"base64": "QQ==", "subType": "00"}})");
  EXPECT_EQ(parts_view(binary, "$binary", "base64", "subType"), Parts("QQ==", "00"));
  EXPECT_EQ(parts_view(J("5"), "$binary", "base64", "subType"), Parts());
}

TEST(TypeName, NamesJsonTypes) {
  EXPECT_EQ(type_name(J("null")), "null");
  EXPECT_EQ(type_name(J("false")), "bool");
  EXPECT_EQ(type_name(J("1.5")), "number");
  EXPECT_EQ(type_name(J(R"("")")), "string");
  EXPECT_EQ(type_name(J("[]")), "array");
  EXPECT_EQ(type_name(J(R"({"$oid": "x"})")), "object");
}

// get_path follows object keys only. An empty path gives the document itself, a..c looks up the
// key "", and an array or scalar on the way gives nullptr, even for digit segments.
TEST(GetPath, WalksObjectsOnly) {
  Json doc = J(R"({"a": {"b": 1, "": {"c": 2}}, "l": [{"b": 1}]})");
  EXPECT_EQ(*get_path(doc, ""), doc);
  EXPECT_EQ(*get_path(doc, "a.b"), 1);
  EXPECT_EQ(*get_path(doc, "a..c"), 2);
  EXPECT_EQ(get_path(doc, "l.b"), nullptr);
  EXPECT_EQ(get_path(doc, "l.0"), nullptr);
  EXPECT_EQ(get_path(doc, "a.b.c"), nullptr);
}

// Elements that lack the field are skipped, an array met at the path end is one candidate and is
// not flattened, and a digit segment indexes an array, giving nothing when out of range. On [{"0":
// "x"}], a.0 yields both the element and its field "0".
TEST(ResolvePathCandidates, EntersArraysAndIndexesWithDigitSegments) {
  struct Case {
    const char* doc;
    const char* path;
    const char* candidates;
  };
  const Case cases[] = {
      {R"({"a": [{"b": 1}]})", "a.b", "[1]"},
      {R"({"a": [1, 2]})", "a", "[[1, 2]]"},
      {R"({"a": [{"b": 1}, {"c": 2}, {"b": [3]}]})", "a.b", "[1, [3]]"},
      {R"({"a": 5})", "", R"([{"a": 5}])"},
      {R"({"a": 5})", "a.b", "[]"},
      {R"({"a": [1]})", "a.0", "[1]"},
      {R"({"a": [7, 8]})", "a.1", "[8]"},
      {R"({"a": [7]})", "a.1", "[]"},
      {R"({"__rp0__posts": [{"n": 3}]})", "__rp0__posts.0", R"([{"n": 3}])"},
      {R"({"__rp0__posts": []})", "__rp0__posts.0", "[]"},
      {R"({"a": [{"b": [5, 6]}]})", "a.b.1", "[6]"},
      {R"({"a": [{"0": "x"}]})", "a.0", R"([{"0": "x"}, "x"])"},
      {R"({"a": {"0": 4}})", "a.0", "[4]"},
  };
  for (const auto& c : cases) {
    Json doc = J(c.doc);
    std::vector<const Json*> found;
    resolve_path_candidates(doc, c.path, found);
    Json got = Json::array();
    for (const Json* v : found) got.push_back(*v);
    EXPECT_EQ(got, J(c.candidates)) << c.doc << " " << c.path;
  }
}

// set_path creates missing objects on the way and overwrites a value already at the path end.
TEST(SetPath, CreatesIntermediateObjects) {
  Json doc = J(R"({"a": {"x": 1}})");
  set_path(doc, "a.b.c", 2);
  set_path(doc, "d", J("[1]"));
  set_path(doc, "a.x", 3);
  EXPECT_EQ(doc, J(R"({"a": {"x": 3, "b": {"c": 2}}, "d": [1]})"));
}

// By default, a write through an array, scalar, null or non-object root is refused, as is an empty
// path, and the document is left unchanged; the message names the blocking prefix.
TEST(SetPath, RefusesToReplaceWhatLiesOnThePath) {
  struct Case {
    const char* doc;
    const char* path;
    const char* message;
  };
  const Case cases[] = {
      {R"({"tags": [1, 2]})", "tags.0",
       "写入路径 \"tags.0\" 途经的 \"tags\" 是 array 而不是对象（拒绝静默覆盖已有数据）"},
      {R"({"a": 5})", "a.b",
       "写入路径 \"a.b\" 途经的 \"a\" 是 number 而不是对象（拒绝静默覆盖已有数据）"},
      {R"({"a": {"b": null}})", "a.b.c",
       "写入路径 \"a.b.c\" 途经的 \"a.b\" 是 null 而不是对象（拒绝静默覆盖已有数据）"},
      {R"({"a": 1})", "", "写入路径不能为空（空路径会整体替换文档，拒绝静默覆盖）"},
      {"[1]", "a",
       "写入路径 \"a\" 途经的 \"（文档本身）\" 是 array 而不是对象（拒绝静默覆盖已有数据）"},
  };
  for (const auto& c : cases) {
    Json doc = J(c.doc);
    EXPECT_EQ(error_of([&] { set_path(doc, c.path, 9); }), c.message);
    EXPECT_EQ(doc, J(c.doc));
  }
}

// Through::kReplace turns each blocking value into an object, so [1] under a.0 becomes {"0": 9}
// and a root array becomes a fresh object.
TEST(SetPath, ReplacesWhatLiesOnThePathWhenAsked) {
  struct Case {
    const char* doc;
    const char* path;
    const char* after;
  };
  const Case cases[] = {
      {R"({"a": 5})", "a.b", R"({"a": {"b": 9}})"},
      {R"({"a": [1]})", "a.0", R"({"a": {"0": 9}})"},
      {R"({"a": {"b": null}, "c": 1})", "a.b.c", R"({"a": {"b": {"c": 9}}, "c": 1})"},
      {"[1]", "a", R"({"a": 9})"},
  };
  for (const auto& c : cases) {
    Json doc = J(c.doc);
    EXPECT_TRUE(set_path(doc, c.path, 9, Through::kReplace)) << c.doc;
    EXPECT_EQ(doc, J(c.after)) << c.doc;
  }
}

// long_path has kMaxDepth+1 segments, and deep wraps 1 in kMaxDepth arrays, with shallow one
// fewer, so each pair of cases lands just past and just within the limit.
TEST(SetPath, RefusesToNestTheDocumentTooDeep) {
  std::string long_path = "a";
  for (std::size_t i = 1; i <= kMaxDepth; ++i) long_path += ".a";
  Json deep = 1;
  for (std::size_t i = 0; i < kMaxDepth; ++i) deep = Json::array({deep});
  Json shallow = deep[0];
  struct Case {
    std::string path;
    const Json* value;
    bool refused;
  };
  const Json one = 1;
  const Case cases[] = {
      {long_path, &one, true}, {long_path.substr(2), &one, false},
      {"x", &deep, true},      {"x", &shallow, false},
      {"x.y", &shallow, true},
  };
  for (const auto& c : cases) {
    Json doc = J(R"({"b": 1})");
    std::string message = error_of([&] { set_path(doc, c.path, *c.value); });
    if (c.refused) {
      EXPECT_EQ(message, "写入路径 \"" + c.path + "\" 会使文档嵌套超过上限 512 层")
          << c.path.size();
      EXPECT_EQ(doc, J(R"({"b": 1})"));
    } else {
      EXPECT_EQ(message, "") << c.path.size();
    }
  }
  // The second argument is the level the value will sit at: shallow fits at level 1 but not at 2,
  // like the x and x.y cases.
  EXPECT_EQ(error_of([&] { check_nesting(shallow, 1); }), "");
  EXPECT_EQ(error_of([&] { check_nesting(shallow, 2); }), "文档嵌套超过上限 512 层");
  // PathTree bounds segment count alike: kMaxDepth+1 segments are refused and kMaxDepth are
  // accepted.
  PathTree tree;
  EXPECT_EQ(error_of([&] { tree.add(long_path); }),
            "路径 \"" + long_path + "\" 的段数超过上限 512");
  EXPECT_EQ(error_of([&] { tree.add(long_path.substr(2)); }), "");
}

// remove_path drops b from each object element and leaves the non-object 4 alone; a path through a
// scalar, or an empty path, removes nothing.
TEST(RemovePath, EntersArraysAtAnyDepth) {
  Json doc = J(R"({"a": [{"b": 1, "c": 2}, {"b": 3}, 4], "x": {"y": 1}})");
  remove_path(doc, "a.b");
  remove_path(doc, "x.y.z");
  remove_path(doc, "");
  EXPECT_EQ(doc, J(R"({"a": [{"c": 2}, {}, 4], "x": {"y": 1}})"));
  // remove_object_path walks objects only, so b inside the array stays, while a field holding null
  // is still removed.
  Json kept = J(R"({"a": [{"b": 1}], "n": {"m": null}})");
  remove_object_path(kept, "a.b");
  remove_object_path(kept, "n.m");
  EXPECT_EQ(kept, J(R"({"a": [{"b": 1}], "n": {}})"));
}

}  // namespace
}  // namespace varnel::local
