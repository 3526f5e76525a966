// Comparison and conditional operators: $eq, $and, $or, $ifNull, $cond.
#include "error.h"
#include "local/expr/expr.h"
#include "local/expr/operators.h"
#include "local/value.h"

namespace varnel::local::ops {

namespace {

// Stops at the first operand whose truth is `stop_on`.
Value logical(Evaluator& ev, std::string_view name, const Json& operand, bool stop_on) {
  // An operand that is not an array is refused before any element is evaluated; an empty array
  // evaluates nothing and yields !stop_on, so an empty $and is true and an empty $or is false.
  if (!operand.is_array()) fail("{} 需要操作数数组", {format("${}", {name})});
  for (const Json& e : operand.get_ref<const Json::array_t&>()) {
    // Evaluation stops early: for $and (stop_on false) over [1, 0, "$x"], the 0 returns false and
    // "$x" is never evaluated.
    if (expr_truthy(*ev.eval(e)) == stop_on) return Value(Json(stop_on));
  }
  return Value(Json(!stop_on));
}

}  // namespace

Value eq(Evaluator& ev, std::string_view name, const Json& operand) {
  auto [a, b] = two_operands(name, operand);
  Value x = ev.eval(*a);
  Value y = ev.eval(*b);
  // Both operands are evaluated in order before they are compared, so an error in either one is
  // raised.
  return Value(Json(equal(*x, *y)));
}

Value and_(Evaluator& ev, std::string_view name, const Json& operand) {
  return logical(ev, name, operand, false);
}

Value or_(Evaluator& ev, std::string_view name, const Json& operand) {
  return logical(ev, name, operand, true);
}

Value if_null(Evaluator& ev, std::string_view name, const Json& operand) {
  auto [a, b] = two_operands(name, operand);
  Value x = ev.eval(*a);
  // The first value is passed on as it is, borrowed or owned, unless it is null; the second
  // operand is evaluated only in that case.
  return x->is_null() ? ev.eval(*b) : std::move(x);
}

Value cond(Evaluator& ev, std::string_view, const Json& operand) {
  const Json* parts[3];
  if (operand.is_array()) {
    if (operand.size() != 3)
      fail("$cond 数组形态需要 3 个操作数，收到 {}", {std::to_string(operand.size())});
    for (int i = 0; i < 3; ++i) parts[i] = &operand[i];
  } else if (operand.is_object()) {
    const char* names[3] = {"if", "then", "else"};
    for (int i = 0; i < 3; ++i) {
      parts[i] = find_key(operand, names[i]);
      if (parts[i] == nullptr) fail("$cond 对象形态缺少 \"{}\"", {names[i]});
    }
  } else {
    fail("$cond 需要数组 [if, then, else] 或对象 {if, then, else}");
  }
  // Only the chosen branch is evaluated, and the condition goes through expr_truthy, so a
  // condition of 0 selects the else part.
  return ev.eval(expr_truthy(*ev.eval(*parts[0])) ? *parts[1] : *parts[2]);
}

}  // namespace varnel::local::ops
