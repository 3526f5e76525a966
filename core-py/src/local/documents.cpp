#include "local/documents.h"

#include <cmath>

#include "convert/arguments.h"
#include "convert/errors.h"
#include "convert/keys.h"
#include "convert/values.h"

namespace varnel::py {

bool DocumentCheck::exact(PyObject* doc, std::uint64_t& shape) {
  if (!exact_dict(doc, 2)) return false;
  shape = (generation_ << 32) + static_cast<std::uint64_t>(PyDict_GET_SIZE(doc)) + 1;
  return true;
}

bool DocumentCheck::exact_dict(PyObject* dict, std::size_t depth) {
  if (depth >= kRemembered) return converts_exactly(dict, depth);
  const std::vector<pyb::object>& known = keys_[depth];
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  for (std::size_t k = 0; PyDict_Next(dict, &pos, &key, &value); ++k) {
    if (k >= known.size() || known[k].ptr() != key) return exact_new_keys(dict, depth);
    if (!exact_value(value, depth + 1)) return false;
  }
  return true;
}

bool DocumentCheck::exact_value(PyObject* value, std::size_t depth) {
  // ASCII text, floats, booleans and None, the most frequent values, inline.
  if (PyUnicode_CheckExact(value) && PyUnicode_IS_COMPACT_ASCII(value)) return true;
  if (PyFloat_CheckExact(value)) return std::isfinite(PyFloat_AS_DOUBLE(value));
  if (value == Py_None || value == Py_True || value == Py_False) return true;
  if (PyDict_CheckExact(value)) return exact_dict(value, depth);
  if (PyList_CheckExact(value) && depth < kMaxDepth) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
      if (!exact_value(PyList_GET_ITEM(value, i), depth + 1)) return false;
    }
    return true;
  }
  return converts_exactly(value, depth);
}

bool DocumentCheck::exact_new_keys(PyObject* dict, std::size_t depth) {
  if (!converts_exactly(dict, depth)) return false;
  std::vector<pyb::object>& known = keys_[depth];
  known.clear();
  if (depth == 2) ++generation_;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value))
    known.push_back(pyb::reinterpret_borrow<pyb::object>(key));
  return true;
}

Input::Input(PyObject* collections, const local::Access& access, const std::string& name,
             bool defer) {
  lazy_ = access.bounded && plain(collections, name);
  if (!lazy_) {
    convert_all(collections);
    return;
  }
  json_ = Json::object();
  const Py_ssize_t size = PyDict_GET_SIZE(collections);
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(collections, &pos, &key, &value)) {
    auto k = pyb::reinterpret_borrow<pyb::object>(key);
    auto v = pyb::reinterpret_borrow<pyb::object>(value);
    std::string text = arg_str(k, "collections");
    Collection& c = by_name_[text];
    c.object = v;
    if (text == name) {
      c.deferred = defer;
      if (!defer) check_elements(c);
    } else if (converts_exactly(v.ptr(), 1)) {
      c.exact = true;  // not read: only handed back
    } else {
      convert(c, converted_.emplace_back());
    }
    if (PyDict_GET_SIZE(collections) != size)
      throw_fatal("dictionary changed size during conversion");
  }
}

// A dict of str keys whose value under `name`, if any, is a list.
bool Input::plain(PyObject* collections, const std::string& name) {
  if (!PyDict_CheckExact(collections)) return false;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(collections, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
  }
  pyb::str text(name);
  PyObject* rows = dict_get(collections, text.ptr());
  return rows == nullptr || PyList_CheckExact(rows);
}

// The elements of the command's list: exact dicts are checked only, the
// others converted now.
void Input::check_elements(Collection& c) {
  PyObject* list = c.object.ptr();
  c.exact = true;
  c.elements.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
  // Converting an element may run Python code (str() of a key) that
  // changes the list, so its size is read on every step.
  DocumentCheck check;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    auto item = pyb::reinterpret_borrow<pyb::object>(PyList_GET_ITEM(list, i));
    std::uint64_t shape = 0;
    if (PyDict_CheckExact(item.ptr()) && check.exact(item.ptr(), shape)) {
      c.elements.push_back({item, nullptr, shape});
      continue;
    }
    bool exact = false;
    Json& json = converted_.emplace_back(py_to_json(item.ptr(), exact, 2));
    c.elements.push_back({exact ? item : pyb::object(), &json});
    c.exact = c.exact && exact;
  }
}

