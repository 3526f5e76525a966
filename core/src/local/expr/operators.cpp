/*
 * Holds the table of expression operators and the lookups built on it: find_operator finds an
 * entry by its name without the "$", operator_names joins every name with a "$" for refusal
 * messages, and two_operands checks and splits the operand of the operators that take exactly two.
 */
#include "local/expr/operators.h"

#include <array>

#include "error.h"
#include "table.h"

namespace varnel::local {

namespace {

// In the order refusals list them.
constexpr std::array kOperators = {
    Operator{"eq", ops::eq},     Operator{"and", ops::and_},
    Operator{"or", ops::or_},    Operator{"ifNull", ops::if_null},
    Operator{"cond", ops::cond}, Operator{"isArray", ops::is_array},
    Operator{"in", ops::in},     Operator{"arrayElemAt", ops::array_elem_at},
    Operator{"size", ops::size}, Operator{"sum", ops::sum},
    Operator{"avg", ops::avg},   Operator{"min", ops::min},
    Operator{"max", ops::max},
};

}  // namespace

const Operator* find_operator(std::string_view name) {
  return find_named(kOperators, name);
}

const std::string& operator_names() {
  // Built on the first call and returned by reference after that, so later calls do no joining.
  static const std::string kNames = joined_names(kOperators, "$");
  return kNames;
}

std::pair<const Json*, const Json*> two_operands(std::string_view name, const Json& operand) {
  // The array check comes before the count check, so a non-array operand gets the first message;
  // e.g. $eq with [1, 2, 3] is refused with a count of 3.
  if (!operand.is_array()) fail("{} 需要操作数数组", {format("${}", {name})});
  if (operand.size() != 2) {
    fail("{} 需要恰好两个操作数，收到 {}", {format("${}", {name}), std::to_string(operand.size())});
  }
  return {&operand[0], &operand[1]};
}

}  // namespace varnel::local
