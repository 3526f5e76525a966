// "$project": every row projected, computed entries included.
#include "error.h"
#include "local/pipeline.h"
#include "local/projection.h"
#include "local/stages/stage.h"

namespace varnel::local::stages {

Rows project(Runner& runner, const Stage& stage, Rows rows) {
  if (rows.empty()) return rows;
  Projection projection = Projection::stage(stage.body);
  if (projection.keeps_document()) return rows;
  for (const Json*& r : rows)
    r = runner.keep(projection.apply(*r, stage.vars, runner.matcher().constants()));
  return rows;
}

// Unless it keeps the rows as they are, the rows after it are made from
// what it read. A projection that is refused reads nothing: it fails on
// the first row.
Passes project_reads(const Json& body, KeySet& keys) {
  try {
    Projection p = Projection::stage(body);
    if (p.keeps_document()) return Passes::kDocuments;
    p.add_reads(keys);
  } catch (const CoreError&) {
  }
  return Passes::kMadeRows;
}

}  // namespace varnel::local::stages
