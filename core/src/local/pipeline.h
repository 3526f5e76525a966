// Aggregation pipelines over in-memory collections: the runner that takes
// rows through the stages of stages/stage.h. Unsupported stages, operators
// and option forms are refused with a message naming them.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "local/filter.h"
#include "local/stages/stage.h"
#include "types.h"

namespace varnel::local {

// The most documents one stage may make: rows "$unwind" makes from array
// elements, documents one "$lookup" attaches to the rows (all rows
// together). The stages that only keep, drop or reshape the rows they are
// given stay within the size of their input.
inline constexpr std::size_t kMaxLocalStageDocs = 100000;

// Throws when a stage has made `count` documents, more than
// kMaxLocalStageDocs. Called as they are made, before the next is.
void guard_stage_docs(const std::string& stage, std::size_t count);

// Runs pipelines over rows for one command: it keeps the rows the stages
// make until it ends, and the matcher its "$match" stages share.
class Runner {
 public:
  // `collections` serves the stages that read other collections.
  explicit Runner(const Json& collections) : collections_(collections) {}

  // Runs stages[first..] (an array) over the rows.
  Rows run(Rows rows, const Json& stages, const Json& vars, std::size_t first = 0);

  // The rows as an array of copies.
  static Json output(const Rows& rows);

  // Keeps a row a stage made; the pointer stays valid until the runner ends.
  const Json* keep(Json row);

  const Json& collections() const { return collections_; }
  Matcher& matcher() { return matcher_; }

 private:
  const Json& collections_;
  std::deque<Json> store_;  // rows made by the stages
  Matcher matcher_;
  std::size_t depth_ = 0;
};

// The rows of a collection: a borrowed array, or nullptr when absent.
const Json::array_t* collection_rows(const Json& collections, std::string_view name);

// Runs the stages over a collection and returns the output rows (an array).
Json run(const Json& collections, std::string_view name, const Json& stages);
// Runs stages[first..] (an array) with no variables over rows that outlive
// the call. `positions`, when given, receives for each output row the
// index in `rows` of the row it is, passed on unchanged, or -1.
Json run_rows(const Json& collections, Rows rows, const Json& stages, std::size_t first,
              std::vector<std::ptrdiff_t>* positions);

}  // namespace varnel::local
