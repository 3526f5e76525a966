/*
 * Reads method arguments from Python handles by their exact Python type, raising TypeError through
 * argument_error with the argument's name and the type actually received. It also wraps the JSON
 * conversions for optional arguments and the request context, with None read as absent.
 */
#include "convert/arguments.h"

#include "convert/keys.h"
#include "convert/values.h"

namespace varnel::py {

namespace {

std::string type_name(PyObject* obj) {
  return Py_TYPE(obj)->tp_name;
}

}  // namespace

void argument_error(const char* name, const char* expected, pyb::handle got) {
  throw pyb::type_error(std::string("argument '") + name + "': expected " + expected + ", got " +
                        type_name(got.ptr()));
}

std::string arg_str(pyb::handle h, const char* name) {
  if (!PyUnicode_Check(h.ptr())) argument_error(name, "str", h);
  return std::string(utf8_of(h.ptr()));
}

bool arg_bool(pyb::handle h, const char* name) {
  if (!PyBool_Check(h.ptr())) argument_error(name, "bool", h);
  // PyBool_Check admits only True and False, so an int such as 1 is refused rather than read as
  // true.
  return h.ptr() == Py_True;
}

std::vector<std::string> arg_str_seq(pyb::handle h, const char* name) {
  // A str is itself a sequence, so without this test "ab" would read as ["a", "b"].
  if (PyUnicode_Check(h.ptr()) || !PySequence_Check(h.ptr())) {
    argument_error(name, "a sequence of str", h);
  }
  // PySequence_Fast yields a list or tuple (a new reference, stolen here), so items are then read
  // by index; `name` becomes its error message when the argument cannot be iterated.
  pyb::object seq = pyb::reinterpret_steal<pyb::object>(PySequence_Fast(h.ptr(), name));
  if (!seq) throw pyb::error_already_set();
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.ptr(), i);
    if (!PyUnicode_Check(item)) {
      // Indices count from 0: ["a", 2] reports element 1 as int.
      throw pyb::type_error(std::string("argument '") + name + "': element " + std::to_string(i) +
                            " is " + type_name(item) + ", expected str");
    }
    out.emplace_back(utf8_of(item));
  }
  return out;
}

std::optional<Json> optional_json(pyb::handle h) {
  if (h.is_none()) return std::nullopt;
  return py_to_json(h);
}

std::optional<Json> optional_finite_json(pyb::handle h, const char* name) {
  if (h.is_none()) return std::nullopt;
  return py_to_json_finite(h, name);
}

pyb::object sorted_set(const std::optional<std::set<std::string>>& names) {
  if (!names) return pyb::none();
  pyb::list out;
  // A std::set iterates in ascending order, so the list comes out sorted.
  for (const auto& n : *names) out.append(pyb::str(n));
  return out;
}

std::optional<policy::Context> context_arg(pyb::handle h) {
  if (h.is_none()) return std::nullopt;
  // Anything else read as no context would make the caller the trusted one.
  if (!PyDict_Check(h.ptr())) argument_error("ctx", "dict or None", h);
  return policy::context_from_value(py_to_json(h));
}

}  // namespace varnel::py
