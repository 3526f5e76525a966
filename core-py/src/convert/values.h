// Conversion between Python objects and JSON values.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "types.h"

namespace varnel::py {

namespace pyb = pybind11;

// The size of one value converted from Python, counted as it converts. An
// object referenced many times counts at every reference (a few small
// objects may stand for an exponentially large value), so a conversion
// past these bounds is refused instead of exhausting time and memory.
inline constexpr std::uint64_t kMaxConvertedNodes = 10'000'000;
inline constexpr std::uint64_t kMaxConvertedBytes = std::uint64_t{2} << 30;  // of text

class ConversionBudget {
 public:
  // One value (of any type) converted or checked.
  void node() {
    if (++nodes_ > kMaxConvertedNodes) refuse();
  }
  // The UTF-8 bytes of a text (a str value or a key).
  void text(std::size_t bytes) {
    bytes_ += bytes;
    if (bytes_ > kMaxConvertedBytes) refuse();
  }

 private:
  // Raises TypeError naming the bound passed.
  [[noreturn]] void refuse() const;

  std::uint64_t nodes_ = 0;
  std::uint64_t bytes_ = 0;
};

// How a value converts. `lossless` while py_to_json keeps its types and
// values: exact None/bool/int/float/str/list/dict, 64-bit ints, finite
// floats, str keys and values with a UTF-8 form. `ascending` while every
// dict in it also has its keys in ascending byte order, so that json_to_py
// of the conversion gives back an equal object with the same key order.
struct Fidelity {
  bool lossless = true;
  bool ascending = true;
  bool exact() const { return lossless && ascending; }
};

// Python object -> JSON value. Raises TypeError for unsupported types,
// integers beyond the double range, nesting deeper than kMaxDepth and
// values past the bounds of a ConversionBudget; the error is thrown as
// pybind11::error_already_set.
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
// Also reports how `obj` converts (`fidelity` is only ever cleared), for a
// caller that may hand `obj` itself back instead of a converted copy.
// `depth` is where `obj` sits inside the argument it belongs to (the
// nesting bound counts from the argument), `budget` the argument's.
Json py_to_json(PyObject* obj, ConversionBudget& budget, Fidelity& fidelity, std::size_t depth);

// How py_to_json would convert obj (found at `depth`), without converting
// it: not lossless also when the conversion fails. Counts what it walks in
// `budget` (and raises past its bounds). Runs no Python code.
Fidelity fidelity_of(PyObject* obj, std::size_t depth, ConversionBudget& budget);

// The size of the UTF-8 text of a str, or kNoUtf8 when it has none (a
// lone surrogate).
inline constexpr std::size_t kNoUtf8 = SIZE_MAX;
std::size_t utf8_size(PyObject* str);

// Whether an int converts without loss: it fits a signed or an unsigned
// 64-bit integer.
bool fits_64_bits(PyObject* obj);

// py_to_json of a lossless object, into `target`, reusing its storage
// where the shapes agree (a buffer refilled for every document allocates
// little). Runs no Python code.
void py_to_json_into(Json& target, PyObject* obj);

// Copies of lossless objects as json_to_py(py_to_json(obj)) gives them,
// with every dict's keys ascending, but sharing what needs no change: the
// values that are not containers, and the lists and dicts in which every
// dict's keys already ascend. Remembers per depth the last few key lists
// it sorted there: a dict with the same key objects in the same order (as
// the documents of one collection mostly have) is copied from a dict of
// those keys in ascending order, which takes its values in place. Runs no
// Python code.
class AscendingCopy {
 public:
  pyb::object operator()(PyObject* obj) { return copy(obj, 0); }

 private:
  // Key lists remembered per depth.
  static constexpr std::size_t kRemembered = 8;

  // A key list (held, so that no other object takes the address of one of
  // its keys), and a dict of its keys in ascending order (their values
  // None) that copies start from.
  struct Order {
    std::vector<pyb::object> keys;
    pyb::object sorted;
  };
  struct Level {
    std::vector<std::pair<PyObject*, pyb::object>> entries;  // of the dict at hand
    std::vector<Order> orders;
    std::size_t next = 0;  // the order to replace next
  };

  pyb::object copy(PyObject* obj, std::size_t depth);
  pyb::object copy_dict(PyObject* dict, std::size_t depth);
  static const Order& order_of(Level& level);

  std::vector<Level> levels_;
};

// JSON value -> new Python object; dicts iterate in ascending key order.
pyb::object json_to_py(const Json& value);

// The value under `key` in `dict` (borrowed), or null when absent; a failed
// lookup (a key whose comparison raises) is thrown.
PyObject* dict_get(PyObject* dict, PyObject* key);

}  // namespace varnel::py
