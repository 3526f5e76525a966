// "$replaceRoot": every row replaced by the document its "newRoot"
// expression gives.
#include "error.h"
#include "local/expr/expr.h"
#include "local/pipeline.h"
#include "local/reads.h"
#include "local/stages/stage.h"
#include "local/value.h"

namespace varnel::local::stages {

Rows replace_root(Runner& runner, const Stage& stage, Rows rows) {
  if (!stage.body.is_object()) fail("$replaceRoot 需要对象，收到 {}", {type_name(stage.body)});
  const Json* root = find_key(stage.body, "newRoot");
  if (root == nullptr) fail("$replaceRoot 缺少 newRoot");
  for (const Json*& r : rows) {
    // Evaluated per row; one result that is not a document, such as a string from "$name", fails
    // the whole stage.
    Value v = evaluate(*root, *r, stage.vars, runner.matcher().constants());
    if (!v->is_object()) {
      fail("$replaceRoot.newRoot 求值结果必须是文档，收到 {}", {type_name(*v)});
    }
    check_nesting(*v, 0);
    r = runner.keep(std::move(v).take());
  }
  return rows;
}

// The body's "newRoot" key is a name, not a reference; later stages read the new roots, hence made
// rows.
Passes replace_root_reads(const Json& body, KeySet& keys) {
  add_expression_reads(body, keys);
  return Passes::kMadeRows;
}

}  // namespace varnel::local::stages
