// Conversion between Python objects and JSON values, argument extraction,
// and the mapping of core errors onto Python exceptions.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "policy/context.h"
#include "schema/definition.h"
#include "types.h"

namespace varnel::py {

namespace pyb = pybind11;

// Python object -> JSON value. Raises TypeError for unsupported types,
// integers beyond the double range and nesting deeper than kMaxDepth; the
// error is thrown as pybind11::error_already_set.
Json py_to_json(PyObject* obj);
inline Json py_to_json(pyb::handle h) {
  return py_to_json(h.ptr());
}
// Also reports whether json_to_py of the result gives back an equal object
// of the same types and key order, so the caller may hand `obj` itself back
// instead of a converted copy. `depth` is where `obj` sits inside the
// argument it belongs to (the nesting bound counts from the argument).
Json py_to_json(PyObject* obj, bool& exact, std::size_t depth = 0);

// Whether py_to_json converts obj (found at `depth`) exactly and without
// error. Runs no Python code.
bool converts_exactly(PyObject* obj, std::size_t depth);

// py_to_json of an object that converts exactly, into `target`, reusing
// its storage where the shapes agree (a buffer refilled for every document
// allocates little). Runs no Python code.
void py_to_json_into(Json& target, PyObject* obj);

// JSON value -> new Python object; dicts iterate in ascending key order.
pyb::object json_to_py(const Json& value);

// The str of a short text that recurs from call to call (a key, a token):
// the same object is handed out again while it stays cached.
pyb::object shared_str(std::string_view text);

// The value under `key` in `dict` (borrowed), or null when absent; a failed
// lookup (a key whose comparison raises) is thrown.
PyObject* dict_get(PyObject* dict, PyObject* key);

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

// A copy of `original` (a dict that converts exactly) with the values under
// `tree` taken from `doc` (a JSON object): converted when it has them, left out
// when it has not. Only what differs is made anew: a key with keys below it
// whose value is a dict on both sides is merged the same way. Keys ascend
// in the result as they do in `original`.
pyb::object merged(PyObject* original, const Json& doc, KeyTree& tree, std::uint64_t shape = 0);

// None -> absent; anything else converted.
std::optional<Json> optional_json(pyb::handle h);

// A set of names as a sorted list of str, or None when absent.
pyb::object sorted_set(const std::optional<std::set<std::string>>& names);

// A `ctx` argument: None is no context; anything else is converted and
// read as a request context (a non-object reads as no context).
std::optional<policy::Context> context_arg(pyb::handle h);

schema::Location location_from_value(pyb::handle h);
// The same from an already converted value.
schema::Location location_from_json(const Json& v);
pyb::object location_to_value(const schema::Location& loc);

// Argument extraction with TypeError naming the argument:
// "argument '<name>': expected <expected>, got <type>".
[[noreturn]] void argument_error(const char* name, const char* expected, pyb::handle got);
std::string arg_str(pyb::handle h, const char* name);
bool arg_bool(pyb::handle h, const char* name);
// A sequence of str; a str itself is refused.
std::vector<std::string> arg_str_seq(pyb::handle h, const char* name);

// Sets the pending Python exception for a core error: RuntimeError with
// the full message and the attribute `code`.
void set_core_error(const CoreError& error);

// Raises an exception of `type` whose argument is the whole message.
[[noreturn]] void raise_error(PyObject* type, std::string_view message);

// Makes the fatal-error exception type (derived from BaseException).
void init_fatal_error();
// Raises the fatal-error exception with the message.
[[noreturn]] void throw_fatal(std::string_view message);

}  // namespace varnel::py
