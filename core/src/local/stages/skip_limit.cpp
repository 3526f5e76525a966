// "$skip" and "$limit": the rows after the first n, the first n rows.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "error.h"
#include "local/stages/stage.h"
#include "local/value.h"

namespace varnel::local::stages {

namespace {

// The count a stage takes: a non-negative integer, or a float of one.
std::uint64_t count_of(std::string_view stage, const Json& value) {
  // Unsigned counts are taken as they are.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n < 0) fail("{} 不能为负数（{}）", {stage, std::to_string(n)});
    return static_cast<std::uint64_t>(n);
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // Floats count only when finite and whole: 3.0 gives 3, while 2.5 or NaN falls through to the
    // integer error.
    if (std::isfinite(d) && std::trunc(d) == d) {
      if (d < 0) {
        char buf[400];
        // Fixed notation writes every digit; 400 bytes hold the longest double, whose integer part
        // has 309 digits.
        auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
        fail("{} 不能为负数（{}）", {stage, std::string_view(buf, res.ptr - buf)});
      }
      // Floats at or above 2^64 are clamped to the largest count instead of cast.
      return d >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                         : static_cast<std::uint64_t>(d);
    }
  }
  fail("{} 需要整数，收到 {}", {stage, type_name(value)});
}

}  // namespace

Rows skip(Runner&, const Stage& stage, Rows rows) {
  std::uint64_t n = count_of(stage.name, stage.body);
  // min keeps the erase inside the rows: skipping past the end gives no rows.
  rows.erase(rows.begin(),
             rows.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(n, rows.size())));
  return rows;
}

Rows limit(Runner&, const Stage& stage, Rows rows) {
  std::uint64_t n = count_of(stage.name, stage.body);
  if (n < rows.size()) rows.resize(n);
  return rows;
}

// A count reads no keys, and the output is a subset of the documents.
Passes skip_limit_reads(const Json&, KeySet&) {
  return Passes::kDocuments;
}

}  // namespace varnel::local::stages
