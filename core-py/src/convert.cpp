#include "convert.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace varnel::py {

namespace {

PyObject* g_fatal_error = nullptr;

// The str of a message, made with its length so that a message quoting
// the caller's text keeps what follows a NUL character. nullptr with the
// error set on failure.
PyObject* message_text(std::string_view message) {
  return PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
}

[[noreturn]] void throw_type_error(std::string_view message) {
  raise_error(PyExc_TypeError, message);
}

std::string_view utf8_of(PyObject* str) {
  if (PyUnicode_IS_COMPACT_ASCII(str)) {
    return {static_cast<const char*>(PyUnicode_DATA(str)),
            static_cast<std::size_t>(PyUnicode_GET_LENGTH(str))};
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) throw pyb::error_already_set();
  return {data, static_cast<std::size_t>(size)};
}

std::string type_name(PyObject* obj) {
  return Py_TYPE(obj)->tp_name;
}

// Whether a str has a UTF-8 form (lone surrogates have none).
bool encodable(PyObject* s) {
  if (!PyUnicode_IS_READY(s)) return false;
  int kind = PyUnicode_KIND(s);
  if (kind == PyUnicode_1BYTE_KIND) return true;
  const void* data = PyUnicode_DATA(s);
  for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c >= 0xD800 && c <= 0xDFFF) return false;
  }
  return true;
}

// The order of the UTF-8 texts of two encodable str objects, which is
// their code point order.
int compare_text(PyObject* a, PyObject* b) {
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

bool fits_64_bits(PyObject* obj) {
#if PY_VERSION_HEX < 0x030C0000
  if (Py_ABS(Py_SIZE(obj)) <= 2) return true;  // at most two 30-bit digits
#endif
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (overflow == 0) return true;
  if (overflow < 0) return false;
  PyLong_AsUnsignedLongLong(obj);
  if (!PyErr_Occurred()) return true;
  PyErr_Clear();
  return false;
}

// Whether the entries of an exact dict convert exactly: str keys with a
// UTF-8 form, in ascending order, and values that convert exactly.
bool exact_entries(PyObject* dict, std::size_t depth) {
  if (depth >= kMaxDepth) return false;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  PyObject* previous = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key) || !encodable(key)) return false;
    if (previous != nullptr && compare_text(previous, key) >= 0) return false;
    if (!converts_exactly(value, depth + 1)) return false;
    previous = key;
  }
  return true;
}

// Python -> JSON. `exact` stays true while the value converts back by
// json_to_py to an equal object of the same types and key order: only
// exact None/bool/int/float/str/list/dict, 64-bit ints, finite floats, and
// dicts whose str keys already ascend in byte order.
class ToJson {
 public:
  bool exact = true;

  Json convert(PyObject* obj, std::size_t depth) {
    if (PyUnicode_CheckExact(obj)) return Json(Json::string_t(utf8_of(obj)));
    if (PyLong_CheckExact(obj)) return convert_int(obj);
    if (PyDict_CheckExact(obj)) return convert_dict(obj, depth);
    if (PyList_CheckExact(obj)) return convert_sequence(obj, true, depth);
    if (PyFloat_CheckExact(obj)) return convert_float(PyFloat_AS_DOUBLE(obj));
    if (obj == Py_None) return Json();
    if (Py_IS_TYPE(obj, &PyBool_Type)) return Json(obj == Py_True);
    // Subclasses and tuples convert like their base types but come back as
    // the base types.
    exact = false;
    if (PyLong_Check(obj)) return convert_int(obj);
    if (PyFloat_Check(obj)) return convert_float(PyFloat_AS_DOUBLE(obj));
    if (PyUnicode_Check(obj)) return Json(Json::string_t(utf8_of(obj)));
    if (PyList_Check(obj)) return convert_sequence(obj, true, depth);
    if (PyDict_Check(obj)) return convert_dict(obj, depth);
    if (PyTuple_Check(obj)) return convert_sequence(obj, false, depth);
    throw_type_error("不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）");
  }

