/*
 * Maps the accumulator operator names to their kinds through a lookup table, and keeps the running
 * state that folds a sequence of values into one result. Callers feed each value to add, then
 * consume the accumulator once with result. $sum and $avg share a total and a count, while $min
 * and $max share the best value seen so far.
 */
#include "local/expr/accumulator.h"

#include <array>
#include <cmath>
#include <cstdint>

#include "local/value.h"
#include "table.h"

namespace varnel::local {

namespace {

struct AccumulatorEntry {
  std::string_view name;
  AccumulatorKind kind;
};

// In the order refusals list them.
constexpr std::array kAccumulators = {
    AccumulatorEntry{"$sum", AccumulatorKind::kSum},
    AccumulatorEntry{"$avg", AccumulatorKind::kAvg},
    AccumulatorEntry{"$min", AccumulatorKind::kMin},
    AccumulatorEntry{"$max", AccumulatorKind::kMax},
};

}  // namespace

// Unknown names give nullopt, so callers can refuse them and list accumulator_names() in the
// refusal.
std::optional<AccumulatorKind> accumulator_kind(std::string_view op) {
  const AccumulatorEntry* entry = find_named(kAccumulators, op);
  if (entry == nullptr) return std::nullopt;
  return entry->kind;
}

const std::string& accumulator_names() {
  // Built once on first use and held in a function-local static, so the returned reference stays
  // valid.
  static const std::string kNames = joined_names(kAccumulators);
  return kNames;
}

void Accumulator::add(const Json& v) {
  switch (kind_) {
    case AccumulatorKind::kSum:
    case AccumulatorKind::kAvg:
      // Values for which as_number gives nothing are neither added nor counted, so the average of
      // the values 2, "x" and 4 divides 6 by 2.
      if (auto n = as_number(v)) {
        total_ += *n;
        ++count_;
      }
      return;
    case AccumulatorKind::kMin:
    case AccumulatorKind::kMax:
      if (v.is_null()) return;
      if (!best_ ||
          (kind_ == AccumulatorKind::kMin ? compare(v, *best_) < 0 : compare(v, *best_) > 0)) {
        best_ = v;
      }
      return;
  }
}

Json Accumulator::result() && {
  switch (kind_) {
    case AccumulatorKind::kSum:
      // 2^53 bounds the range in which a double holds every integer exactly. A total of 6.0
      // becomes the unsigned 6, -3.0 becomes the signed -3, and 2.5 stays a double.
      if (std::fabs(total_) <= 9007199254740992.0 && std::trunc(total_) == total_) {
        return total_ < 0 ? Json(static_cast<std::int64_t>(total_))
                          : Json(static_cast<std::uint64_t>(total_));
      }
      return std::isfinite(total_) ? Json(total_) : Json();
    case AccumulatorKind::kAvg: {
      if (count_ == 0) return Json();
      double avg = total_ / static_cast<double>(count_);
      return std::isfinite(avg) ? Json(avg) : Json();
    }
    case AccumulatorKind::kMin:
    case AccumulatorKind::kMax:
      break;
  }
  // Since result() is rvalue-qualified, the best value is moved out rather than copied.
  return best_ ? std::move(*best_) : Json();
}

}  // namespace varnel::local
