#include "local/documents.h"

#include <cmath>

#include "convert/arguments.h"
#include "convert/errors.h"
#include "convert/keys.h"
#include "convert/values.h"

namespace varnel::py {

namespace {

// An element converted up front.
Element element(const pyb::object& item, Json* json, const Fidelity& fidelity) {
  return {fidelity.lossless ? item : pyb::object(), json, 0, fidelity.ascending};
}

// An element as the collections hand it back unchanged: the caller's
// object, whatever the order of its keys, when it converts without loss.
pyb::object stored(const Element& e) {
  return e.original ? e.original : json_to_py(*e.json);
}

}  // namespace

bool DocumentCheck::lossless(PyObject* doc, std::uint64_t& shape, bool& ascending) {
  ascending_ = true;
  budget_.node();
  if (!check_dict(doc, 2)) return false;
  shape = (generation_ << 32) + static_cast<std::uint64_t>(PyDict_GET_SIZE(doc)) + 1;
  ascending = ascending_;
  return true;
}

bool DocumentCheck::check_dict(PyObject* dict, std::size_t depth) {
  KeyList& known = known_[depth];
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  std::size_t k = 0;
  for (; PyDict_Next(dict, &pos, &key, &value); ++k) {
    if ((k >= known.keys.size() || known.keys[k].ptr() != key) && !learn(known, k, key, depth))
      return false;
    budget_.text(known.sizes[k]);
    if (!check_value(value, depth + 1)) return false;
  }
  // The dict's keys are the first k of the list.
  ascending_ = ascending_ && known.descent >= k;
  return true;
}

bool DocumentCheck::check_value(PyObject* value, std::size_t depth) {
  // ASCII text, numbers, booleans and None, the most frequent values, inline.
  if (PyUnicode_CheckExact(value) && PyUnicode_IS_COMPACT_ASCII(value)) {
    budget_.node();
    budget_.text(static_cast<std::size_t>(PyUnicode_GET_LENGTH(value)));
    return true;
  }
  if (PyLong_CheckExact(value)) {
    budget_.node();
    return fits_64_bits(value);
  }
  if (PyFloat_CheckExact(value)) {
    budget_.node();
    return std::isfinite(PyFloat_AS_DOUBLE(value));
  }
  if (value == Py_None || value == Py_True || value == Py_False) {
    budget_.node();
    return true;
  }
  if (depth < kRemembered && PyDict_CheckExact(value)) {
    budget_.node();
    return check_dict(value, depth);
  }
  if (PyList_CheckExact(value) && depth < kMaxDepth) {
    budget_.node();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
      if (!check_value(PyList_GET_ITEM(value, i), depth + 1)) return false;
    }
    return true;
  }
  const Fidelity fidelity = fidelity_of(value, depth, budget_);
  ascending_ = ascending_ && fidelity.ascending;
  return fidelity.lossless;
}

// Key k of a dict is not the one remembered there: the list is remembered
// anew from k on, if the key converts without loss.
bool DocumentCheck::learn(KeyList& known, std::size_t k, PyObject* key, std::size_t depth) {
  if (!PyUnicode_CheckExact(key)) return false;
  const std::size_t size = utf8_size(key);
  if (size == kNoUtf8) return false;
  known.keys.resize(k);
  known.sizes.resize(k);
  if (known.descent >= k) {
    known.descent = k > 0 && compare_text(known.keys.back().ptr(), key) >= 0 ? k : SIZE_MAX;
  }
  known.keys.push_back(pyb::reinterpret_borrow<pyb::object>(key));
  known.sizes.push_back(size);
  if (depth == 2) ++generation_;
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
    } else if (fidelity_of(v.ptr(), 1, budget_).lossless) {
      c.lossless = true;  // not read: only handed back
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

// The elements of the command's list: dicts that convert without loss are
// checked only, the others converted now.
void Input::check_elements(Collection& c) {
  PyObject* list = c.object.ptr();
  c.lossless = true;
  c.elements.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
  // Converting an element may run Python code (str() of a key) that
  // changes the list, so its size is read on every step.
  DocumentCheck check(budget_);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    auto item = pyb::reinterpret_borrow<pyb::object>(PyList_GET_ITEM(list, i));
    std::uint64_t shape = 0;
    bool ascending = false;
    if (PyDict_CheckExact(item.ptr()) && check.lossless(item.ptr(), shape, ascending)) {
      c.elements.push_back({item, nullptr, shape, ascending});
      continue;
    }
    Fidelity fidelity;
    Json& json = converted_.emplace_back(py_to_json(item.ptr(), budget_, fidelity, 2));
    c.elements.push_back(element(item, &json, fidelity));
    c.lossless = c.lossless && fidelity.lossless;
  }
}

