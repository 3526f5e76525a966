// "$lookup": every row with the array of the foreign rows it joins, by
// equality of a local and a foreign path, or by a pipeline run over the
// foreign rows with variables bound from the row.
#include <algorithm>

#include "error.h"
#include "local/expr/expr.h"
#include "local/pipeline.h"
#include "local/stages/stage.h"
#include "local/value.h"

namespace varnel::local::stages {

namespace {

using Array = Json::array_t;
using Object = Json::object_t;

// Equality join: the foreign rows' values at the foreign path are sorted
// once, and each row's local values are looked up by halving.
Rows join_equal(Runner& runner, const Stage& stage, Rows rows, const Array& foreign,
                std::string_view local_path, std::string_view foreign_path,
                const std::string& as_path) {
  // Pairs of (foreign candidate value, foreign row position). An array candidate adds itself and
  // each of its elements, so tags ["a","b"] joins a local "a" as well as a local ["a","b"].
  std::vector<std::pair<const Json*, std::size_t>> index;
  std::vector<const Json*> found;
  for (std::size_t j = 0; j < foreign.size(); ++j) {
    found.clear();
    resolve_path_candidates(foreign[j], foreign_path, found);
    for (const Json* c : found) {
      index.emplace_back(c, j);
      if (c->is_array()) {
        for (const Json& e : c->get_ref<const Array&>()) index.emplace_back(&e, j);
      }
    }
  }
  // Orders by value only. stable_sort keeps equal values in foreign row order, and equal_range
  // uses the same comparator, so the probe's position 0 plays no part.
  auto by_value = [](const auto& a, const auto& b) { return compare(*a.first, *b.first) < 0; };
  std::stable_sort(index.begin(), index.end(), by_value);
  std::vector<const Json*> locals;
  std::vector<std::size_t> hits;
  std::size_t attached = 0;
  for (const Json*& r : rows) {
    found.clear();
    resolve_path_candidates(*r, local_path, found);
    locals.clear();
    for (const Json* c : found) {
      // Local arrays contribute only their elements, unlike foreign ones.
      if (c->is_array()) {
        for (const Json& e : c->get_ref<const Array&>()) locals.push_back(&e);
      } else {
        locals.push_back(c);
      }
    }
    // A missing or empty local value is probed as null, joining the foreign entries indexed with a
    // null value.
    if (locals.empty()) locals.push_back(&null_value());
    hits.clear();
    for (const Json* v : locals) {
      auto [lo, hi] =
          std::equal_range(index.begin(), index.end(), std::pair{v, std::size_t{0}}, by_value);
      for (auto it = lo; it != hi; ++it) hits.push_back(it->second);
    }
    // A foreign row hit through several local values or candidates is attached once, in foreign
    // row order.
    std::sort(hits.begin(), hits.end());
    hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
    // The count runs over all rows, so the guard bounds the stage's total output rather than one
    // row's.
    attached += hits.size();
    guard_stage_docs(stage.name, attached);
    Json joined = Json::array();
    joined.get_ref<Array&>().reserve(hits.size());
    for (std::size_t j : hits) joined.push_back(foreign[j]);
    Json row = *r;
    set_path(row, as_path, std::move(joined), Through::kReplace);
    r = runner.keep(std::move(row));
  }
  return rows;
}

}  // namespace

Rows lookup(Runner& runner, const Stage& stage, Rows rows) {
  const Json& body = stage.body;
  const Json& vars = stage.vars;
  if (!body.is_object()) fail("$lookup 需要对象，收到 {}", {type_name(body)});
  const Json* from = find_key(body, "from");
  if (from == nullptr || !from->is_string()) fail("$lookup 缺少 from");
  const Json* as = find_key(body, "as");
  if (as == nullptr || !as->is_string()) fail("$lookup 缺少 as");
  // An unknown collection is treated as empty: every row gets an empty array.
  const Array* foreign = collection_rows(runner.collections(), from->get_ref<const std::string&>());
  static const Array kNoRows;
  if (foreign == nullptr) foreign = &kNoRows;
  const std::string& as_path = as->get_ref<const std::string&>();
  const Json* local = find_key(body, "localField");
  const Json* pipeline = find_key(body, "pipeline");
  // A string localField takes the equality join even when a pipeline is given; a missing or
  // non-string foreignField falls back to the local path.
  if (local != nullptr && local->is_string()) {
    const Json* foreign_field = find_key(body, "foreignField");
    const std::string& local_path = local->get_ref<const std::string&>();
    return join_equal(runner, stage, std::move(rows), *foreign, local_path,
                      foreign_field != nullptr && foreign_field->is_string()
                          ? foreign_field->get_ref<const std::string&>()
                          : local_path,
                      as_path);
  }
  if (pipeline == nullptr && local == nullptr) {
    fail("$lookup 需要 localField/foreignField 或 pipeline 之一");
  }
  // localField is present but not a string and there is no pipeline: refused rather than joining
  // every foreign row.
  if (pipeline == nullptr) {
    fail(
        "$lookup 的 localField 必须是字符串，收到 {}（没有 pipeline "
        "时无法确定连接条件，拒绝静默连接全部外表行）",
        {type_name(*local)});
  }
  if (!pipeline->is_array()) {
    fail("$lookup 的 pipeline 必须是阶段数组，收到 {}", {type_name(*pipeline)});
  }
  const Json* let = find_key(body, "let");
  Rows foreign_rows;
  foreign_rows.reserve(foreign->size());
  for (const Json& f : *foreign) foreign_rows.push_back(&f);
  std::size_t attached = 0;
  for (const Json*& r : rows) {
    // Each row's variables start from the stage's own, and "let" entries evaluated on the row
    // override names they share.
    Json inner = vars.is_object() ? vars : Json::object();
    if (let != nullptr && let->is_object()) {
      for (const auto& [name, expr] : let->get_ref<const Object&>()) {
        inner[name] = eval_expr(expr, *r, vars, runner.matcher().constants());
      }
    }
    // The whole pipeline runs over all foreign rows once per row.
    Rows matched = runner.run(foreign_rows, *pipeline, inner);
    attached += matched.size();
    guard_stage_docs(stage.name, attached);
    Json joined = Runner::output(matched);
    Json row = *r;
    set_path(row, as_path, std::move(joined), Through::kReplace);
    r = runner.keep(std::move(row));
  }
  return rows;
}

}  // namespace varnel::local::stages
