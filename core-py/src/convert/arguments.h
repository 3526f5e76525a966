// Reading method arguments, with TypeError naming the argument, and the
// small conversions every method family shares.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "policy/context.h"
#include "types.h"

namespace varnel::py {

namespace pyb = pybind11;

// Raises TypeError "argument '<name>': expected <expected>, got <type>".
[[noreturn]] void argument_error(const char* name, const char* expected, pyb::handle got);
std::string arg_str(pyb::handle h, const char* name);
bool arg_bool(pyb::handle h, const char* name);
// A sequence of str; a str itself is refused.
std::vector<std::string> arg_str_seq(pyb::handle h, const char* name);

// None -> absent; anything else converted.
std::optional<Json> optional_json(pyb::handle h);
// The same for a condition or a document to be written: a NaN or an
// infinity in it raises TypeError naming the argument and the path.
std::optional<Json> optional_finite_json(pyb::handle h, const char* name);

// A set of names as a sorted list of str, or None when absent.
pyb::object sorted_set(const std::optional<std::set<std::string>>& names);

// A `ctx` argument: None is no context; a dict is converted and read as a
// request context; anything else raises TypeError naming `ctx`.
std::optional<policy::Context> context_arg(pyb::handle h);

}  // namespace varnel::py
