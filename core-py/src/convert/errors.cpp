#include "convert/errors.h"

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdlib>

namespace varnel::py {

namespace pyb = pybind11;

namespace {

PyObject* g_fatal_error = nullptr;

// The size of the block set aside for unwinding after an allocation fails.
constexpr std::size_t kMemoryReserve = std::size_t{64} << 20;

// The block, or nullptr while given up. Atomic: an allocation failing on
// another thread while a call runs reaches the handler too.
std::atomic<void*> g_reserve{nullptr};

// The handler operator new calls when an allocation fails: gives up the
// block and fails the allocation.
void give_up_reserve() {
  std::free(g_reserve.exchange(nullptr));
  throw std::bad_alloc();
}

// The str of a message, made with its length so that a message quoting
// the caller's text keeps what follows a NUL character. nullptr with the
// error set on failure.
PyObject* message_text(std::string_view message) {
  return PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
}

}  // namespace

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

MemoryReserve::MemoryReserve() {
  // Taken again at the next call after a failure: until then the memory
  // belongs to the rest of the process. Without it a call still runs.
  if (g_reserve.load() == nullptr) {
    void* block = std::malloc(kMemoryReserve);
    void* expected = nullptr;
    if (!g_reserve.compare_exchange_strong(expected, block)) std::free(block);
  }
  previous_ = std::set_new_handler(give_up_reserve);
}

MemoryReserve::~MemoryReserve() {
  std::set_new_handler(previous_);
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