// A collection converted whole into `json`; a list element by element,
// each keeping the caller's object when it converts exactly.
void Input::convert(Collection& c, Json& json) {
  PyObject* value = c.object.ptr();
  c.json = &json;
  if (!PyList_CheckExact(value)) {
    json = py_to_json(value, c.exact, 1);
    if (json.is_array()) {
      for (Json& row : json) c.elements.push_back({pyb::object(), &row});
    }
    return;
  }
  json = Json::array();
  c.exact = true;
  std::vector<pyb::object> originals;
  // As above, the list may change while it converts.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
    auto item = pyb::reinterpret_borrow<pyb::object>(PyList_GET_ITEM(value, i));
    bool exact = false;
    json.push_back(py_to_json(item.ptr(), exact, 2));
    originals.push_back(exact ? item : pyb::object());
    c.exact = c.exact && exact;
  }
  auto& rows = json.get_ref<Json::array_t&>();
  for (std::size_t i = 0; i < rows.size(); ++i) c.elements.push_back({originals[i], &rows[i]});
}

// Everything converted into one collections object, which the core
// reads (and a write changes) in place.
void Input::convert_all(PyObject* collections) {
  bool str_keys = PyDict_CheckExact(collections);
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (str_keys && PyDict_Next(collections, &pos, &key, &value))
    str_keys = PyUnicode_CheckExact(key);
  if (!str_keys) {
    // Converted as a whole (keys by their text): nothing is handed back as given.
    json_ = py_to_json(collections);
    if (!json_.is_object()) return;
    for (auto& [name, rows] : json_.items()) {
      Collection& c = by_name_[name];
      c.json = &rows;
      if (!rows.is_array()) continue;
      for (Json& row : rows) c.elements.push_back({pyb::object(), &row});
    }
    return;
  }
  json_ = Json::object();
  const Py_ssize_t size = PyDict_GET_SIZE(collections);
  pos = 0;
  while (PyDict_Next(collections, &pos, &key, &value)) {
    auto k = pyb::reinterpret_borrow<pyb::object>(key);
    std::string text = arg_str(k, "collections");
    Collection& c = by_name_[text];
    c.object = pyb::reinterpret_borrow<pyb::object>(value);
    // Array elements keep their place when the object grows.
    convert(c, json_[text]);
    if (PyDict_GET_SIZE(collections) != size)
      throw_fatal("dictionary changed size during conversion");
  }
}

Keys::Keys(const local::KeySet& set) : all(set.all()) {
  objects.reserve(set.keys().size());
  for (const std::string& k : set.keys()) {
    objects.push_back(interned_str(k));
    texts.push_back(&k);
  }
}

PyDocuments::PyDocuments(Collection* c, const local::Access& access)
    : c_(c),
      scan_keys_(access.scan),
      load_keys_(access.load),
      merge_(!access.written.whole),
      merger_(access.written) {}

void PyDocuments::bind() {
  if (c_ != nullptr && c_->deferred) {
    c_->elements.resize(static_cast<std::size_t>(PyList_GET_SIZE(c_->object.ptr())));
  }
}

void PyDocuments::check_rest() {
  if (c_ == nullptr || !c_->deferred) return;
  for (std::size_t i = 0; i < c_->elements.size(); ++i) ensure(i);
  c_->exact = true;
}

const Json& PyDocuments::scan(std::size_t i) {
  return fill(scan_, i, scan_keys_);
}
Json& PyDocuments::load(std::size_t i) {
  return fill(load_, i, load_keys_);
}
const Json& PyDocuments::keep(std::size_t i) {
  ensure(i);
  const Element& e = c_->elements[i];
  if (e.json != nullptr) return *e.json;
  return fill(kept_.emplace_back(), i, load_keys_);
}

void PyDocuments::written(std::size_t i) {
  const Element& e = c_->elements[i];
  if (e.json != nullptr) return;  // updated in place
  if (updated_.empty()) updated_.resize(c_->elements.size());
  updated_[i] = updated(e, load_);
}

// A document after an update: the caller's dict with the written keys
// taken from `doc`, when it was given exactly; else `doc` converted.
pyb::object PyDocuments::updated(const Element& e, const Json& doc) {
  if (e.original && merge_ && doc.is_object()) return merger_(e.original.ptr(), doc, e.shape);
  return json_to_py(doc);
}

