/*
 * Tests canonical, which turns a value into the text used as a $group key, and then the $group
 * stage itself. The canonical texts carry a type tag before "~" and sort object keys. Numbers must
 * share a text exactly when they compare equal. The stage tests cover accumulators, empty input,
 * and refusals of malformed or unsupported accumulators.
 */
#include "local/stages/group.h"

#include "local/test_util.h"

namespace varnel::local {
namespace {

using testing::J;
using testing::run_error;
using testing::run_on;

// Tags seen: z null, b bool, n number, s string, a array, o object. Integral numbers print without
// a fraction, so -0.0 gives "n~0". A non-integral float gets an "f" marker.
TEST(Canonical, GroupKeyTexts) {
  EXPECT_EQ(canonical(J("null")), "z~");
  EXPECT_EQ(canonical(J("true")), "b~true");
  EXPECT_EQ(canonical(J("1")), canonical(J("1.0")));
  EXPECT_EQ(canonical(J("1")), "n~1");
  EXPECT_EQ(canonical(J("-0.0")), "n~0");
  EXPECT_EQ(canonical(J("0.5")), "n~f0.5");
  EXPECT_EQ(canonical(J("1e21")), "n~f1e+21");
  EXPECT_EQ(canonical(J("-9223372036854775808")), "n~-9223372036854775808");
  EXPECT_EQ(canonical(J(R"({"$numberDecimal": "NaN"})")), "n~nan");
  // Numbers share a text exactly when they compare equal.
  const char* same[][2] = {
      {"9223372036854775808", "9223372036854775808.0"},
      {"18446744073709551615", R"({"$numberLong": "18446744073709551615"})"},
      {"-3", R"({"$numberLong": "-3.0"})"},
      {"0", R"({"$numberLong": "x"})"},
      {"9223372036854777856", "9223372036854777856.0"},
  };
  // 2^63 as an integer and as a float share a text, as do the $numberLong forms. An unreadable
  // $numberLong "x" canonicalises like 0.
  for (const auto& [a, b] : same) EXPECT_EQ(canonical(J(a)), canonical(J(b))) << a << " " << b;
  const char* different[][2] = {
      {"9223372036854775808", "9223372036854775809"},
      {"9007199254740993", "9007199254740992.0"},
      {"9223372036854778000", "9223372036854777856.0"},
      {"1", R"("1")"},
  };
  // 9007199254740993 and 9007199254740992.0 differ although both round to the same double, so the
  // text must come from exact values. The string "1" never equals the number 1.
  for (const auto& [a, b] : different) EXPECT_NE(canonical(J(a)), canonical(J(b))) << a << " " << b;
  EXPECT_EQ(canonical(J(R"("a\"b")")), R"(s~"a\"b")");
  EXPECT_EQ(canonical(J(R"([1, "x"])")), R"(a~[n~1,s~"x"])");
  EXPECT_EQ(canonical(J(R"({"b": null, "a": [true]})")), "o~{a:a~[b~true],b:z~}");
}

// 1 and 1.0 fall into one group, "1" into another, and the row without k into the null group. $sum
// and $avg use only the numeric 1 and 2.5 (sum 3.5, mean 3.5 / 2 = 1.75). $max ranks the array [4]
// above the other values.
TEST(Stages, Group) {
  EXPECT_EQ(run_on(R"([{"k": 1}, {"k": "1"}, {"k": 1.0}, {}])",
                   R"([{"$group": {"_id": "$k", "n": {"$sum": 1}}}])"),
            J(R"([{"_id": 1, "n": 2}, {"_id": "1", "n": 1}, {"_id": null, "n": 1}])"));
  EXPECT_EQ(run_on(R"([{"x": 1}, {"x": 2.5}, {"x": "3"}, {"x": [4]}])",
                   R"([{"$group": {"_id": null, "s": {"$sum": "$x"}, "a": {"$avg": "$x"},
                                  "lo": {"$min": "$x"}, "hi": {"$max": "$x"}}}])"),
            J(R"([{"_id": null, "s": 3.5, "a": 1.75, "lo": 1, "hi": [4]}])"));
  // No input means no groups, even with _id null.
  EXPECT_EQ(run_on("[]", R"([{"$group": {"_id": null, "n": {"$sum": 1}}}])"), J("[]"));
  EXPECT_EQ(run_on(R"([{"a": {"x": 1}, "b": 2}, {"a": {"x": 1}, "b": 3}])",
                   R"([{"$group": {"_id": {"a": "$a", "b": "$b"}}}])"),
            J(R"([{"_id": {"a": {"x": 1}, "b": 2}}, {"_id": {"a": {"x": 1}, "b": 3}}])"));
}

// $group yields nothing on empty input, so $facet always produces one row holding __rows, and
// $replaceRoot falls back to {"_id": null, "total": 0} when __rows is empty.
TEST(Stages, GroupWithoutKeysYieldsOneRowOverNoInput) {
  const char* stages = R"([{"$group": {"_id": null, "total": {"$sum": 1}}},
                          {"$facet": {"__rows": []}},
                          {"$replaceRoot": {"newRoot": {"$ifNull": [{"$arrayElemAt": ["$__rows", 0]},
                                                                    {"_id": null, "total": 0}]}}},
                          {"$project": {"_id": 0, "total": 1}}])";
  EXPECT_EQ(run_on("[]", stages), J(R"([{"total": 0}])"));
  EXPECT_EQ(run_on(R"([{}, {}])", stages), J(R"([{"total": 2}])"));
}

TEST(Stages, GroupRefusals) {
  EXPECT_EQ(run_error("[]", R"([{"$group": 1}])"), "$group 需要对象，收到 number");
  EXPECT_EQ(run_error("[]", R"([{"$group": {"n": {"$sum": 1}}}])"),
            "$group 缺少 _id（Mongo 要求显式分组键，全表单组写 null）");
  EXPECT_EQ(run_error("[]", R"([{"$group": {"_id": null, "n": 1}}])"),
            "$group 累积器 \"n\" 的定义必须是对象");
  EXPECT_EQ(run_error("[]", R"([{"$group": {"_id": null, "n": {"$sum": 1, "$avg": 1}}}])"),
            "$group 累积器 \"n\" 必须恰有一个算子键");
  EXPECT_EQ(
      run_error("[]", R"([{"$group": {"_id": null, "t": {"$count": {}}}}])"),
      "不支持的 $group 累积器算子 $count（本地求值器仅支持 $sum/$avg/$min/$max，$count 由 core "
      "展开为 $sum，拒绝静默）");
}

}  // namespace
}  // namespace varnel::local