// A collection converted whole into `json`; a list element by element,
// each keeping the caller's object when it converts without loss.
void Input::convert(Collection& c, Json& json) {
  PyObject* value = c.object.ptr();
  c.json = &json;
  if (!PyList_CheckExact(value)) {
    Fidelity fidelity;
    json = py_to_json(value, budget_, fidelity, 1);
    c.lossless = fidelity.lossless;
    if (json.is_array()) {
      for (Json& row : json) c.elements.push_back({pyb::object(), &row});
    }
    return;
  }
  json = Json::array();
  c.lossless = true;
  std::vector<pyb::object> originals;
  std::vector<Fidelity> fidelities;
  // As above, the list may change while it converts.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
    auto item = pyb::reinterpret_borrow<pyb::object>(PyList_GET_ITEM(value, i));
    Fidelity& fidelity = fidelities.emplace_back();
    json.push_back(py_to_json(item.ptr(), budget_, fidelity, 2));
    originals.push_back(item);
    c.lossless = c.lossless && fidelity.lossless;
  }
  auto& rows = json.get_ref<Json::array_t&>();
  for (std::size_t i = 0; i < rows.size(); ++i)
    c.elements.push_back(element(originals[i], &rows[i], fidelities[i]));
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
    Fidelity fidelity;
    json_ = py_to_json(collections, budget_, fidelity, 0);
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

PyDocuments::PyDocuments(Collection* c, const local::Access& access, ConversionBudget& budget)
    : c_(c),
      check_(budget),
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
  c_->lossless = true;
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

// A document after an update, `doc` holding at least the keys the command
// loaded: where the caller's dict converts without loss and `doc` is
// partial, the dict with those keys taken from `doc`; else `doc` converted.
pyb::object PyDocuments::updated(const Element& e, const Json& doc) {
  if (!e.original || !merge_ || !doc.is_object()) return json_to_py(doc);
  if (e.ascending) return merger_(e.original.ptr(), doc, e.shape);
  if (e.json != nullptr || load_keys_.all) return json_to_py(doc);  // complete
  return rebuilt(e.original.ptr(), doc);
}

// The caller's dict, whose keys do not all ascend, with the loaded keys
// taken from `doc`, as a copy with every dict's keys ascending.
pyb::object PyDocuments::rebuilt(PyObject* original, const Json& doc) {
  auto copy = pyb::reinterpret_steal<pyb::object>(PyDict_Copy(original));
  if (!copy) throw pyb::error_already_set();
  for (std::size_t k = 0; k < load_keys_.objects.size(); ++k) {
    PyObject* key = load_keys_.objects[k].ptr();
    if (const Json* value = find_key(doc, *load_keys_.texts[k])) {
      if (PyDict_SetItem(copy.ptr(), key, json_to_py(*value).ptr()) != 0)
        throw pyb::error_already_set();
    } else if (dict_get(copy.ptr(), key) != nullptr && PyDict_DelItem(copy.ptr(), key) != 0) {
      throw pyb::error_already_set();
    }
  }
  return ascending_(copy.ptr());
}

pyb::object PyDocuments::document(const local::Origin& o, const Json* value) {
  if (o.kind == local::Origin::kMade || c_ == nullptr || o.index >= c_->elements.size()) {
    return json_to_py(*value);
  }
  const Element& e = c_->elements[o.index];
  if (o.kind == local::Origin::kGiven) {
    if (!e.original) return json_to_py(*value);
    return e.ascending ? e.original : ascending_(e.original.ptr());
  }
  if (value == nullptr) return updated_[o.index];  // made by written()
  return updated(e, *value);
}

pyb::object PyDocuments::written_list(const local::Outcome& out) {
  pyb::list list(out.written.size());
  for (std::size_t k = 0; k < out.written.size(); ++k) {
    const local::Origin& o = out.written[k];
    if (o.kind == local::Origin::kMade) {
      list[k] = json_to_py(out.made[o.index]);
    } else if (o.kind == local::Origin::kGiven) {
      list[k] = stored(c_->elements[o.index]);
    } else {
      list[k] = document(o, c_->elements[o.index].json);
    }
  }
  return list;
}

// Element i of a deferred list, checked on first use: the document is
// then read while it is at hand.
void PyDocuments::ensure(std::size_t i) {
  Element& e = c_->elements[i];
  if (!c_->deferred || e.original) return;
  PyObject* item = PyList_GET_ITEM(c_->object.ptr(), static_cast<Py_ssize_t>(i));
  if (!PyDict_CheckExact(item) || !check_.lossless(item, e.shape, e.ascending)) throw Lossy{};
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
    if (c.lossless) return c.object;
    if (c.elements.empty() && c.json != nullptr) return json_to_py(*c.json);
    pyb::list list(c.elements.size());
    for (std::size_t i = 0; i < c.elements.size(); ++i) list[i] = stored(c.elements[i]);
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
