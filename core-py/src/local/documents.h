// The caller's collections as local_eval hands them to the core.
//
// Converting the caller's documents dominates a command's cost, so when a
// command's use of the documents is bounded (local::command_access), they
// are checked up front and converted one at a time as the command reaches
// them, and only the keys it uses: those its filter reads for every
// document, the others for the documents it goes on to use, whatever the
// order of their keys. What the command leaves in the collections
// unchanged is the caller's own object. What it returns or writes comes
// with its keys ascending at every depth: the caller's object where its
// keys already ascend (a document it updates is then a copy of the
// caller's dict with the written keys replaced), else a sorted copy. A
// document that would not convert without loss (see Fidelity) is
// converted whole up front, and so is everything when the command is not
// bounded or the collections are not a plain dict of str keys.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "convert/values.h"
#include "local/access.h"
#include "local/eval.h"
#include "local/merge.h"
#include "types.h"

namespace varnel::py {

namespace pyb = pybind11;

// Checks whether documents convert without loss, remembering per depth
// the keys of the last dict that did, and whether they ascend: a dict with
// the same key objects in the same order (as the documents of one
// collection mostly have, and their nested dicts) needs only its values
// checked. Counts what it walks in the budget of the collections.
class DocumentCheck {
 public:
  explicit DocumentCheck(ConversionBudget& budget) : budget_(budget) {}

  // For a dict at depth 2, an element of a collection. Sets `shape` to a
  // number (not 0) that is the same for documents with the same keys in
  // the same order, and `ascending` to whether the keys of every dict in
  // the document ascend.
  bool lossless(PyObject* doc, std::uint64_t& shape, bool& ascending);

 private:
  // Depths below which key lists are remembered.
  static constexpr std::size_t kRemembered = 8;

  // A remembered key list. The keys are held, so that no other object
  // takes the address of one of them.
  struct KeyList {
    std::vector<pyb::object> keys;
    std::vector<std::size_t> sizes;  // of their UTF-8 texts
    std::size_t descent = SIZE_MAX;  // the first key not above the one before
  };

  bool check_dict(PyObject* dict, std::size_t depth);
  bool check_value(PyObject* value, std::size_t depth);
  bool learn(KeyList& known, std::size_t k, PyObject* key, std::size_t depth);

  ConversionBudget& budget_;
  bool ascending_ = true;  // of the document being checked
  std::array<KeyList, kRemembered> known_;
  std::uint64_t generation_ = 0;  // of the keys of documents (depth 2)
};

// One element of a caller's collection.
struct Element {
  pyb::object original;     // the caller's object when it converts without loss
  Json* json = nullptr;     // its conversion, when made up front
  std::uint64_t shape = 0;  // of its keys, when known (see DocumentCheck)
  bool ascending = false;   // the keys of every dict in `original` ascend
};

// A caller's collection, as converted for one command.
struct Collection {
  pyb::object object;             // the caller's value
  bool lossless = false;          // the value and everything in it convert without loss
  std::vector<Element> elements;  // of a list converted element by element
  Json* json = nullptr;           // the value converted whole, when it was
  bool deferred = false;          // a list whose elements are checked as they are used
};

// Thrown when an element checked as it is used does not convert without
// loss: the command is then run again on collections converted up front.
struct Lossy {};

// Keeps the collector, and with it any finalizer, from running.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

// The caller's collections converted as far as one command needs them.
class Input {
 public:
  // With `defer`, the elements of the command's list are left to be
  // checked as the command uses them (PyDocuments).
  Input(PyObject* collections, const local::Access& access, const std::string& name, bool defer);

  // Whether the command's collection is handed out document by document.
  bool lazy() const { return lazy_; }
  // The collections as the core sees them: all of them converted, or
  // (when lazy) none, since the command reads no other collection.
  Json& json() { return json_; }
  // Counts everything converted or checked of the collections.
  ConversionBudget& budget() { return budget_; }
  Collection* find(std::string_view name) {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : &it->second;
  }
  const std::map<std::string, Collection, std::less<>>& collections() const { return by_name_; }

 private:
  static bool plain(PyObject* collections, const std::string& name);
  void check_elements(Collection& c);
  void convert(Collection& c, Json& json);
  void convert_all(PyObject* collections);

  bool lazy_ = false;
  ConversionBudget budget_;
  Json json_;
  std::map<std::string, Collection, std::less<>> by_name_;
  std::deque<Json> converted_;
};

// Top-level keys as str objects, ascending, or every key.
struct Keys {
  explicit Keys(const local::KeySet& set);
  bool all;
  std::vector<pyb::object> objects;
  std::vector<const std::string*> texts;
};

// The documents of the command's collection, converted as the core asks
// for them. Documents that were converted up front are served as they are.
class PyDocuments final : public local::Documents {
 public:
  PyDocuments(Collection* c, const local::Access& access, ConversionBudget& budget);

  // Sizes a deferred list; from here on no Python code may run until the
  // envelope is made, so the list stays as it is.
  void bind();

  // Checks the elements of a deferred list the command did not use; throws
  // Lossy when one does not convert without loss.
  void check_rest();

  std::size_t size() const override { return c_ == nullptr ? 0 : c_->elements.size(); }
  const Json& scan(std::size_t i) override;
  Json& load(std::size_t i) override;
  const Json& keep(std::size_t i) override;
  void written(std::size_t i) override;

  // A document the command returns, its keys ascending: `value` is what
  // the command holds for it, null for a document it updated in a
  // collection handed out lazily.
  pyb::object document(const local::Origin& o, const Json* value);

  // The collection after a write.
  pyb::object written_list(const local::Outcome& out);

 private:
  pyb::object updated(const Element& e, const Json& doc);
  pyb::object rebuilt(PyObject* original, const Json& doc);
  void ensure(std::size_t i);
  Json& fill(Json& buffer, std::size_t i, const Keys& keys);

  Collection* c_;
  DocumentCheck check_;  // of a deferred list
  Keys scan_keys_;
  Keys load_keys_;
  bool merge_;  // false when a write may replace the whole document
  DocumentMerge merger_;
  AscendingCopy ascending_;
  Json scan_;
  Json load_;
  std::deque<Json> kept_;
  std::vector<pyb::object> updated_;  // per position, the dicts written() made
};

// What local_eval returns: {changed, collections, result}.
pyb::object envelope(Input& input, PyDocuments& docs, const local::Outcome& out,
                     const std::string& name);

}  // namespace varnel::py
