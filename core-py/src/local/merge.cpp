#include "local/merge.h"

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/keys.h"
#include "convert/values.h"

namespace varnel::py {

// Keys of nested dicts: `keys` (str objects) ascend, and the key at i
// stands for its whole value when below[i] has no keys. `last` keeps, per
// key, the last text or integer made for it, which the next document with
// the same value shares.
struct KeyTree {
  std::vector<pyb::object> keys;
  std::vector<KeyTree> below;
  std::vector<std::pair<Json, pyb::object>> last;
  // Scratch of merged(): per key, its text and the document's value.
  std::vector<std::string_view> texts;
  std::vector<const Json*> values;
  // What merged() learnt of originals of one known shape (0: none): per
  // key, whether they hold it; and, for the keys added to them last time,
  // how they go in. Keys ascend, so from the first added key on every key
  // is put in anew, in order: `plan` lists those steps, `moved` marks the
  // original's keys among them.
  struct Step {
    PyObject* key;
    std::ptrdiff_t index;  // in `keys`, or -1 for a key of the original only
    bool added;            // not in the original
  };
  std::uint64_t shape = 0;
  std::vector<char> held;
  std::vector<char> plan_added;
  std::vector<char> moved;
  std::vector<Step> plan;
};

namespace {

KeyTree key_tree(const local::PathTree& paths) {
  KeyTree tree;
  for (const auto& [key, below] : paths.children) {
    tree.keys.push_back(interned_str(key));
    tree.below.push_back(below.whole ? KeyTree() : key_tree(below));
  }
  return tree;
}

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

// DocumentMerge::operator() for the keys of `tree`; a nested dict is merged
// with its shape unknown.
pyb::object merged(PyObject* original, const Json& doc, KeyTree& tree, std::uint64_t shape = 0) {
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

}  // namespace

DocumentMerge::DocumentMerge(const local::PathTree& written)
    : tree_(std::make_unique<KeyTree>(key_tree(written))) {}

DocumentMerge::~DocumentMerge() = default;

pyb::object DocumentMerge::operator()(PyObject* original, const Json& doc, std::uint64_t shape) {
  return merged(original, doc, *tree_, shape);
}

}  // namespace varnel::py