 private:
  static void check_depth(std::size_t depth) {
    if (depth >= kMaxDepth) {
      throw_type_error("值的嵌套深度超过上限 " + std::to_string(kMaxDepth) + " 层");
    }
  }

  Json convert_float(double d) {
    if (std::isfinite(d)) return Json(d);
    exact = false;
    return Json();
  }

  Json convert_int(PyObject* obj) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow == 0) {
      if (v == -1 && PyErr_Occurred()) throw pyb::error_already_set();
      return Json(static_cast<std::int64_t>(v));
    }
    if (overflow > 0) {
      unsigned long long u = PyLong_AsUnsignedLongLong(obj);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        return Json(static_cast<std::uint64_t>(u));
      }
      PyErr_Clear();
    }
    double d = PyLong_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      throw_type_error("整数超出 JSON 文档模型可表示的范围（需在 64 位整数或双精度浮点数范围内）");
    }
    exact = false;
    return Json(d);
  }

  Json convert_sequence(PyObject* obj, bool is_list, std::size_t depth) {
    check_depth(depth);
    Json out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    Py_ssize_t n = is_list ? PyList_GET_SIZE(obj) : PyTuple_GET_SIZE(obj);
    arr.reserve(static_cast<std::size_t>(n));
    // A list may change while its elements convert (str() of a dict key runs
    // Python code), so its size is read again on every step.
    for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(obj) : n); ++i) {
      PyObject* item = is_list ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i);
      Py_INCREF(item);
      try {
        arr.push_back(convert(item, depth + 1));
      } catch (...) {
        Py_DECREF(item);
        throw;
      }
      Py_DECREF(item);
    }
    return out;
  }

  Json convert_dict(PyObject* obj, std::size_t depth) {
    check_depth(depth);
    Json out = Json::object();
    auto& map = out.get_ref<Json::object_t&>();
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    const Py_ssize_t size = PyDict_GET_SIZE(obj);
    while (PyDict_Next(obj, &pos, &key, &value)) {
      pyb::object k = pyb::reinterpret_borrow<pyb::object>(key);
      pyb::object v = pyb::reinterpret_borrow<pyb::object>(value);
      Json::string_t key_text;
      if (PyUnicode_CheckExact(key)) {
        key_text = utf8_of(key);
      } else {
        exact = false;
        pyb::object s = pyb::reinterpret_steal<pyb::object>(
            PyUnicode_Check(key) ? Py_NewRef(key) : PyObject_Str(key));
        if (!s) throw pyb::error_already_set();
        key_text = utf8_of(s.ptr());
      }
      Json converted = convert(v.ptr(), depth + 1);
      if (PyDict_GET_SIZE(obj) != size) throw_fatal("dictionary changed size during conversion");
      // Keys that arrive in ascending order are appended at the end.
      if (map.empty() || map.rbegin()->first < key_text) {
        map.emplace_hint(map.end(), std::move(key_text), std::move(converted));
      } else {
        exact = false;
        map.insert_or_assign(std::move(key_text), std::move(converted));
      }
    }
    return out;
  }
};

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
    if (key.size() > kMaxLength) return text(key);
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
    if ((bits & 0x8080808080808080ULL) != 0) return text(key);
    // The top bits of the product are the best mixed.
    PyObject*& slot = slots_[hash >> (64 - kSlotBits)];
    if (slot != nullptr && static_cast<std::size_t>(PyUnicode_GET_LENGTH(slot)) == key.size() &&
        std::memcmp(PyUnicode_DATA(slot), key.data(), key.size()) == 0) {
      return Py_NewRef(slot);
    }
    PyObject* made = text(key);
    if (made == nullptr) return nullptr;
    Py_XSETREF(slot, Py_NewRef(made));
    return made;
  }

  static PyObject* text(std::string_view s) {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  }

 private:
  static constexpr std::size_t kMaxLength = 48;
  static constexpr int kSlotBits = 11;
  std::array<PyObject*, std::size_t{1} << kSlotBits> slots_{};
};

KeyCache g_keys;

