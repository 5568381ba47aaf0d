// The calling machinery shared by the module's functions: the fault guard, the internal-fault
// exception, argument binding and the conversion of arguments and errors.
#pragma once

#include <Python.h>

#include <cassert>
#include <new>
#include <optional>
#include <string>

#include "common/internal_fault.h"
#include "file_analysis/file_analysis.h"

namespace vandrel {

// Writes the diagnostic to stderr and sets the internal-fault exception. Returns NULL.
PyObject* raise_internal_fault(const InternalFault& fault) noexcept;
PyObject* raise_internal_fault(const char* message) noexcept;

// Turns the Python error that is set (an allocation failure while building a result) into an
// internal fault and throws it.
[[noreturn]] void throw_python_error_as_fault(
    const char* what, SourceLocation where = SourceLocation::current());

// Runs `body` and converts whatever C++ exception escapes it into a Python exception: an
// InternalFault or any other std::exception into the internal-fault exception, std::bad_alloc into
// MemoryError. `body` returns a new reference, or NULL with an exception set.
template <typename Body>
PyObject* fault_guard(Body&& body) noexcept {
  PyObject* result = nullptr;
  try {
    result = body();
  } catch (const InternalFault& fault) {
    return raise_internal_fault(fault);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& error) {
    return raise_internal_fault(error.what());
  } catch (...) {
    return raise_internal_fault(static_cast<const char*>(nullptr));
  }
  assert((result == nullptr) == (PyErr_Occurred() != nullptr));
  return result;
}

// Binds the single parameter `parameter` of `function` (written "analyze_file()" in messages)
// from a METH_FASTCALL | METH_KEYWORDS call. Returns a borrowed reference, or NULL with TypeError.
PyObject* bind_single_argument(const char* function, const char* parameter, PyObject* const* args,
                               Py_ssize_t nargs, PyObject* kwnames);

// Converts a str (or str subclass) into an owned UTF-8 string. Sets TypeError for any other type,
// or the interpreter's UnicodeEncodeError, and returns nullopt.
std::optional<std::string> convert_to_utf8(PyObject* value);

// Sets TypeError "'<qualname of value's type>' object cannot be converted to '<expected>'".
void set_conversion_error(PyObject* value, const char* expected);

// When the error that is set is exactly TypeError, replaces it with one whose message starts
// "argument '<parameter>': ", keeping its __cause__. Other errors stay as they are.
void prefix_type_error(const char* parameter);

// Binds and converts the one str parameter of `function`.
std::optional<std::string> bind_path_argument(const char* function, const char* parameter,
                                              PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames);

// Raises the exception that `error` names. Returns NULL.
PyObject* raise_analysis_error(const AnalysisError& error);

}  // namespace vandrel
