#include "convert/values.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "convert/errors.h"
#include "convert/keys.h"

namespace varnel::py {

namespace {

[[noreturn]] void throw_type_error(std::string_view message) {
  raise_error(PyExc_TypeError, message);
}

}  // namespace

std::size_t utf8_size(PyObject* s) {
  if (!PyUnicode_IS_READY(s)) return kNoUtf8;
  const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
  if (PyUnicode_IS_ASCII(s)) return n;
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  std::size_t size = 0;
  for (std::size_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c >= 0xD800 && c <= 0xDFFF) return kNoUtf8;
    size += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  return size;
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

namespace {

// An int as a signed 64-bit number when it fits one, else as an unsigned
// one when it fits that; false (target untouched) when it fits neither.
bool int_64(PyObject* obj, Json& target) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (overflow == 0) {
    if (v == -1 && PyErr_Occurred()) throw pyb::error_already_set();
    target = static_cast<std::int64_t>(v);
    return true;
  }
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(obj);
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      target = static_cast<std::uint64_t>(u);
      return true;
    }
    PyErr_Clear();
  }
  return false;
}

// The walk of fidelity_of: whether obj converts without loss, clearing
// `fidelity.ascending` on the way; it stops at the first loss.
bool lossless(PyObject* obj, std::size_t depth, ConversionBudget& budget, Fidelity& fidelity) {
  budget.node();
  if (PyUnicode_CheckExact(obj)) {
    std::size_t size = utf8_size(obj);
    if (size == kNoUtf8) return false;
    budget.text(size);
    return true;
  }
  if (PyLong_CheckExact(obj)) return fits_64_bits(obj);
  if (PyDict_CheckExact(obj)) {
    if (depth >= kMaxDepth) return false;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    PyObject* previous = nullptr;
    while (PyDict_Next(obj, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) return false;
      std::size_t size = utf8_size(key);
      if (size == kNoUtf8) return false;
      budget.text(size);
      if (previous != nullptr && compare_text(previous, key) >= 0) fidelity.ascending = false;
      if (!lossless(value, depth + 1, budget, fidelity)) return false;
      previous = key;
    }
    return true;
  }
  if (PyList_CheckExact(obj)) {
    if (depth >= kMaxDepth) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) {
      if (!lossless(PyList_GET_ITEM(obj, i), depth + 1, budget, fidelity)) return false;
    }
    return true;
  }
  if (PyFloat_CheckExact(obj)) return std::isfinite(PyFloat_AS_DOUBLE(obj));
  return obj == Py_None || Py_IS_TYPE(obj, &PyBool_Type);
}

// A NaN or an infinity where the conversion refuses one; the keys and
// [indices] down to it are collected innermost first while unwinding.
struct NonFiniteFloat {
  double value;
  std::vector<std::string> path;
};

// Python -> JSON, clearing what `fidelity` finds lost (see Fidelity) and
// counting every value and text in `budget`. A container whose conversion
// fails is emptied with `release` before the error goes on: its destructor
// needs memory of its own, and what failed may be memory.
class ToJson {
 public:
  // Non-finite floats `finite_from` or more levels down are refused.
  ToJson(ConversionBudget& budget, Fidelity& fidelity,
         std::size_t finite_from = std::numeric_limits<std::size_t>::max())
      : budget_(budget), fidelity_(fidelity), finite_from_(finite_from) {}