// Results nest deeper than the values the core accepts only where a
// command builds nesting (long written paths, stages applied one after
// another); past this bound they are refused instead of being converted
// with ever deeper recursion.
constexpr std::size_t kMaxResultDepth = 8 * kMaxDepth;

// Sets the refusal of a result nested too deep; returns nullptr.
PyObject* too_deep() {
  set_core_error(
      CoreError(format("结果的嵌套深度超过上限 {} 层", {std::to_string(kMaxResultDepth)})));
  return nullptr;
}

// JSON -> Python.
PyObject* to_py(const Json& v, std::size_t depth) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return Py_NewRef(v.get<bool>() ? Py_True : Py_False);
    case Json::value_t::number_integer:
      return PyLong_FromLongLong(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return PyLong_FromUnsignedLongLong(v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return PyFloat_FromDouble(v.get<double>());
    case Json::value_t::string:
      return KeyCache::text(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      if (depth >= kMaxResultDepth) return too_deep();
      const auto& arr = v.get_ref<const Json::array_t&>();
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(arr.size()));
      if (list == nullptr) return nullptr;
      for (std::size_t i = 0; i < arr.size(); ++i) {
        PyObject* item = to_py(arr[i], depth + 1);
        if (item == nullptr) {
          Py_DECREF(list);
          return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
      }
      return list;
    }
    case Json::value_t::object: {
      if (depth >= kMaxResultDepth) return too_deep();
      const auto& map = v.get_ref<const Json::object_t&>();
      PyObject* dict = _PyDict_NewPresized(static_cast<Py_ssize_t>(map.size()));
      if (dict == nullptr) return nullptr;
      for (const auto& [k, val] : map) {
        PyObject* key = g_keys.get(k);
        PyObject* item = key != nullptr ? to_py(val, depth + 1) : nullptr;
        int rc = item != nullptr ? PyDict_SetItem(dict, key, item) : -1;
        Py_XDECREF(key);
        Py_XDECREF(item);
        if (rc != 0) {
          Py_DECREF(dict);
          return nullptr;
        }
      }
      return dict;
    }
    default:
      return Py_NewRef(Py_None);
  }
}

}  // namespace

Json py_to_json(PyObject* obj) {
  return ToJson().convert(obj, 0);
}

Json py_to_json(PyObject* obj, bool& exact, std::size_t depth) {
  ToJson converter;
  Json out = converter.convert(obj, depth);
  exact = converter.exact;
  return out;
}

bool converts_exactly(PyObject* obj, std::size_t depth) {
  if (PyUnicode_CheckExact(obj)) return encodable(obj);
  if (PyLong_CheckExact(obj)) return fits_64_bits(obj);
  if (PyDict_CheckExact(obj)) return exact_entries(obj, depth);
  if (PyList_CheckExact(obj)) {
    if (depth >= kMaxDepth) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
      if (!converts_exactly(PyList_GET_ITEM(obj, i), depth + 1)) return false;
    }
    return true;
  }
  if (PyFloat_CheckExact(obj)) return std::isfinite(PyFloat_AS_DOUBLE(obj));
  return obj == Py_None || Py_IS_TYPE(obj, &PyBool_Type);
}

void py_to_json_into(Json& target, PyObject* obj) {
  if (PyUnicode_CheckExact(obj)) {
    std::string_view text = utf8_of(obj);
    if (target.is_string()) {
      target.get_ref<Json::string_t&>().assign(text);
    } else {
      target = Json::string_t(text);
    }
  } else if (PyDict_CheckExact(obj)) {
    if (!target.is_object()) target = Json::object();
    auto& map = target.get_ref<Json::object_t&>();
    auto it = map.begin();
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(obj, &pos, &key, &value)) {
      std::string_view text = utf8_of(key);
      while (it != map.end() && std::string_view(it->first) < text) it = map.erase(it);
      if (it == map.end() || it->first != text) it = map.emplace_hint(it, text, nullptr);
      py_to_json_into(it->second, value);
      ++it;
    }
    map.erase(it, map.end());
  } else if (PyList_CheckExact(obj)) {
    if (!target.is_array()) target = Json::array();
    auto& arr = target.get_ref<Json::array_t&>();
    arr.resize(static_cast<std::size_t>(PyList_GET_SIZE(obj)));
    for (std::size_t i = 0; i < arr.size(); ++i) py_to_json_into(arr[i], PyList_GET_ITEM(obj, i));
  } else if (obj == Py_True || obj == Py_False) {
    target = obj == Py_True;
  } else if (PyFloat_CheckExact(obj)) {
    target = PyFloat_AS_DOUBLE(obj);  // finite: it converts exactly
  } else {
    target = ToJson().convert(obj, 0);
  }
}

