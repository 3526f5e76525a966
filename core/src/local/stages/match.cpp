// "$match": the rows the filter selects.
#include "local/pipeline.h"
#include "local/reads.h"
#include "local/stages/stage.h"

namespace varnel::local::stages {

// Filters in place: kept pointers move forward in order, then the tail is cut, so no rows are
// made.
Rows match(Runner& runner, const Stage& stage, Rows rows) {
  Matcher& matcher = runner.matcher();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (matcher.matches(*rows[i], stage.body, stage.vars)) rows[kept++] = rows[i];
  }
  rows.resize(kept);
  return rows;
}

// The output is a subset of the documents, so later stages still read documents.
Passes match_reads(const Json& body, KeySet& keys) {
  add_filter_reads(body, keys);
  return Passes::kDocuments;
}

}  // namespace varnel::local::stages
