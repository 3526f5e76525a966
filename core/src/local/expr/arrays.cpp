// Array operators: $isArray, $in, $arrayElemAt, $size.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "error.h"
#include "local/expr/expr.h"
#include "local/expr/operators.h"
#include "local/value.h"

namespace varnel::local::ops {

using Array = Json::array_t;

// Gives false for every value that is not an array, including a missing field, which evaluates to
// null.
Value is_array(Evaluator& ev, std::string_view, const Json& operand) {
  return Value(Json(ev.eval(operand)->is_array()));
}

// When the first operand is itself an array, the result is true if any of its elements equals a
// member. For example, [1,2] in [2,3] gives true.
Value in(Evaluator& ev, std::string_view name, const Json& operand) {
  auto [a, b] = two_operands(name, operand);
  Value x = ev.eval(*a);
  Value list = ev.eval(*b);
  if (!list->is_array()) fail("$in 的第二个操作数必须是数组");
  const auto& members = list->get_ref<const Array&>();
  auto member = [&](const Json& v) {
    return std::any_of(members.begin(), members.end(), [&](const Json& m) { return equal(v, m); });
  };
  bool hit = false;
  if (x->is_array()) {
    const auto& xs = x->get_ref<const Array&>();
    hit = std::any_of(xs.begin(), xs.end(), member);
  } else {
    hit = member(*x);
  }
  return Value(Json(hit));
}

Value array_elem_at(Evaluator& ev, std::string_view name, const Json& operand) {
  auto [a, b] = two_operands(name, operand);
  Value arr = ev.eval(*a);
  Value index = ev.eval(*b);
  const Json& i = *index;
  // Unsigned values above the largest int64 are not treated as integral, so the get<std::int64_t>
  // below cannot wrap.
  bool integral = i.is_number_integer() &&
                  (!i.is_number_unsigned() ||
                   i.get<std::uint64_t>() <=
                       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  // The index is checked before the array, so a bad index is reported even when the first operand
  // is not an array either.
  if (!integral) fail("$arrayElemAt 的下标必须是整数");
  if (!arr->is_array()) fail("$arrayElemAt 的第一个操作数必须是数组");
  auto n = static_cast<std::int64_t>(arr->size());
  std::int64_t k = i.get<std::int64_t>();
  // A negative index counts from the end. With 3 elements, -1 becomes 2, while -4 becomes -1,
  // which is out of range and yields null.
  if (k < 0) k += n;
  if (k < 0 || k >= n) return Value();
  return Value(Json((*arr)[static_cast<std::size_t>(k)]));
}

Value size(Evaluator& ev, std::string_view, const Json& operand) {
  Value x = ev.eval(operand);
  if (!x->is_array()) fail("$size 的操作数必须是数组，收到 {}", {type_name(*x)});
  return Value(Json(static_cast<std::uint64_t>(x->size())));
}

}  // namespace varnel::local::ops
