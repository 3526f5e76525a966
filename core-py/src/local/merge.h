// A command's writes merged into copies of the caller's dicts, so that a
// document it updates comes back as the caller's dict with only the written
// keys made anew.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>

#include "local/value.h"
#include "types.h"

namespace varnel::py {

namespace pyb = pybind11;

struct KeyTree;

// The merge for the keys one command writes. It keeps, from document to
// document, the objects it made for the values written last and what it
// learnt of the documents' key order; so one merge serves one command.
class DocumentMerge {
 public:
  explicit DocumentMerge(const local::PathTree& written);
  ~DocumentMerge();
  DocumentMerge(const DocumentMerge&) = delete;
  DocumentMerge& operator=(const DocumentMerge&) = delete;

  // A copy of `original` (a dict that converts exactly) with the written
  // values taken from `doc` (a JSON object): converted when it has them,
  // left out when it has not. Only what differs is made anew: a written key
  // with keys written below it whose value is a dict on both sides is merged
  // the same way. Keys ascend in the result as they do in `original`.
  // `shape` is the same number (not 0) for originals with the same keys in
  // the same order, or 0 when unknown.
  pyb::object operator()(PyObject* original, const Json& doc, std::uint64_t shape);

 private:
  std::unique_ptr<KeyTree> tree_;
};

}  // namespace varnel::py
