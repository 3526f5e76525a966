// Python values from outside, written as Python literals and converted by
// the module's value converter in an embedded interpreter: converting to
// JSON either succeeds or raises a Python exception; a conversion reported
// exact gives back an equal object of the same types and key order; the
// fidelity check that runs no Python code agrees with it; and the
// conversion into a reused buffer, and the one refusing non-finite floats,
// give the same value.
// libFuzzer options: -max_len=4096 -dict=fuzz/convert.dict -detect_leaks=0

#include <Python.h>
#include <pybind11/embed.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "convert/values.h"

using namespace varnel;
namespace pyb = pybind11;

namespace {

// Equal, with the same types all the way down and dict keys in the same
// order (a float NaN equals a NaN).
bool same(PyObject* a, PyObject* b) {
  if (Py_TYPE(a) != Py_TYPE(b)) return false;
  if (PyFloat_CheckExact(a)) {
    double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  if (PyList_CheckExact(a)) {
    if (PyList_GET_SIZE(a) != PyList_GET_SIZE(b)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(a); ++i) {
      if (!same(PyList_GET_ITEM(a, i), PyList_GET_ITEM(b, i))) return false;
    }
    return true;
  }
  if (PyDict_CheckExact(a)) {
    if (PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return false;
    Py_ssize_t i = 0, j = 0;
    PyObject *ka, *va, *kb, *vb;
    while (PyDict_Next(a, &i, &ka, &va) && PyDict_Next(b, &j, &kb, &vb)) {
      if (!same(ka, kb) || !same(va, vb)) return false;
    }
    return true;
  }
  int eq = PyObject_RichCompareBool(a, b, Py_EQ);
  if (eq < 0) PyErr_Clear();
  return eq == 1;
}

// ast.literal_eval of an interpreter started once and kept to the end.
pyb::handle literal_eval() {
  static PyObject* eval = [] {
    pyb::initialize_interpreter();
    return pyb::object(pyb::module_::import("ast").attr("literal_eval")).release().ptr();
  }();
  return eval;
}

}  // namespace

// What the interpreter keeps until the process ends is no leak of the
// converter's.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpython3";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pyb::handle eval = literal_eval();
  PyObject* text = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(data),
                                        static_cast<Py_ssize_t>(size), "strict");
  if (text == nullptr) {
    PyErr_Clear();
    return 0;
  }
  pyb::object value = pyb::reinterpret_steal<pyb::object>(PyObject_CallOneArg(eval.ptr(), text));
  Py_DECREF(text);
  if (!value) {
    PyErr_Clear();
    return 0;
  }

  py::Fidelity fidelity;
  Json json;
  try {
    py::ConversionBudget budget;
    json = py::py_to_json(value.ptr(), budget, fidelity, 0);
  } catch (const pyb::error_already_set&) {
    // Refused with a Python exception, and judged not lossless without
    // converting.
    try {
      py::ConversionBudget budget;
      if (py::fidelity_of(value.ptr(), 0, budget).lossless) __builtin_trap();
    } catch (const pyb::error_already_set&) {
    }
    return 0;
  }
  py::ConversionBudget budget;
  py::Fidelity judged = py::fidelity_of(value.ptr(), 0, budget);
  // Key order is judged only of what converts without loss.
  if (judged.lossless != fidelity.lossless ||
      (fidelity.lossless && judged.ascending != fidelity.ascending)) {
    __builtin_trap();
  }
  // The conversion that refuses non-finite floats gives the same value or
  // refuses.
  try {
    if (py::py_to_json_finite(value.ptr(), "value") != json) __builtin_trap();
  } catch (const pyb::error_already_set&) {
  }
  pyb::object back = py::json_to_py(json);
  if (fidelity.exact() && !same(value.ptr(), back.ptr())) __builtin_trap();
  if (py::py_to_json(back) != json) __builtin_trap();
  if (fidelity.lossless) {
    // A buffer kept from input to input, as the callers reuse theirs.
    static Json buffer;
    py::py_to_json_into(buffer, value.ptr());
    if (buffer != json) __builtin_trap();
  }
  return 0;
}
