// "$sort": the rows ordered by keys, each ascending or descending; equal
// rows keep their input order.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "error.h"
#include "local/reads.h"
#include "local/stages/stage.h"
#include "local/value.h"

namespace varnel::local::stages {

namespace {

struct SortKey {
  std::string_view path;
  int direction;
};

// The sign gives the direction, and 0 counts as ascending. Unsigned values are always ascending,
// and floats are truncated first, so -0.5 becomes 0 and sorts ascending.
int direction(std::string_view path, const Json& v) {
  if (!v.is_number()) {
    fail("$sort 的方向必须是数字，字段 \"{}\" 收到 {}", {path, type_name(v)});
  }
  if (v.is_number_unsigned()) return 1;
  if (v.is_number_integer()) return v.get<std::int64_t>() < 0 ? -1 : 1;
  return std::trunc(v.get<double>()) < 0 ? -1 : 1;
}

// The object form takes keys in the object's iteration order; the array form [[key, direction],
// ...] states the order itself.
std::vector<SortKey> sort_keys(const Json& body) {
  std::vector<SortKey> keys;
  if (body.is_object()) {
    for (const auto& [path, dir] : body.get_ref<const Json::object_t&>()) {
      keys.push_back({path, direction(path, dir)});
    }
    return keys;
  }
  if (!body.is_array()) {
    fail("$sort 需要对象或 [键, 方向] 数组，收到 {}", {type_name(body)});
  }
  for (const Json& pair : body.get_ref<const Json::array_t&>()) {
    if (!pair.is_array()) fail("$sort 数组形态的元素必须是 [键, 方向]");
    if (pair.empty() || !pair[0].is_string()) fail("$sort 数组形态的键必须是字符串");
    if (pair.size() < 2) fail("$sort 数组形态缺少方向");
    const std::string& path = pair[0].get_ref<const std::string&>();
    keys.push_back({path, direction(path, pair[1])});
  }
  return keys;
}

// The value a row sorts by: the plain path's value, null when missing, and
// the smallest element of a non-empty array (null for an empty one).
const Json* sort_value(const Json& row, std::string_view path) {
  // get_path resolves the plain path; no arrays are traversed on the way.
  const Json* v = get_path(row, path);
  if (v == nullptr) return &null_value();
  if (!v->is_array()) return v;
  const auto& arr = v->get_ref<const Json::array_t&>();
  if (arr.empty()) return &null_value();
  const Json* best = &arr[0];
  // The first smallest element wins ties. Descending order still uses the smallest, so [3, 1, 2]
  // sorts as 1 either way.
  for (const Json& e : arr) {
    if (compare(e, *best) < 0) best = &e;
  }
  return best;
}

}  // namespace

Rows sort(Runner&, const Stage& stage, Rows rows) {
  std::vector<SortKey> keys = sort_keys(stage.body);
  const std::size_t n = rows.size();
  const std::size_t k = keys.size();
  // Flat table of sort values: row r, key j is at r * k + j, so each path is resolved once per
  // row, not once per comparison.
  std::vector<const Json*> values(n * k);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t j = 0; j < k; ++j) values[r * k + j] = sort_value(*rows[r], keys[j].path);
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  auto less = [&](std::size_t a, std::size_t b) {
    for (std::size_t j = 0; j < k; ++j) {
      int c = compare(*values[a * k + j], *values[b * k + j]);
      if (c != 0) return keys[j].direction < 0 ? c > 0 : c < 0;
    }
    // The position tie-break makes the order strict and total, which lets the unstable sorts keep
    // equal rows in input order.
    return a < b;  // equal rows keep their input order
  };
  const std::optional<std::uint64_t>& limit = stage.next_limit;
  // With a following $limit, partial_sort orders only that many rows: 1000 rows with limit 10 sort
  // just the first 10 places.
  if (limit && *limit < n) {
    auto middle = order.begin() + static_cast<std::ptrdiff_t>(*limit);
    std::partial_sort(order.begin(), middle, order.end(), less);
    order.resize(*limit);
  } else {
    std::sort(order.begin(), order.end(), less);
  }
  Rows out;
  out.reserve(order.size());
  for (std::size_t i : order) out.push_back(rows[i]);
  return out;
}

// Only the first segment of each key counts; malformed array entries add nothing here, and running
// the stage refuses them.
Passes sort_reads(const Json& body, KeySet& keys) {
  if (body.is_object()) {
    for (const auto& [path, dir] : body.get_ref<const Json::object_t&>()) keys.add_path(path);
  } else if (body.is_array()) {
    for (const Json& pair : body) {
      if (pair.is_array() && !pair.empty() && pair[0].is_string()) {
        keys.add_path(pair[0].get_ref<const std::string&>());
      }
    }
  }
  return Passes::kDocuments;
}

}  // namespace varnel::local::stages
