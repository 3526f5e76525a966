// Running totals of $sum, $avg, $min and $max over a sequence of values,
// shared by the "$group" accumulators and the expression operators of the
// same names.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "types.h"

namespace varnel::local {

enum class AccumulatorKind { kSum, kAvg, kMin, kMax };

// The kind of an accumulator operator ("$sum", "$avg", "$min", "$max");
// nothing for any other name.
std::optional<AccumulatorKind> accumulator_kind(std::string_view op);

// The supported accumulator operators, separated by "/".
const std::string& accumulator_names();

class Accumulator {
 public:
  explicit Accumulator(AccumulatorKind kind) : kind_(kind) {}

  // $sum and $avg count numbers only; $min and $max skip nulls.
  void add(const Json& v);
  // $sum: an integer when the total is one, null when not finite; $avg:
  // null over no numbers; $min and $max: null over no values.
  Json result() &&;

 private:
  AccumulatorKind kind_;
  double total_ = 0.0;
  std::size_t count_ = 0;
  std::optional<Json> best_;
};

}  // namespace varnel::local
