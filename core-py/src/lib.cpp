// Module initialisation and the Registry class with its catalog and policy
// methods; the other method families bind themselves from methods/.
#include "lib.h"

#include <algorithm>
#include <new>
#include <vector>

#include "policy/rbac.h"
#include "policy/view.h"

namespace varnel::py {

namespace pyb = pybind11;
using pyb::arg;

SharedAccess::SharedAccess(PyRegistry& r) : r_(r) {
  if (r_.borrow < 0)
    throw std::runtime_error("Registry already mutably borrowed by a call in progress");
  ++r_.borrow;
}

ExclusiveAccess::ExclusiveAccess(PyRegistry& r) : r_(r) {
  if (r_.borrow != 0) throw std::runtime_error("Registry already borrowed by a call in progress");
  r_.borrow = -1;
}

void set_item(PyObject* d, std::string_view key, PyObject* value) {
  if (value == nullptr) throw pyb::error_already_set();
  pyb::object owned = pyb::reinterpret_steal<pyb::object>(value);
  if (PyDict_SetItem(d, shared_str(key).ptr(), value) != 0) throw pyb::error_already_set();
}

PyObject* new_dict(std::size_t size) {
  PyObject* d = _PyDict_NewPresized(static_cast<Py_ssize_t>(size));
  if (d == nullptr) throw pyb::error_already_set();
  return d;
}

// Relations are keyed by name in ascending order, a repeated name standing
// for its last selection. Names recur from call to call and are shared str
// objects.
pyb::object selection_to_py(const pipeline::RelAst& sel, const std::string* model) {
  auto out = pyb::reinterpret_steal<pyb::object>(new_dict(model != nullptr ? 4 : 3));
  PyObject* fields = PyList_New(static_cast<Py_ssize_t>(sel.fields.size()));
  set_item(out.ptr(), "fields", fields);
  for (std::size_t i = 0; i < sel.fields.size(); ++i) {
    PyList_SET_ITEM(fields, static_cast<Py_ssize_t>(i), shared_str(sel.fields[i]).release().ptr());
  }
  if (model != nullptr) set_item(out.ptr(), "model", shared_str(*model).release().ptr());
  PyObject* params = new_dict(sel.params.size());
  set_item(out.ptr(), "params", params);
  for (const auto& [key, value] : sel.params) {
    set_item(params, key, shared_str(value).release().ptr());
  }
  std::vector<const pipeline::RelEntry*> relations;
  relations.reserve(sel.relations.size());
  for (const auto& rel : sel.relations) relations.push_back(&rel);
  std::stable_sort(relations.begin(), relations.end(),
                   [](const auto* a, const auto* b) { return a->name < b->name; });
  PyObject* by_name = new_dict(relations.size());
  set_item(out.ptr(), "relations", by_name);
  for (std::size_t i = 0; i < relations.size(); ++i) {
    if (i + 1 < relations.size() && relations[i + 1]->name == relations[i]->name) continue;
    set_item(by_name, relations[i]->name,
             selection_to_py(relations[i]->ast, nullptr).release().ptr());
  }
  return out;
}

namespace {

// The class takes part in cyclic garbage collection through its base type
// only: an instance reports nothing it holds and has nothing to clear, so the
// callbacks of its table are neither visited nor cleared by the collector.
int registry_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));  // an instance of a heap type refers to its type
  return 0;
}

// Untracked before it is torn down: the callbacks it releases may run Python
// code that starts a collection, which must not meet it half destroyed.
void registry_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  pyb::detail::pybind11_object_dealloc(self);
}

// Type slots of the class.
void registry_type_setup(PyHeapTypeObject* heap_type) {
  PyTypeObject* type = &heap_type->ht_type;
  type->tp_flags |= Py_TPFLAGS_HAVE_GC;
  type->tp_traverse = registry_traverse;
  type->tp_dealloc = registry_dealloc;
}