pyb::object shared_str(std::string_view text) {
  PyObject* str = g_keys.get(text);
  if (str == nullptr) throw pyb::error_already_set();
  return pyb::reinterpret_steal<pyb::object>(str);
}

pyb::object json_to_py(const Json& value) {
  PyObject* obj = to_py(value, 0);
  if (obj == nullptr) throw pyb::error_already_set();
  return pyb::reinterpret_steal<pyb::object>(obj);
}

namespace {

// The value of tree.keys[i] in a merged dict.
pyb::object leaf(KeyTree& tree, std::size_t i, const Json& value) {
  // Text and integers are immutable, so one object serves every document
  // that gets the same value (as a $set of a constant gives); Python keeps
  // the small integers itself.
  if (!value.is_string() && !value.is_number_integer()) return json_to_py(value);
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    std::int64_t n = value.get<std::int64_t>();
    if (n >= -5 && n <= 256) return json_to_py(value);
  }
  if (tree.last.size() != tree.keys.size()) tree.last.resize(tree.keys.size());
  auto& [json, object] = tree.last[i];
  if (!object || json.type() != value.type() || json != value) {
    object = json_to_py(value);
    json = value;
  }
  return object;
}

void dict_set(PyObject* dict, PyObject* key, PyObject* value) {
  if (PyDict_SetItem(dict, key, value) != 0) throw pyb::error_already_set();
}

void dict_del(PyObject* dict, PyObject* key) {
  if (PyDict_DelItem(dict, key) != 0) throw pyb::error_already_set();
}

// Takes out of `dict` a key it holds: its value, with one lookup.
pyb::object dict_take(PyObject* dict, PyObject* key) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* value = nullptr;
  if (PyDict_Pop(dict, key, &value) < 0) throw pyb::error_already_set();
#else
  PyObject* value = _PyDict_Pop(dict, key, nullptr);
#endif
  if (value == nullptr) throw pyb::error_already_set();
  return pyb::reinterpret_steal<pyb::object>(value);
}

// Works out how the keys added to `original` go in (see KeyTree).
void plan_added_keys(PyObject* original, KeyTree& tree) {
  const std::size_t n = tree.keys.size();
  tree.plan.clear();
  tree.moved.assign(n, 0);
  std::size_t first = 0;
  while (!tree.plan_added[first]) ++first;
  // The tree's keys and the original's both ascend: one walk over each.
  std::size_t next = first;
  auto add_below = [&](PyObject* bound) {
    for (; next < n; ++next) {
      PyObject* key = tree.keys[next].ptr();
      if (bound != nullptr && compare_text(key, bound) >= 0) return;
      if (tree.plan_added[next])
        tree.plan.push_back({key, static_cast<std::ptrdiff_t>(next), true});
    }
  };
  PyObject* first_key = tree.keys[first].ptr();
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(original, &pos, &key, &value)) {
    if (compare_text(key, first_key) < 0) continue;
    add_below(key);
    std::ptrdiff_t index = -1;
    if (next < n && compare_text(key, tree.keys[next].ptr()) == 0) {
      index = static_cast<std::ptrdiff_t>(next++);
      tree.moved[static_cast<std::size_t>(index)] = 1;
    }
    tree.plan.push_back({key, index, false});
  }
  add_below(nullptr);
}

}  // namespace

