// Conversion between Python objects and JSON values.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstddef>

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
