// The Python class Registry and the helpers every method family uses.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>

#include "convert/arguments.h"
#include "convert/errors.h"
#include "convert/keys.h"
#include "convert/values.h"
#include "fns.h"
#include "pipeline/ast.h"
#include "schema/registry.h"

namespace varnel::py {

// The Python object behind one `Registry`: the core registry, the
// compute-callback table (shared with policy views) and the per-object
// access state (0 free, n > 0 shared users, -1 exclusive).
struct PyRegistry {
  schema::Registry core;
  FnTableHandle fns = std::make_shared<FnTable>();
  int borrow = 0;
};

// Access guards: a call that conflicts with one in progress on the same
// object raises RuntimeError at once instead of waiting.
class SharedAccess {
 public:
  explicit SharedAccess(PyRegistry& r);
  ~SharedAccess() { --r_.borrow; }
  SharedAccess(const SharedAccess&) = delete;
  SharedAccess& operator=(const SharedAccess&) = delete;

 private:
  PyRegistry& r_;
};

class ExclusiveAccess {
 public:
  explicit ExclusiveAccess(PyRegistry& r);
  ~ExclusiveAccess() { r_.borrow = 0; }
  ExclusiveAccess(const ExclusiveAccess&) = delete;
  ExclusiveAccess& operator=(const ExclusiveAccess&) = delete;

 private:
  PyRegistry& r_;
};

using RegistryClass = pybind11::class_<PyRegistry>;

// Binds a Registry method (or a module function) under the name that starts
// `text_signature` ("plan_load($self, config, files)"), which becomes its
// `__text_signature__`. The call runs under a MemoryReserve.
template <typename Target, typename F, typename... Extra>
void def_method(Target& target, std::string_view text_signature, F&& f, const Extra&... extra) {
  pybind11::options options;
  options.disable_function_signatures();
  std::string name(text_signature.substr(0, text_signature.find('(')));
  std::string doc = std::string(text_signature) + "\n--\n\n";
  target.def(name.c_str(), std::forward<F>(f), pybind11::doc(doc.c_str()),
             pybind11::call_guard<MemoryReserve>(), extra...);
}

// A `params` argument: None, or a value that converts to anything but an
// object, is an empty object. Conversion errors are raised either way. A
// NaN or an infinity inside an entry (a condition, a group) is refused; an
// entry that is one converts to null, as paging reads its numbers leniently.
inline Json params_arg(pybind11::handle h) {
  if (h.is_none()) return Json::object();
  Json value = py_to_json_finite(h.ptr(), "params", 2);
  if (!value.is_object()) return Json::object();
  return value;
}

// A list argument converted: its elements when it converts to a JSON array,
// else none.
inline Json::array_t list_arg(pybind11::handle h) {
  Json value = py_to_json(h);
  if (!value.is_array()) return {};
  return std::move(value.get_ref<Json::array_t&>());
}

// The context a method passes on: nullptr for none.
inline const policy::Context* context_ptr(const std::optional<policy::Context>& ctx) {
  return ctx ? &*ctx : nullptr;
}

// Sets d[key] = value, taking over the reference `value` holds; nullptr
// (a failed call, its error set) raises.
void set_item(PyObject* d, std::string_view key, PyObject* value);

// A new dict presized for `size` entries.
PyObject* new_dict(std::size_t size);

// The JSON form of a selection (RelAst::to_value, Ast::to_value with the
// root's `model`), written straight into Python objects.
pybind11::object selection_to_py(const pipeline::RelAst& sel, const std::string* model);

// Method families, each in its own file under methods/.
void bind_compute(RegistryClass& cls);
void bind_local(RegistryClass& cls);
void bind_naming(pybind11::module_& m);
void bind_perm(RegistryClass& cls);
void bind_plan(RegistryClass& cls);
void bind_query(RegistryClass& cls);
void bind_load(RegistryClass& cls);
void bind_datasource(RegistryClass& cls);
void bind_resource(pybind11::module_& m);

}  // namespace varnel::py