PyObject* dict_get(PyObject* dict, PyObject* key) {
  PyObject* value = PyDict_GetItemWithError(dict, key);
  if (value == nullptr && PyErr_Occurred()) throw pyb::error_already_set();
  return value;
}

pyb::object merged(PyObject* original, const Json& doc, KeyTree& tree, std::uint64_t shape) {
  const std::size_t n = tree.keys.size();
  if (tree.texts.size() != n) {
    tree.texts.clear();
    for (const pyb::object& key : tree.keys) tree.texts.push_back(utf8_of(key.ptr()));
  }
  // The document's value under each key of the tree: both ascend, so one
  // walk finds them all.
  tree.values.resize(n);
  const auto& entries = doc.get_ref<const Json::object_t&>();
  auto entry = entries.begin();
  for (std::size_t i = 0; i < n; ++i) {
    const Json* value = nullptr;
    for (; entry != entries.end(); ++entry) {
      int order = entry->first.compare(tree.texts[i]);
      if (order > 0) break;
      if (order == 0) {
        value = &entry->second;
        break;
      }
    }
    tree.values[i] = value;
  }
  // Which keys the original holds is looked up once per shape.
  if (shape == 0 || shape != tree.shape) {
    tree.shape = shape;
    tree.held.resize(n);
    for (std::size_t i = 0; i < n; ++i)
      tree.held[i] = dict_get(original, tree.keys[i].ptr()) != nullptr;
    tree.plan_added.clear();
  }
  bool adds = false;
  bool same_plan = shape != 0 && tree.plan_added.size() == n;
  for (std::size_t i = 0; i < n; ++i) {
    const bool added = tree.values[i] != nullptr && !tree.held[i];
    adds = adds || added;
    same_plan = same_plan && (tree.plan_added[i] != 0) == added;
  }
  if (adds && !same_plan) {
    tree.plan_added.resize(n);
    for (std::size_t i = 0; i < n; ++i)
      tree.plan_added[i] = tree.values[i] != nullptr && !tree.held[i];
    plan_added_keys(original, tree);
  }

  auto out = pyb::reinterpret_steal<pyb::object>(PyDict_Copy(original));
  if (!out) throw pyb::error_already_set();
  PyObject* dict = out.ptr();
  // The new value of a key the original holds as `old`.
  auto value_of = [&](std::size_t i, PyObject* old) -> pyb::object {
    const Json& v = *tree.values[i];
    if (!tree.below[i].keys.empty() && PyDict_CheckExact(old) && v.is_object())
      return merged(old, v, tree.below[i]);
    return leaf(tree, i, v);
  };
  // Keys the original holds are replaced (keeping their position) or
  // removed, but for those the plan puts in anew.
  for (std::size_t i = 0; i < n; ++i) {
    if (!tree.held[i] || (adds && tree.moved[i])) continue;
    PyObject* key = tree.keys[i].ptr();
    if (tree.values[i] == nullptr) {
      dict_del(dict, key);
    } else {
      // Only a merge reads the old value.
      PyObject* old = tree.below[i].keys.empty() ? nullptr : dict_get(original, key);
      dict_set(dict, key, value_of(i, old).ptr());
    }
  }
  if (!adds) return out;
  for (const KeyTree::Step& step : tree.plan) {
    if (step.added) {
      auto i = static_cast<std::size_t>(step.index);
      dict_set(dict, step.key, leaf(tree, i, *tree.values[i]).ptr());
      continue;
    }
    if (step.index >= 0 && tree.values[static_cast<std::size_t>(step.index)] == nullptr) {
      dict_del(dict, step.key);
      continue;
    }
    pyb::object old = dict_take(dict, step.key);
    dict_set(dict, step.key,
             step.index < 0 ? old.ptr()
                            : value_of(static_cast<std::size_t>(step.index), old.ptr()).ptr());
  }
  return out;
}

std::optional<Json> optional_json(pyb::handle h) {
  if (h.is_none()) return std::nullopt;
  return py_to_json(h);
}

