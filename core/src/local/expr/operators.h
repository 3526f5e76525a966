// The expression operators of the local evaluator, one table of
// {name, run}: the evaluator dispatches through it and refusals list its
// names. Each operator is defined with its family: logic.cpp, arrays.cpp,
// accumulate.cpp.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "types.h"

namespace varnel::local {

class Evaluator;
class Value;

struct Operator {
  std::string_view name;  // without the leading "$"
  // Evaluates the operator over its operand (the value of its key); `name`
  // is the entry's, for messages.
  Value (*run)(Evaluator& ev, std::string_view name, const Json& operand);
};

// The entry of an operator name (without "$"); nullptr when unsupported.
const Operator* find_operator(std::string_view name);

// The supported names, each with its "$", separated by "/".
const std::string& operator_names();

// The two operands of an operator that takes exactly two.
std::pair<const Json*, const Json*> two_operands(std::string_view name, const Json& operand);

namespace ops {

// logic.cpp
Value eq(Evaluator& ev, std::string_view name, const Json& operand);
Value and_(Evaluator& ev, std::string_view name, const Json& operand);
Value or_(Evaluator& ev, std::string_view name, const Json& operand);
Value if_null(Evaluator& ev, std::string_view name, const Json& operand);
Value cond(Evaluator& ev, std::string_view name, const Json& operand);

// arrays.cpp
Value is_array(Evaluator& ev, std::string_view name, const Json& operand);
Value in(Evaluator& ev, std::string_view name, const Json& operand);
Value array_elem_at(Evaluator& ev, std::string_view name, const Json& operand);
Value size(Evaluator& ev, std::string_view name, const Json& operand);

// accumulate.cpp: over an array operand's elements, or the single value.
Value sum(Evaluator& ev, std::string_view name, const Json& operand);
Value avg(Evaluator& ev, std::string_view name, const Json& operand);
Value min(Evaluator& ev, std::string_view name, const Json& operand);
Value max(Evaluator& ev, std::string_view name, const Json& operand);

}  // namespace ops

}  // namespace varnel::local
