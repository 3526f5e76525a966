// "$facet": one row holding, under each name, the output of a sub-pipeline
// over all the rows.
#include "error.h"
#include "local/pipeline.h"
#include "local/stages/stage.h"
#include "local/value.h"

namespace varnel::local::stages {

Rows facet(Runner& runner, const Stage& stage, Rows rows) {
  const Json& body = stage.body;
  if (!body.is_object()) fail("$facet 需要对象，收到 {}", {type_name(body)});
  for (const auto& [name, stages] : body.get_ref<const Json::object_t&>()) {
    if (!stages.is_array()) fail("$facet 的子管道 \"{}\" 必须是阶段数组", {name});
  }
  Json row = Json::object();
  auto& obj = row.get_ref<Json::object_t&>();
  for (const auto& [name, stages] : body.get_ref<const Json::object_t&>()) {
    obj.emplace_hint(obj.end(), name, Runner::output(runner.run(rows, stages, stage.vars)));
  }
  check_nesting(row, 0);
  return Rows{runner.keep(std::move(row))};
}

}  // namespace varnel::local::stages