pyb::object sorted_set(const std::optional<std::set<std::string>>& names) {
  if (!names) return pyb::none();
  pyb::list out;
  for (const auto& n : *names) out.append(pyb::str(n));
  return out;
}

std::optional<policy::Context> context_arg(pyb::handle h) {
  if (h.is_none()) return std::nullopt;
  return policy::context_from_value(py_to_json(h));
}

schema::Location location_from_value(pyb::handle h) {
  return location_from_json(py_to_json(h));
}

schema::Location location_from_json(const Json& v) {
  if (!v.is_object()) throw pyb::type_error("location 必须是对象");
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const std::string* s = non_empty_string(find_key(v, key));
    return s != nullptr ? std::optional<std::string>(*s) : std::nullopt;
  };
  schema::Location loc;
  loc.source = text("source").value_or("default");
  loc.database = text("database");
  loc.schema = text("schema");
  if (auto role = text("role")) loc.role = schema::parse_role(*role);
  if (const Json* p = find_key(v, "priority"); p != nullptr && !p->is_null()) {
    loc.priority = as_int64(*p);
    if (!loc.priority) throw pyb::type_error("location.priority 必须是整数");
  }
  return loc;
}

pyb::object location_to_value(const schema::Location& loc) {
  pyb::dict d;
  auto opt = [](const std::optional<std::string>& s) -> pyb::object {
    return s ? pyb::object(pyb::str(*s)) : pyb::object(pyb::none());
  };
  d["database"] = opt(loc.database);
  d["priority"] = loc.priority ? pyb::object(pyb::int_(*loc.priority)) : pyb::object(pyb::none());
  d["role"] = loc.role ? pyb::object(pyb::str(std::string(schema::role_text(*loc.role))))
                       : pyb::object(pyb::none());
  d["schema"] = opt(loc.schema);
  d["source"] = pyb::str(loc.source);
  return d;
}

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
  return h.ptr() == Py_True;
}

std::vector<std::string> arg_str_seq(pyb::handle h, const char* name) {
  if (PyUnicode_Check(h.ptr()) || !PySequence_Check(h.ptr())) {
    argument_error(name, "a sequence of str", h);
  }
  pyb::object seq = pyb::reinterpret_steal<pyb::object>(PySequence_Fast(h.ptr(), name));
  if (!seq) throw pyb::error_already_set();
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.ptr(), i);
    if (!PyUnicode_Check(item)) {
      throw pyb::type_error(std::string("argument '") + name + "': element " + std::to_string(i) +
                            " is " + type_name(item) + ", expected str");
    }
    out.emplace_back(utf8_of(item));
  }
  return out;
}

void set_core_error(const CoreError& error) {
  pyb::object text = pyb::reinterpret_steal<pyb::object>(message_text(error.message()));
  if (!text) return;
  pyb::object exc =
      pyb::reinterpret_steal<pyb::object>(PyObject_CallOneArg(PyExc_RuntimeError, text.ptr()));
  if (!exc) return;  // the failed call left its own exception pending
  std::string_view code = error_code(error.kind());
  pyb::object code_text = pyb::str(code.data(), code.size());
  if (PyObject_SetAttrString(exc.ptr(), "code", code_text.ptr()) != 0) PyErr_Clear();
  PyErr_SetObject(PyExc_RuntimeError, exc.ptr());
}

void init_fatal_error() {
  // Not a module attribute: the module holds only the class and its
  // functions. The type is reachable from a caught exception.
  g_fatal_error = PyErr_NewExceptionWithDoc(
      "varnel_py.FatalError",
      "An internal failure that must not be handled like an ordinary error.", PyExc_BaseException,
      nullptr);
  if (g_fatal_error == nullptr) throw pyb::error_already_set();
}

void raise_error(PyObject* type, std::string_view message) {
  pyb::object text = pyb::reinterpret_steal<pyb::object>(message_text(message));
  if (text) PyErr_SetObject(type, text.ptr());
  throw pyb::error_already_set();
}

void throw_fatal(std::string_view message) {
  raise_error(g_fatal_error, message);
}

}  // namespace varnel::py