  Json convert(PyObject* obj, std::size_t depth) {
    budget_.node();
    if (PyUnicode_CheckExact(obj)) return convert_str(obj);
    if (PyLong_CheckExact(obj)) return convert_int(obj);
    if (PyDict_CheckExact(obj)) return convert_dict(obj, depth);
    if (PyList_CheckExact(obj)) return convert_sequence(obj, true, depth);
    if (PyFloat_CheckExact(obj)) return convert_float(PyFloat_AS_DOUBLE(obj), depth);
    if (obj == Py_None) return Json();
    if (Py_IS_TYPE(obj, &PyBool_Type)) return Json(obj == Py_True);
    // Subclasses and tuples convert like their base types but come back as
    // the base types.
    fidelity_.lossless = false;
    if (PyLong_Check(obj)) return convert_int(obj);
    if (PyFloat_Check(obj)) return convert_float(PyFloat_AS_DOUBLE(obj), depth);
    if (PyUnicode_Check(obj)) return convert_str(obj);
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

  // The text of a str, counted before it is copied.
  std::string_view text_of(PyObject* str) {
    std::string_view text = utf8_of(str);
    budget_.text(text.size());
    return text;
  }

  Json convert_str(PyObject* obj) { return Json(Json::string_t(text_of(obj))); }

  Json convert_float(double d, std::size_t depth) {
    if (std::isfinite(d)) return Json(d);
    if (depth >= finite_from_) throw NonFiniteFloat{d, {}};
    fidelity_.lossless = false;
    return Json();
  }

  Json convert_int(PyObject* obj) {
    Json out;
    if (int_64(obj, out)) return out;
    double d = PyLong_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      throw_type_error("整数超出 JSON 文档模型可表示的范围（需在 64 位整数或双精度浮点数范围内）");
    }
    fidelity_.lossless = false;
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
      } catch (NonFiniteFloat& e) {
        Py_DECREF(item);
        e.path.push_back("[" + std::to_string(i) + "]");
        throw;
      } catch (...) {
        Py_DECREF(item);
        release(out);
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
    try {
      while (PyDict_Next(obj, &pos, &key, &value)) {
        pyb::object k = pyb::reinterpret_borrow<pyb::object>(key);
        pyb::object v = pyb::reinterpret_borrow<pyb::object>(value);
        Json::string_t key_text;
        if (PyUnicode_CheckExact(key)) {
          key_text = text_of(key);
        } else {
          fidelity_.lossless = false;
          pyb::object s = pyb::reinterpret_steal<pyb::object>(
              PyUnicode_Check(key) ? Py_NewRef(key) : PyObject_Str(key));
          if (!s) throw pyb::error_already_set();
          key_text = text_of(s.ptr());
        }
        Json converted;
        try {
          converted = convert(v.ptr(), depth + 1);
        } catch (NonFiniteFloat& e) {
          e.path.push_back("." + key_text);
          throw;
        }
        if (PyDict_GET_SIZE(obj) != size) throw_fatal("dictionary changed size during conversion");
        // Keys that arrive in ascending order are appended at the end.
        if (map.empty() || map.rbegin()->first < key_text) {
          map.emplace_hint(map.end(), std::move(key_text), std::move(converted));
        } else {
          fidelity_.ascending = false;
          map.insert_or_assign(std::move(key_text), std::move(converted));
        }
      }
    } catch (...) {
      release(out);
      throw;
    }
    return out;
  }

  ConversionBudget& budget_;
  Fidelity& fidelity_;
  std::size_t finite_from_;
};

// py_to_json_into of a dict whose keys do not ascend, into `map`: every
// entry found or made by its text. Entries of keys the dict does not hold
// are then left over, and the map is filled again from empty.
void fill_unordered(Json::object_t& map, PyObject* dict) {
  while (true) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      std::string_view text = utf8_of(key);
      auto it = map.lower_bound(text);
      if (it == map.end() || it->first != text) it = map.emplace_hint(it, text, nullptr);
      py_to_json_into(it->second, value);
    }
    if (map.size() == static_cast<std::size_t>(PyDict_GET_SIZE(dict))) return;
    map.clear();
  }
}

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
      return new_str(v.get_ref<const std::string&>());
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

void ConversionBudget::refuse() const {
  throw_type_error(
      nodes_ > kMaxConvertedNodes
          ? format("值过大：转换的值超过 {} 个（同一对象被多处引用时每处都计入），请缩小参数",
                   {std::to_string(kMaxConvertedNodes)})
          : format("值过大：转换的文本超过 {} 字节（同一字符串被多处引用时每处都计入），请缩小参数",
                   {std::to_string(kMaxConvertedBytes)}));
}

Json py_to_json(PyObject* obj) {
  ConversionBudget budget;
  Fidelity fidelity;
  return ToJson(budget, fidelity).convert(obj, 0);
}

Json py_to_json_finite(PyObject* obj, std::string_view name, std::size_t finite_from) {
  ConversionBudget budget;
  Fidelity fidelity;
  try {
    return ToJson(budget, fidelity, finite_from).convert(obj, 0);
  } catch (const NonFiniteFloat& e) {
    std::string where(name);
    for (auto it = e.path.rbegin(); it != e.path.rend(); ++it) where += *it;
    std::string_view text = std::isnan(e.value) ? "nan" : (e.value < 0 ? "-inf" : "inf");
    throw_type_error(format(
        "{} 是非有限浮点数 {}：条件与要写入的文档只接受有限数（NaN 与 ±inf 无法按原意比较或存储），"
        "请改用有限数或 null",
        {where, text}));
  }
}

Json py_to_json(PyObject* obj, ConversionBudget& budget, Fidelity& fidelity, std::size_t depth) {
  return ToJson(budget, fidelity).convert(obj, depth);
}

