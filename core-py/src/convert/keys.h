// The str objects of keys and other short texts: their UTF-8 text, their
// order, and the cache that shares them from call to call.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace varnel::py {

namespace pyb = pybind11;

// The UTF-8 text of a str object; a failed encoding (a lone surrogate) is
// thrown.
inline std::string_view utf8_of(PyObject* str) {
  if (PyUnicode_IS_COMPACT_ASCII(str)) {
    return {static_cast<const char*>(PyUnicode_DATA(str)),
            static_cast<std::size_t>(PyUnicode_GET_LENGTH(str))};
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) throw pyb::error_already_set();
  return {data, static_cast<std::size_t>(size)};
}

// The order of the UTF-8 texts of two encodable str objects, which is
// their code point order.
inline int compare_text(PyObject* a, PyObject* b) {
  if (PyUnicode_IS_COMPACT_ASCII(a) && PyUnicode_IS_COMPACT_ASCII(b)) {
    const auto* x = static_cast<const unsigned char*>(PyUnicode_DATA(a));
    const auto* y = static_cast<const unsigned char*>(PyUnicode_DATA(b));
    Py_ssize_t na = PyUnicode_GET_LENGTH(a);
    Py_ssize_t nb = PyUnicode_GET_LENGTH(b);
    for (Py_ssize_t i = 0, n = std::min(na, nb); i < n; ++i) {
      if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    }
    return na < nb ? -1 : na > nb ? 1 : 0;
  }
  return PyUnicode_Compare(a, b);
}

// A new str of `text`, or nullptr with the error set.
inline PyObject* new_str(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The str objects of object keys and other short texts that repeat, kept
// across conversions: the same keys (stage operators, field names) come back
// call after call, and a shared key spares its allocation and, as a str
// caches its hash, the hashing on every dict insert. The cache is direct-mapped: a key whose slot
// holds another replaces it, so the cache stays small whatever the input. Only ASCII keys of at
// most kMaxLength bytes are kept; they compare by their bytes. Conversions run with the GIL held,
// which guards the slots.
class KeyCache {
 public:
  // A new reference to the str of `key`, or nullptr with the error set.
  PyObject* get(std::string_view key) {
    if (key.size() > kMaxLength) return new_str(key);
    // Whole words, then the tail byte by byte (a fixed-size copy compiles to
    // one load; a variable one to a call).
    std::uint64_t hash = key.size();
    std::uint64_t bits = 0;
    auto mix = [&](std::uint64_t word) {
      bits |= word;
      hash = (hash ^ word) * 0x9e3779b97f4a7c15ULL;
    };
    std::size_t i = 0;
    for (; i + 8 <= key.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, key.data() + i, 8);
      mix(word);
    }
    if (i < key.size()) {
      std::uint64_t word = 0;
      for (std::size_t shift = 0; i < key.size(); ++i, shift += 8) {
        word |= std::uint64_t{static_cast<unsigned char>(key[i])} << shift;
      }
      mix(word);
    }
    if ((bits & 0x8080808080808080ULL) != 0) return new_str(key);
    // The top bits of the product are the best mixed.
    PyObject*& slot = slots_[hash >> (64 - kSlotBits)];
    if (slot != nullptr && static_cast<std::size_t>(PyUnicode_GET_LENGTH(slot)) == key.size() &&
        std::memcmp(PyUnicode_DATA(slot), key.data(), key.size()) == 0) {
      return Py_NewRef(slot);
    }
    PyObject* made = new_str(key);
    if (made == nullptr) return nullptr;
    Py_XSETREF(slot, Py_NewRef(made));
    return made;
  }

 private:
  static constexpr std::size_t kMaxLength = 48;
  static constexpr int kSlotBits = 11;
  std::array<PyObject*, std::size_t{1} << kSlotBits> slots_{};
};

// The one cache of the module.
inline KeyCache g_keys;

// The str of a short text that recurs from call to call (a key, a token):
// the same object is handed out again while it stays cached.
inline pyb::object shared_str(std::string_view text) {
  PyObject* str = g_keys.get(text);
  if (str == nullptr) throw pyb::error_already_set();
  return pyb::reinterpret_steal<pyb::object>(str);
}

// A key as an interned str, like the keys of most dicts, so that looking
// it up mostly compares pointers.
inline pyb::object interned_str(const std::string& text) {
  PyObject* key = new_str(text);
  if (key == nullptr) throw pyb::error_already_set();
  PyUnicode_InternInPlace(&key);
  return pyb::reinterpret_steal<pyb::object>(key);
}

}  // namespace varnel::py
