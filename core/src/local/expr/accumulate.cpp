// The accumulator operators as expressions: $sum, $avg, $min and $max over
// the elements of an array operand, or over the operand's single value.
#include "local/expr/accumulator.h"
#include "local/expr/expr.h"
#include "local/expr/operators.h"

namespace varnel::local::ops {

namespace {

Value accumulate(Evaluator& ev, AccumulatorKind kind, const Json& operand) {
  Value x = ev.eval(operand);
  Accumulator acc(kind);
  if (x->is_array()) {
    for (const Json& e : x->get_ref<const Json::array_t&>()) acc.add(e);
  } else {
    acc.add(*x);
  }
  return Value(std::move(acc).result());
}

}  // namespace

Value sum(Evaluator& ev, std::string_view, const Json& operand) {
  return accumulate(ev, AccumulatorKind::kSum, operand);
}

Value avg(Evaluator& ev, std::string_view, const Json& operand) {
  return accumulate(ev, AccumulatorKind::kAvg, operand);
}

Value min(Evaluator& ev, std::string_view, const Json& operand) {
  return accumulate(ev, AccumulatorKind::kMin, operand);
}

Value max(Evaluator& ev, std::string_view, const Json& operand) {
  return accumulate(ev, AccumulatorKind::kMax, operand);
}

}  // namespace varnel::local::ops