void bind_registry(RegistryClass& cls) {
  cls.def(pyb::init<>());

  def_method(
      cls, "has($self, name)",
      [](PyRegistry& self, pyb::handle name) {
        SharedAccess guard(self);
        return self.core.has(arg_str(name, "name"));
      },
      arg("name"));

  def_method(cls, "list($self)", [](PyRegistry& self) {
    SharedAccess guard(self);
    pyb::list out;
    for (const auto& n : self.core.list()) out.append(pyb::str(n));
    return out;
  });

  def_method(cls, "clear_schemas($self)", [](PyRegistry& self) {
    ExclusiveAccess guard(self);
    if (!self.core.is_base()) throw_fatal(schema::view_readonly_message());
    self.core.clear();
  });

  def_method(
      cls, "set_require_context($self, require)",
      [](PyRegistry& self, pyb::handle require) {
        ExclusiveAccess guard(self);
        bool value = arg_bool(require, "require");
        self.core.require_context = value;
      },
      arg("require"));

  def_method(cls, "require_context($self)", [](PyRegistry& self) {
    SharedAccess guard(self);
    return self.core.require_context;
  });

  def_method(
      cls, "set_profile($self, profile)",
      [](PyRegistry& self, pyb::handle profile) {
        ExclusiveAccess guard(self);
        std::string text = arg_str(profile, "profile");
        try {
          self.core.profile = schema::profile_from_str_or_err(text);
        } catch (const CoreError& e) {
          raise_error(PyExc_ValueError, e.message());
        }
      },
      arg("profile"));

  def_method(cls, "profile($self)", [](PyRegistry& self) {
    SharedAccess guard(self);
    return std::string(schema::profile_text(self.core.profile));
  });

  def_method(
      cls, "set_exempt_roles($self, roles)",
      [](PyRegistry& self, pyb::handle roles) {
        ExclusiveAccess guard(self);
        auto list = arg_str_seq(roles, "roles");
        policy::settings_for_change(self.core).role_rules.exempt_roles = std::move(list);
      },
      arg("roles"));

  def_method(
      cls, "set_deny_write_roles($self, roles)",
      [](PyRegistry& self, pyb::handle roles) {
        ExclusiveAccess guard(self);
        auto list = arg_str_seq(roles, "roles");
        policy::settings_for_change(self.core).role_rules.deny_write_roles = std::move(list);
      },
      arg("roles"));

  def_method(
      cls, "set_unconfigured_policy($self, policy)",
      [](PyRegistry& self, pyb::handle policy) {
        ExclusiveAccess guard(self);
        std::string text = arg_str(policy, "policy");
        policy::settings_for_change(self.core).role_rules.unconfigured_policy =
            policy::unconfigured_policy_from_str_or_err(text);
      },
      arg("policy"));

  def_method(
      cls, "set_meta_policy($self, closed, roles)",
      [](PyRegistry& self, pyb::handle closed, pyb::handle roles) {
        ExclusiveAccess guard(self);
        bool is_closed = arg_bool(closed, "closed");
        auto list = arg_str_seq(roles, "roles");
        policy::settings_for_change(self.core).meta =
            policy::MetaPolicy{is_closed, std::move(list)};
      },
      arg("closed"), arg("roles"));

  def_method(
      cls, "set_rbac($self, policy)",
      [](PyRegistry& self, pyb::handle policy) {
        ExclusiveAccess guard(self);
        auto value = optional_json(policy);
        // Parsed before the old policy is dropped, so a failure keeps it.
        policy::settings_for_change(self.core).rbac =
            value
                ? std::make_shared<const policy::RbacPolicy>(policy::RbacPolicy::from_json(*value))
                : nullptr;
      },
      arg("policy"));

  def_method(cls, "rbac_enabled($self)", [](PyRegistry& self) {
    SharedAccess guard(self);
    return policy::settings(self.core).rbac != nullptr;
  });

  // A new Registry object sharing this one's catalog snapshot and callback table.
  def_method(
      cls, "with_policy($self, policy)",
      [](PyRegistry& self, pyb::handle policy) {
        SharedAccess guard(self);
        auto overrides = policy::PolicyOverrides::from_value(py_to_json(policy));
        return PyRegistry{policy::with_policy(self.core, overrides), self.fns};
      },
      arg("policy"));
}

}  // namespace

}  // namespace varnel::py

PYBIND11_MODULE(varnel_py, m) {
  namespace vp = varnel::py;
  m.doc() = "varnel: the planning core of a document-oriented data store";

  pybind11::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const varnel::CoreError& e) {
      vp::set_core_error(e);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();  // the preallocated MemoryError: nothing more to allocate
    }
  });

  vp::RegistryClass cls(m, "Registry", pybind11::custom_type_setup(vp::registry_type_setup));
  vp::bind_registry(cls);
  vp::bind_compute(cls);
  vp::bind_datasource(cls);
  vp::bind_load(cls);
  vp::bind_local(cls);
  vp::bind_perm(cls);
  vp::bind_plan(cls);
  vp::bind_query(cls);

  vp::def_method(m, "system_context()", [] {
    pybind11::dict d;
    d["internal"] = true;
    return d;
  });
  vp::bind_naming(m);
  vp::bind_resource(m);
  vp::init_fatal_error();
}
