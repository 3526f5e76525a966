// The mapping of core errors and internal failures onto Python exceptions.
#pragma once

#include <Python.h>

#include <new>
#include <string_view>

#include "error.h"

namespace varnel::py {

// Sets the pending Python exception for a core error: RuntimeError with
// the full message and the attribute `code`.
void set_core_error(const CoreError& error);

// Raises an exception of `type` whose argument is the whole message.
[[noreturn]] void raise_error(PyObject* type, std::string_view message);

// Makes the fatal-error exception type (derived from BaseException).
void init_fatal_error();
// Raises the fatal-error exception with the message.
[[noreturn]] void throw_fatal(std::string_view message);

// Present for the length of every method call. While it is, a block of
// memory is set aside, and the first allocation that fails gives it up
// before failing in turn: unwinding then has memory for the destructors
// that need some (a JSON container's allocates while it frees), so the
// failure reaches Python as MemoryError instead of ending the process.
class MemoryReserve {
 public:
  MemoryReserve();
  ~MemoryReserve();
  MemoryReserve(const MemoryReserve&) = delete;
  MemoryReserve& operator=(const MemoryReserve&) = delete;

 private:
  std::new_handler previous_;
};

}  // namespace varnel::py
