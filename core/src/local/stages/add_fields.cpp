// "$addFields" (and its alias "$set"): every row with the computed paths
// written, each computed over the row as the earlier ones left it.
#include "error.h"
#include "local/expr/expr.h"
#include "local/pipeline.h"
#include "local/stages/stage.h"
#include "local/value.h"

namespace varnel::local::stages {

Rows add_fields(Runner& runner, const Stage& stage, Rows rows) {
  if (!stage.body.is_object()) fail("{} 需要对象，收到 {}", {stage.name, type_name(stage.body)});
  Constants& constants = runner.matcher().constants();
  for (const Json*& r : rows) {
    Json row = *r;
    for (const auto& [path, expr] : stage.body.get_ref<const Json::object_t&>()) {
      set_path(row, path, evaluate(expr, row, stage.vars, constants).take(), Through::kReplace);
    }
    r = runner.keep(std::move(row));
  }
  return rows;
}

}  // namespace varnel::local::stages
