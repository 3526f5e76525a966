/*
 * Tests the local aggregation-expression evaluator: each case parses an expression, a document and
 * variables from JSON text and evaluates them. Expected values are compared as parsed JSON.
 * Refusals are compared by the exact text of the thrown message, which error_of captures. The last
 * test keeps one Constants across several documents, so parts cached as constant must not change
 * per-document results or hide errors that are reached later.
 */
#include "local/expr/expr.h"

#include "local/test_util.h"

namespace varnel::local {
namespace {

using testing::error_of;
using testing::J;

// A fresh Constants on each call keeps cached constant parts from carrying over between cases; the
// document and variables default to an empty object.
Json eval(const std::string& expr, const std::string& doc = "{}", const std::string& vars = "{}") {
  Constants constants;
  return eval_expr(J(expr), J(doc), J(vars), constants);
}

// Path semantics checked here: "$a.b" maps over an array and drops elements without the key
// ([{"b":1},{"c":2}] gives [1]). A digit segment does not index in expressions ("$a.0" on [7, 8]
// gives []). Nested arrays keep their nesting ([[1, 2], 3]).
TEST(Expressions, ValuesReferencesAndOperators) {
  struct Case {
    const char* expr;
    const char* doc;
    const char* result;
  };
  // Truthiness: [] and "" count as true and null as false. $in with an array first operand is true
  // when any of its elements is a member, so [5, 2] against [1, 2] holds through 2. $ifNull and
  // $cond leave the unused operand unevaluated, so {"$bad": 1} there raises nothing. $sum skips
  // non-numbers such as "3" and missing amounts. $avg of nothing is null. $max ranks the string
  // "a" above 3.
  const Case cases[] = {
      {"5", "{}", "5"},
      {R"("")", "{}", R"("")"},
      {R"("plain")", "{}", R"("plain")"},
      {R"("$a.b")", R"({"a": {"b": 2}})", "2"},
      {R"("$missing")", "{}", "null"},
      {R"("$a.b")", R"({"a": [{"b": 1}, {"c": 2}]})", "[1]"},
      {R"("$a.0")", R"({"a": [7, 8]})", "[]"},
      {R"("$a.b.c")", R"({"a": [{"b": [{"c": 1}, {"c": 2}]}, {"b": {"c": 3}}]})", "[[1, 2], 3]"},
      {R"("$a")", R"({"a": [1, 2]})", "[1, 2]"},
      {R"({"$oid": "x"})", "{}", R"({"$oid": "x"})"},
      {R"({"k": "$a", "n": [1, "$a"]})", R"({"a": 3})", R"({"k": 3, "n": [1, 3]})"},
      {R"({"$eq": ["$a", 1.0]})", R"({"a": 1})", "true"},
      {R"({"$and": [1, "x", []]})", "{}", "true"},
      {R"({"$and": [1, 0]})", "{}", "false"},
      {R"({"$and": []})", "{}", "true"},
      {R"({"$or": []})", "{}", "false"},
      {R"({"$or": [null, {"$eq": [1, 1]}]})", "{}", "true"},
      {R"({"$in": [[1, 2], [[1, 2], 3]]})", "{}", "false"},
      {R"({"$in": [2, [1, 2]]})", "{}", "true"},
      {R"({"$in": [[5, 2], [1, 2]]})", "{}", "true"},
      {R"({"$ifNull": ["$a", "d"]})", "{}", R"("d")"},
      {R"({"$ifNull": ["$a", {"$bad": 1}]})", R"({"a": 0})", "0"},
      {R"({"$cond": [null, "a", "b"]})", "{}", R"("b")"},
      {R"({"$cond": ["", "a", "b"]})", "{}", R"("a")"},
      {R"({"$cond": {"if": {"$eq": [1, 1]}, "then": "y", "else": {"$bad": 1}}})", "{}", R"("y")"},
      {R"({"$isArray": "$a"})", R"({"a": []})", "true"},
      {R"({"$isArray": "$a"})", R"({"a": {}})", "false"},
      {R"({"$size": "$a"})", R"({"a": [1, 2]})", "2"},
      {R"({"$arrayElemAt": [[1, 2, 3], -1]})", "{}", "3"},
      {R"({"$arrayElemAt": [[1, 2, 3], -4]})", "{}", "null"},
      {R"({"$arrayElemAt": [[1, 2, 3], 3]})", "{}", "null"},
      {R"({"$arrayElemAt": ["$__rows", 0]})", R"({"__rows": [{"n": 1}]})", R"({"n": 1})"},
      {R"({"$sum": "$a"})", R"({"a": [1, 2.5, "3"]})", "3.5"},
      {R"({"$sum": "$a"})", R"({"a": 4})", "4"},
      {R"({"$sum": []})", "{}", "0"},
      {R"({"$sum": "$t.amount"})", R"({"t": [{"amount": 2}, {"amount": 5}, {}]})", "7"},
      {R"({"$avg": "$t.amount"})", R"({"t": [{"amount": 2}, {"amount": 4}]})", "3.0"},
      {R"({"$avg": "$t.amount"})", R"({"t": []})", "null"},
      {R"({"$min": "$t.v"})", R"({"t": [{"v": 3}, {"v": null}, {"v": 1}]})", "1"},
      {R"({"$max": "$t.v"})", R"({"t": [{"v": 3}, {"v": "a"}]})", R"("a")"},
      {R"({"$max": "$t"})", R"({"t": []})", "null"},
  };
  // Streaming c.expr names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(eval(c.expr, c.doc), J(c.result)) << c.expr;
  // Result types: a sum of non-negative integers stays unsigned, a negative one stays signed, and
  // 1.5 + 1.5 = 3.0 comes back as an integer.
  EXPECT_EQ(eval(R"({"$sum": "$a"})", R"({"a": [1, 2]})").type(), Json::value_t::number_unsigned);
  EXPECT_EQ(eval(R"({"$sum": "$a"})", R"({"a": [-1, -2]})").type(), Json::value_t::number_integer);
  EXPECT_TRUE(eval(R"({"$sum": "$a"})", R"({"a": [1.5, 1.5]})").is_number_integer());
  // 3e300 is integral but far outside the integer range, so the sum stays a float.
  EXPECT_TRUE(eval(R"({"$sum": "$a"})", R"({"a": [1e300, 1e300, 1e300]})").is_number_float());
}

// "$$name" reads from the variables object, and an unbound name yields null. A path under a
// variable does not map over arrays: "$$v.x" on [{"x": 1}] is null, not [1].
TEST(Expressions, Variables) {
  EXPECT_EQ(eval(R"("$$v.x")", "{}", R"({"v": {"x": 5}})"), 5);
  EXPECT_EQ(eval(R"("$$v")", "{}", R"({"v": [1]})"), J("[1]"));
  EXPECT_EQ(eval(R"("$$unbound")", "{}", R"({})"), Json());
  EXPECT_EQ(eval(R"("$$v.x")", "{}", R"({"v": [{"x": 1}]})"), Json());  // variable paths stay plain
  // A system variable is refused rather than read as null; bound, it is a
  // variable like any other.
  for (const char* name : {"ROOT", "CURRENT", "NOW", "REMOVE", "X"}) {
    // Builds the JSON string "$$NAME.a", evaluated with no variables bound.
    std::string ref = std::string("\"$$") + name + ".a\"";
    EXPECT_EQ(error_of([&] { eval(ref, R"({"a": 1})"); }),
              std::string("不支持的系统变量 $$") + name +
                  "（本地求值器没有内建变量，拒绝静默按 null 求值：当前文档的字段请用 \"$字段\" "
                  "引用，时刻等取值请由调用方写进表达式）");
  }
  // With ROOT bound in the variables object, "$$ROOT.a" resolves like any user variable.
  EXPECT_EQ(eval(R"("$$ROOT.a")", "{}", R"({"ROOT": {"a": 2}})"), 2);
}

// Each refusal covers operand shape or arity. An unknown operator, even one that only looks like
// an operator such as $minKey, is named together with the list of supported operators.
TEST(Expressions, Refusals) {
  struct Case {
    const char* expr;
    const char* message;
  };
  const Case cases[] = {
      {R"({"$eq": 1})", "$eq 需要操作数数组"},
      {R"({"$eq": [1]})", "$eq 需要恰好两个操作数，收到 1"},
      {R"({"$and": 1})", "$and 需要操作数数组"},
      {R"({"$or": "x"})", "$or 需要操作数数组"},
      {R"({"$ifNull": [1, 2, 3]})", "$ifNull 需要恰好两个操作数，收到 3"},
      {R"({"$arrayElemAt": [[1]]})", "$arrayElemAt 需要恰好两个操作数，收到 1"},
      {R"({"$in": [1, 2]})", "$in 的第二个操作数必须是数组"},
      {R"({"$cond": [1, 2]})", "$cond 数组形态需要 3 个操作数，收到 2"},
      {R"({"$cond": {"if": 0, "then": "a"}})", "$cond 对象形态缺少 \"else\""},
      {R"({"$cond": {"then": 0}})", "$cond 对象形态缺少 \"if\""},
      {R"({"$cond": 1})", "$cond 需要数组 [if, then, else] 或对象 {if, then, else}"},
      {R"({"$size": "x"})", "$size 的操作数必须是数组，收到 string"},
      {R"({"$arrayElemAt": [[1], 1.0]})", "$arrayElemAt 的下标必须是整数"},
      {R"({"$arrayElemAt": ["x", 1.0]})", "$arrayElemAt 的下标必须是整数"},
      {R"({"$arrayElemAt": ["x", 0]})", "$arrayElemAt 的第一个操作数必须是数组"},
      {R"({"$concat": ["a"]})",
       "不支持的聚合表达式算子: $concat（本地求值器仅支持 "
       "$eq/$and/$or/$ifNull/$cond/$isArray/$in/$arrayElemAt/$size/$sum/$avg/$min/"
       "$max，拒绝静默）"},
      {R"({"$minKey": 1})",
       "不支持的聚合表达式算子: $minKey（本地求值器仅支持 "
       "$eq/$and/$or/$ifNull/$cond/$isArray/$in/$arrayElemAt/$size/$sum/$avg/$min/"
       "$max，拒绝静默）"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { eval(c.expr); }), c.message) << c.expr;
  // 2000 nested $sum levels lie far past the 512-level bound named in the message, so the test
  // checks for a refusal instead of deep recursion.
  Json deep = 1;
  for (int i = 0; i < 2000; ++i) deep = Json{{"$sum", Json::array({deep})}};
  Constants constants;
  EXPECT_EQ(error_of([&] { eval_expr(deep, Json::object(), Json::object(), constants); }),
            "表达式嵌套超过上限 512 层");
}

// One expression over several documents with the constants kept between
// them: what reads the document is evaluated for each, and a constant that
// fails does so where it is reached, as without keeping it.
TEST(Expressions, ConstantsKeptAcrossDocuments) {
  // The condition depends on the document. The then branch mixes the document-dependent "v" with
  // the constant "w": $size of the literal [[1, 2]] counts its one element, giving 1. The else
  // branch {"$size": 5} fails only when it is taken.
  const Json expr = J(R"({"$cond": [{"$in": ["$a", [1, [2, 3], {"k": [4]}]]},
                                    {"v": [1, "$a"], "w": {"$size": [[1, 2]]}},
                                    {"$size": 5}]})");
  Constants constants;
  struct Case {
    const char* doc;
    const char* result;  // or the message
  };
  // a = [5, 1] passes $in through its element 1, [[2, 3]] through its element [2, 3], and the
  // object through whole-value equality. a = 2 is not a member (only [2, 3] is), so the else
  // branch fails. The last row repeats a = 1 to show the kept constants still give the same result
  // after a failure.
  const Case cases[] = {
      {R"({"a": 1})", R"({"v": [1, 1], "w": 1})"},
      {R"({"a": [5, 1]})", R"({"v": [1, [5, 1]], "w": 1})"},
      {R"({"a": [[2, 3]]})", R"({"v": [1, [[2, 3]]], "w": 1})"},
      {R"({"a": {"k": [4]}})", R"({"v": [1, {"k": [4]}], "w": 1})"},
      {R"({"a": 2})", "$size 的操作数必须是数组，收到 number"},
      {R"({"a": 1})", R"({"v": [1, 1], "w": 1})"},
  };
  for (const auto& c : cases) {
    Json result;
    std::string message =
        error_of([&] { result = eval_expr(expr, J(c.doc), Json::object(), constants); });
    // An empty message means evaluation returned normally, so c.result holds the expected value;
    // otherwise it holds the expected error text.
    if (message.empty()) {
      EXPECT_EQ(result, J(c.result)) << c.doc;
    } else {
      EXPECT_EQ(message, c.result) << c.doc;
    }
  }
}

}  // namespace
}  // namespace varnel::local