Fidelity fidelity_of(PyObject* obj, std::size_t depth, ConversionBudget& budget) {
  Fidelity fidelity;
  fidelity.lossless = lossless(obj, depth, budget, fidelity);
  return fidelity;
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
    // While the keys ascend, one walk over the map's entries and the dict's.
    auto it = map.begin();
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    std::string_view previous;
    for (bool first = true; PyDict_Next(obj, &pos, &key, &value); first = false) {
      std::string_view text = utf8_of(key);
      if (!first && text <= previous) return fill_unordered(map, obj);
      previous = text;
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
    target = PyFloat_AS_DOUBLE(obj);  // finite: it converts without loss
  } else if (obj == Py_None) {
    target = nullptr;
  } else {
    int_64(obj, target);  // an int that fits 64 bits
  }
}

pyb::object AscendingCopy::copy(PyObject* obj, std::size_t depth) {
  if (PyDict_CheckExact(obj)) return copy_dict(obj, depth);
  if (!PyList_CheckExact(obj)) return pyb::reinterpret_borrow<pyb::object>(obj);
  pyb::object list;  // made at the first element that changes
  const Py_ssize_t n = PyList_GET_SIZE(obj);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(obj, i);
    pyb::object element = copy(item, depth + 1);
    if (!list && element.ptr() != item) {
      list = pyb::reinterpret_steal<pyb::object>(PyList_New(n));
      if (!list) throw pyb::error_already_set();
      for (Py_ssize_t j = 0; j < i; ++j)
        PyList_SET_ITEM(list.ptr(), j, Py_NewRef(PyList_GET_ITEM(obj, j)));
    }
    if (list) PyList_SET_ITEM(list.ptr(), i, element.release().ptr());
  }
  return list ? list : pyb::reinterpret_borrow<pyb::object>(obj);
}

pyb::object AscendingCopy::copy_dict(PyObject* dict, std::size_t depth) {
  if (levels_.size() <= depth) levels_.resize(depth + 1);
  levels_[depth].entries.clear();
  bool same = true;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    // Copying the value may grow levels_: entries is looked up again.
    pyb::object copy_of_value = copy(value, depth + 1);
    auto& at = levels_[depth].entries;
    same = same && copy_of_value.ptr() == value &&
           (at.empty() || compare_text(at.back().first, key) < 0);
    at.emplace_back(key, std::move(copy_of_value));
  }
  Level& level = levels_[depth];
  if (same) {
    level.entries.clear();
    return pyb::reinterpret_borrow<pyb::object>(dict);
  }
  // A copy of a dict that holds the keys in order already takes the values
  // in place.
  const Order& order = order_of(level);
  auto out = pyb::reinterpret_steal<pyb::object>(PyDict_Copy(order.sorted.ptr()));
  if (!out) throw pyb::error_already_set();
  for (const auto& [k, v] : level.entries) {
    if (PyDict_SetItem(out.ptr(), k, v.ptr()) != 0) throw pyb::error_already_set();
  }
  level.entries.clear();
  return out;
}

// The order of level.entries' keys.
const AscendingCopy::Order& AscendingCopy::order_of(Level& level) {
  const auto& entries = level.entries;
  for (const Order& o : level.orders) {
    bool same = o.keys.size() == entries.size();
    for (std::size_t i = 0; same && i < entries.size(); ++i)
      same = o.keys[i].ptr() == entries[i].first;
    if (same) return o;
  }
  if (level.orders.size() < kRemembered) level.orders.emplace_back();
  Order& o = level.orders[level.next++ % level.orders.size()];
  o.keys.clear();
  for (const auto& entry : entries)
    o.keys.push_back(pyb::reinterpret_borrow<pyb::object>(entry.first));
  std::vector<PyObject*> keys;
  keys.reserve(entries.size());
  for (const auto& entry : entries) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end(),
            [](PyObject* a, PyObject* b) { return compare_text(a, b) < 0; });
  o.sorted = pyb::reinterpret_steal<pyb::object>(
      _PyDict_NewPresized(static_cast<Py_ssize_t>(keys.size())));
  if (!o.sorted) throw pyb::error_already_set();
  for (PyObject* key : keys) {
    if (PyDict_SetItem(o.sorted.ptr(), key, Py_None) != 0) throw pyb::error_already_set();
  }
  return o;
}

pyb::object json_to_py(const Json& value) {
  PyObject* obj = to_py(value, 0);
  if (obj == nullptr) throw pyb::error_already_set();
  return pyb::reinterpret_steal<pyb::object>(obj);
}

PyObject* dict_get(PyObject* dict, PyObject* key) {
  PyObject* value = PyDict_GetItemWithError(dict, key);
  if (value == nullptr && PyErr_Occurred()) throw pyb::error_already_set();
  return value;
}

}  // namespace varnel::py
