// "$unwind": one row per element of the array at a path.
#include "error.h"
#include "local/pipeline.h"
#include "local/stages/stage.h"
#include "local/value.h"

namespace varnel::local::stages {

Rows unwind(Runner& runner, const Stage& stage, Rows rows) {
  const Json& body = stage.body;
  if (!body.is_object()) fail("$unwind 需要对象，收到 {}", {type_name(body)});
  const Json* path_value = find_key(body, "path");
  if (path_value == nullptr || !path_value->is_string()) fail("$unwind 缺少 path");
  bool preserve = false;
  if (const Json* p = find_key(body, "preserveNullAndEmptyArrays")) {
    if (!p->is_boolean()) {
      fail("$unwind.preserveNullAndEmptyArrays 必须是布尔，收到 {}", {type_name(*p)});
    }
    preserve = p->get<bool>();
  }
  std::string_view path = path_value->get_ref<const std::string&>();
  if (!path.empty() && path[0] == '$') path.remove_prefix(1);
  Rows out;
  std::size_t made = 0;
  for (const Json* r : rows) {
    const Json* v = get_path(*r, path);
    if (v != nullptr && v->is_array() && !v->empty()) {
      // The row is copied once without the array, then once per element.
      Json shell = *r;
      *get_path(shell, path) = nullptr;
      for (const Json& e : v->get_ref<const Json::array_t&>()) {
        guard_stage_docs(stage.name, ++made);
        Json row = shell;
        *get_path(row, path) = e;
        out.push_back(runner.keep(std::move(row)));
      }
    } else if (v != nullptr && !v->is_null() && !v->is_array()) {
      out.push_back(r);
    } else if (preserve && v == nullptr) {
      out.push_back(r);  // a missing path removes nothing from the row
    } else if (preserve) {
      Json row = *r;
      remove_object_path(row, path);
      out.push_back(runner.keep(std::move(row)));
    }
  }
  return out;
}

}  // namespace varnel::local::stages