pyb::object PyDocuments::document(const local::Origin& o, const Json* value) {
  if (o.kind == local::Origin::kMade || c_ == nullptr || o.index >= c_->elements.size()) {
    return json_to_py(*value);
  }
  const Element& e = c_->elements[o.index];
  if (o.kind == local::Origin::kGiven) return e.original ? e.original : json_to_py(*value);
  if (value == nullptr) return updated_[o.index];  // made by written()
  return updated(e, *value);
}

pyb::object PyDocuments::written_list(const local::Outcome& out) {
  pyb::list list(out.written.size());
  for (std::size_t k = 0; k < out.written.size(); ++k) {
    const local::Origin& o = out.written[k];
    list[k] = document(
        o, o.kind == local::Origin::kMade ? &out.made[o.index] : c_->elements[o.index].json);
  }
  return list;
}

// Element i of a deferred list, checked on first use: the document is
// then read while it is at hand.
void PyDocuments::ensure(std::size_t i) {
  Element& e = c_->elements[i];
  if (!c_->deferred || e.original) return;
  PyObject* item = PyList_GET_ITEM(c_->object.ptr(), static_cast<Py_ssize_t>(i));
  if (!PyDict_CheckExact(item) || !check_.exact(item, e.shape)) throw NotExact{};
  e.original = pyb::reinterpret_borrow<pyb::object>(item);
}

// Document i as far as `keys` go, into `buffer` (reused from document to
// document).
Json& PyDocuments::fill(Json& buffer, std::size_t i, const Keys& keys) {
  ensure(i);
  const Element& e = c_->elements[i];
  if (e.json != nullptr) return *e.json;
  PyObject* dict = e.original.ptr();
  if (keys.all) {
    py_to_json_into(buffer, dict);
    return buffer;
  }
  if (!buffer.is_object()) buffer = Json::object();
  auto& map = buffer.get_ref<Json::object_t&>();
  // The buffer holds no key but these (the command writes no other at
  // the top): when it holds all of them, its entries are the keys in
  // order, and stay so as absent ones are taken out.
  const bool aligned = map.size() == keys.objects.size();
  auto it = map.begin();
  for (std::size_t k = 0; k < keys.objects.size(); ++k) {
    const std::string& text = *keys.texts[k];
    if (!aligned) {
      while (it != map.end() && it->first < text) it = map.erase(it);
    }
    PyObject* value = dict_get(dict, keys.objects[k].ptr());
    if (value == nullptr) {
      if (aligned || (it != map.end() && it->first == text)) it = map.erase(it);
      continue;
    }
    if (!aligned && (it == map.end() || it->first != text))
      it = map.emplace_hint(it, text, nullptr);
    py_to_json_into(it->second, value);
    ++it;
  }
  map.erase(it, map.end());
  return buffer;
}

pyb::object envelope(Input& input, PyDocuments& docs, const local::Outcome& out,
                     const std::string& name) {
  auto given = [](const Collection& c) -> pyb::object {
    if (c.exact) return c.object;
    if (c.elements.empty() && c.json != nullptr) return json_to_py(*c.json);
    pyb::list list(c.elements.size());
    for (std::size_t i = 0; i < c.elements.size(); ++i) {
      const Element& e = c.elements[i];
      list[i] = e.original ? e.original : json_to_py(*e.json);
    }
    return list;
  };
  std::map<std::string_view, pyb::object> listed;  // ascending names
  for (const auto& [key, c] : input.collections()) {
    if (!(out.write && key == name)) listed.emplace(key, given(c));
  }
  if (out.write) listed.emplace(name, docs.written_list(out));
  pyb::dict collections;
  for (const auto& [key, value] : listed) collections[pyb::str(key.data(), key.size())] = value;
  pyb::dict env;
  env["changed"] = out.write ? pyb::list(pyb::make_tuple(pyb::str(name))) : pyb::list();
  env["collections"] = collections;
  if (out.rows) {
    const auto& rows = out.result.get_ref<const Json::array_t&>();
    pyb::list list(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
      list[i] = docs.document(out.result_origins[i], &rows[i]);
    env["result"] = list;
  } else {
    env["result"] = docs.document(out.result_origins.at(0), &out.result);
  }
  return env;
}

}  // namespace varnel::py
