// Conversion between Python objects and JSON values.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string_view>

#include "types.h"

namespace varnel::py {

namespace pyb = pybind11;

// Python object -> JSON value. Raises TypeError for unsupported types,
// integers beyond the double range and nesting deeper than kMaxDepth; the
// error is thrown as pybind11::error_already_set.
Json py_to_json(PyObject* obj);
inline Json py_to_json(pyb::handle h) {
  return py_to_json(h.ptr());
}
// py_to_json of a condition or a document to be written: a NaN or an
// infinity `finite_from` or more levels down (0: anywhere) raises TypeError
// naming where it is (`name`, then the keys and [indices] down to it);
// shallower ones convert to null as py_to_json converts them.
Json py_to_json_finite(PyObject* obj, std::string_view name, std::size_t finite_from = 0);
inline Json py_to_json_finite(pyb::handle h, std::string_view name) {
  return py_to_json_finite(h.ptr(), name);
}
// Also reports whether json_to_py of the result gives back an equal object
// of the same types and key order, so the caller may hand `obj` itself back
// instead of a converted copy. `depth` is where `obj` sits inside the
// argument it belongs to (the nesting bound counts from the argument).
Json py_to_json(PyObject* obj, bool& exact, std::size_t depth = 0);

// Whether py_to_json converts obj (found at `depth`) exactly and without
// error. Runs no Python code.
bool converts_exactly(PyObject* obj, std::size_t depth);

// py_to_json of an object that converts exactly, into `target`, reusing
// its storage where the shapes agree (a buffer refilled for every document
// allocates little). Runs no Python code.
void py_to_json_into(Json& target, PyObject* obj);

// JSON value -> new Python object; dicts iterate in ascending key order.
pyb::object json_to_py(const Json& value);

// The value under `key` in `dict` (borrowed), or null when absent; a failed
// lookup (a key whose comparison raises) is thrown.
PyObject* dict_get(PyObject* dict, PyObject* key);

}  // namespace varnel::py
