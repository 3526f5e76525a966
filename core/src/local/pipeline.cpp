/*
 * Runs aggregation pipelines over in-memory rows. run and run_rows check their inputs and build a
 * Runner. Runner::run looks up each stage by its single key and hands it the rows of the stage
 * before, along with the count of a "$limit" that follows right after it. Rows are pointers,
 * either into the caller's collections or into the runner's store for rows a stage made, so output
 * copies them before the runner ends.
 */
#include "local/pipeline.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "error.h"
#include "local/expr/expr.h"
#include "local/value.h"

namespace varnel::local {

namespace {

using Array = Json::array_t;

// The count of a "$limit" stage right after stage i, when it is valid.
std::optional<std::uint64_t> limit_after(const Array& stages, std::size_t i) {
  // E.g. [{$sort: …}, {$limit: 5}] gives 5 for i = 0. A negative or non-integer count, or a stage
  // with extra keys, gives nullopt, and the $limit stage still runs in its own turn.
  if (i + 1 >= stages.size()) return std::nullopt;
  const Json* limit = find_key(stages[i + 1], "$limit");
  if (limit == nullptr || stages[i + 1].size() != 1) return std::nullopt;
  // Both unsigned and non-negative signed integers are accepted, since a count may be stored as
  // either.
  if (limit->is_number_unsigned()) return limit->get<std::uint64_t>();
  if (limit->is_number_integer() && limit->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(limit->get<std::int64_t>());
  }
  return std::nullopt;
}

Rows rows_of(const Array& array) {
  Rows rows;
  rows.reserve(array.size());
  for (const Json& r : array) rows.push_back(&r);
  return rows;
}

void check_collections(const Json& collections) {
  if (!collections.is_object()) {
    fail("collections 必须是对象 {集合名: [文档…]}，收到 {}", {type_name(collections)});
  }
}

void check_stages(const Json& stages) {
  if (!stages.is_array()) fail("aggregate 需要 pipeline 数组");
}

}  // namespace

void guard_stage_docs(const std::string& stage, std::size_t count) {
  // Exactly kMaxLocalStageDocs documents are allowed; one more throws.
  if (count > kMaxLocalStageDocs) {
    fail(
        "聚合阶段 {} 产生的文档数超过护栏 MAX_LOCAL_STAGE_DOCS={}（拒绝继续；先用 $match 或 "
        "$limit 缩小它的输入）",
        {stage, std::to_string(kMaxLocalStageDocs)});
  }
}

Rows Runner::run(Rows rows, const Json& stages, const Json& vars, std::size_t first) {
  DepthGuard guard(depth_, "聚合管道");
  // Treated as an array without a check here; run_rows checks it before calling.
  const auto& list = stages.get_ref<const Array&>();
  for (std::size_t i = first; i < list.size(); ++i) {
    const Json& stage = list[i];
    if (!stage.is_object()) fail("管道阶段必须是单键对象，收到 {}", {type_name(stage)});
    if (stage.size() != 1) {
      fail("管道阶段必须恰有一个键，收到 {} 个（{}）",
           {std::to_string(stage.size()), stage.dump()});
    }
    // The stage's one key is its name, and that key's value is the stage body.
    const std::string& name = stage.begin().key();
    const StageEntry* entry = find_stage(name);
    if (entry == nullptr) {
      fail("不支持的聚合阶段 {}（本地求值器拒绝静默跳过；支持 {}）", {name, stage_names()});
    }
    // Each stage takes the previous rows by move and returns the new list.
    rows = entry->run(*this, Stage{name, stage.begin().value(), vars, limit_after(list, i)},
                      std::move(rows));
  }
  return rows;
}

Json Runner::output(const Rows& rows) {
  Json out = Json::array();
  auto& arr = out.get_ref<Array&>();
  arr.reserve(rows.size());
  // Each row is copied, because the rows point into the runner's store or the caller's
  // collections.
  for (const Json* r : rows) arr.push_back(*r);
  return out;
}

const Json* Runner::keep(Json row) {
  // A deque keeps earlier elements in place on push_back, so the pointers handed out stay valid.
  store_.push_back(std::move(row));
  return &store_.back();
}

const Json::array_t* collection_rows(const Json& collections, std::string_view name) {
  const Json* rows = find_key(collections, name);
  // An absent collection yields nullptr, and run treats it as empty.
  if (rows == nullptr) return nullptr;
  if (!rows->is_array()) {
    fail("集合 \"{}\" 必须是文档数组，收到 {}", {name, type_name(*rows)});
  }
  return &rows->get_ref<const Array&>();
}

Json run(const Json& collections, std::string_view name, const Json& stages) {
  check_collections(collections);
  check_stages(stages);
  static const Array kNoRows;
  const Array* source = collection_rows(collections, name);
  // The rows point straight into collections, which outlive the call.
  return run_rows(collections, rows_of(source == nullptr ? kNoRows : *source), stages, 0, nullptr);
}

Json run_rows(const Json& collections, Rows rows, const Json& stages, std::size_t first,
              std::vector<std::ptrdiff_t>* positions) {
  auto by_address = [](const std::pair<const Json*, std::size_t>& a,
                       const std::pair<const Json*, std::size_t>& b) {
    return std::less<const Json*>()(a.first, b.first);
  };
  check_stages(stages);
  // Stages never change a row they are given: an output row that is one of
  // them is passed on unchanged.
  std::vector<std::pair<const Json*, std::size_t>> given;
  // The (address, index) pairs are sorted by address once, so each output row is then found by a
  // binary search.
  if (positions != nullptr) {
    given.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) given.emplace_back(rows[i], i);
    std::sort(given.begin(), given.end(), by_address);
  }
  Runner runner(collections);
  Rows out = runner.run(std::move(rows), stages, no_vars(), first);
  if (positions != nullptr) {
    positions->clear();
    positions->reserve(out.size());
    for (const Json* r : out) {
      auto it =
          std::lower_bound(given.begin(), given.end(), std::pair{r, std::size_t{0}}, by_address);
      // This compares addresses, not values: an output row equal to an input row but newly made
      // gets -1.
      bool found = it != given.end() && it->first == r;
      positions->push_back(found ? static_cast<std::ptrdiff_t>(it->second) : -1);
    }
  }
  // The runner and its store end on return, so the rows are copied out first.
  return Runner::output(out);
}

}  // namespace varnel::local
