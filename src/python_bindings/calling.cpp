// Fault guard, internal-fault exception, argument binding and error conversion.
#include "python_bindings/calling.h"

#include <cstdio>

#include "python_bindings/py_ref.h"

namespace vandrel {
namespace {

constexpr const char* GENERIC_FAULT_MESSAGE = "internal fault without a message";

constexpr const char* INTERNAL_FAULT_DOC =
    "Reports a fault inside vandrel's native code: a broken invariant, never a problem with the "
    "caller's input or files.\n\nIt derives from BaseException, not Exception, so that it "
    "normally propagates to the top and ends the program.";

// Created on first need and kept for the life of the process; deliberately not a module attribute.
PyObject* internal_fault_class() {
  static PyObject* cls = nullptr;
  if (cls == nullptr) {
    cls = PyErr_NewExceptionWithDoc("vandrel.InternalFault", INTERNAL_FAULT_DOC,
                                    PyExc_BaseException, nullptr);
  }
  return cls;
}

PyObject* raise_fault(const char* message, const char* file, unsigned line,
                      unsigned long long thread) noexcept {
  if (message == nullptr || *message == '\0') message = GENERIC_FAULT_MESSAGE;
  if (file != nullptr) {
    std::fprintf(stderr, "vandrel: internal fault on thread %llu at %s:%u: %s\n", thread, file,
                 line, message);
  } else {
    std::fprintf(stderr, "vandrel: internal fault on thread %llu: %s\n", thread, message);
  }
  // Flushed at once so the diagnostic is written before the exception starts propagating, which
  // for this BaseException subclass normally ends the program.
  std::fflush(stderr);
  PyObject* cls = internal_fault_class();
  if (cls == nullptr) return nullptr;  // its creation failed and set an error
  PyErr_SetString(cls, message);
  return nullptr;
}

// The __qualname__ of the value's type, or a fixed text when it cannot be read.
std::string type_qualname(PyObject* value) {
  // Read as an attribute of the type object, so a type whose __qualname__ is missing or is not a
  // str falls through to the fixed text; for a list argument the result is "list".
  PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__qualname__"));
  if (name && PyUnicode_Check(name.get())) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size)) {
      return std::string(text, static_cast<std::size_t>(size));
    }
  }
  // Clears whatever the attribute read or the UTF-8 conversion set, so the TypeError the caller
  // sets next is the only error pending.
  PyErr_Clear();
  return "<failed to extract type name>";
}

}  // namespace

PyObject* raise_internal_fault(const InternalFault& fault) noexcept {
  return raise_fault(fault.what(), fault.file(), fault.line(), fault.thread_id());
}

PyObject* raise_internal_fault(const char* message) noexcept {
  return raise_fault(message, nullptr, 0, current_thread_id());
}

void throw_python_error_as_fault(const char* what, SourceLocation where) {
  std::string message = what;
  PyObject *type, *value, *traceback;
  // The pending error is taken out so that the PyObject_Str call below runs with no exception set;
  // the three PyRefs own the fetched references and drop them when the fault is thrown. Example:
  // "cannot create the result list" with a MemoryError whose text is empty becomes "cannot create
  // the result list: MemoryError".
  PyErr_Fetch(&type, &value, &traceback);
  PyRef owned_type(type), owned_value(value), owned_traceback(traceback);
  if (type != nullptr) {
    PyRef text(value != nullptr ? PyObject_Str(value) : nullptr);
    const char* name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    message += std::string(": ") + name;
    if (text && PyUnicode_Check(text.get())) {
      if (const char* utf8 = PyUnicode_AsUTF8(text.get()); utf8 && *utf8) {
        message += std::string(": ") + utf8;
      }
    }
  }
  // Clears any error raised by PyObject_Str or the UTF-8 conversion, so none is left set while the
  // C++ exception unwinds to fault_guard, which then sets the internal-fault exception.
  PyErr_Clear();
  throw_internal_fault(message, where);
}

PyObject* bind_single_argument(const char* function, const char* parameter, PyObject* const* args,
                               Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs > 1) {
    PyErr_Format(PyExc_TypeError, "%s() takes 1 positional arguments but %zd were given",
                 function, nargs);
    return nullptr;
  }
  PyObject* bound = nargs == 1 ? args[0] : nullptr;
  // Under vectorcall the keyword values follow the positional ones in args, so the i-th keyword's
  // value is args[nargs + i].
  const Py_ssize_t keyword_count = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t i = 0; i < keyword_count; ++i) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, i);
    // Any keyword other than the parameter is rejected; the parameter given both positionally and
    // by name hits the multiple-values check below.
    if (PyUnicode_CompareWithASCIIString(keyword, parameter) != 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function,
                   keyword);
      return nullptr;
    }
    if (bound != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                   parameter);
      return nullptr;
    }
    bound = args[nargs + i];
  }
  // The error is set but bound, still null, is returned as is, which is how the caller sees the
  // failure.
  if (bound == nullptr) {
    PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'", function,
                 parameter);
  }
  return bound;
}

void set_conversion_error(PyObject* value, const char* expected) {
  std::string name = type_qualname(value);
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", name.c_str(), expected);
}

std::optional<std::string> convert_to_utf8(PyObject* value) {
  if (!PyUnicode_Check(value)) {
    set_conversion_error(value, "str");
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  if (text == nullptr) return std::nullopt;  // UnicodeEncodeError, e.g. a lone surrogate
  return std::string(text, static_cast<std::size_t>(size));
}

void prefix_type_error(const char* parameter) {
  if (!PyErr_Occurred()) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // Compared by identity, so TypeError subclasses and other exceptions are put back untouched.
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  // Normalised so that value is an instance whose str and __cause__ can be read. If any step below
  // fails, the PyRefs drop the original error and that step's own error is left set instead.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type(type), owned_value(value), owned_traceback(traceback);
  PyRef message(PyObject_Str(value));
  if (!message) return;
  PyRef text(PyUnicode_FromFormat("argument '%s': %U", parameter, message.get()));
  if (!text) return;
  // A fresh TypeError instance: "'int' object cannot be converted to 'str'" becomes "argument
  // 'path': 'int' object cannot be converted to 'str'". Only the cause is carried over, not the
  // traceback.
  PyRef replacement(PyObject_CallOneArg(PyExc_TypeError, text.get()));
  if (!replacement) return;
  if (PyObject* cause = PyException_GetCause(value)) {
    PyException_SetCause(replacement.get(), cause);  // steals the new reference
  }
  PyErr_SetObject(PyExc_TypeError, replacement.get());
}

std::optional<std::string> bind_path_argument(const char* function, const char* parameter,
                                              PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
  PyObject* value = bind_single_argument(function, parameter, args, nargs, kwnames);
  if (value == nullptr) return std::nullopt;
  std::optional<std::string> path = convert_to_utf8(value);
  // Only conversion errors get the prefix; binding errors already name the function and return
  // before this.
  if (!path) prefix_type_error(parameter);
  return path;
}

PyObject* raise_analysis_error(const AnalysisError& error) {
  // Every kind other than value_error becomes RuntimeError.
  PyObject* type =
      error.exception == ExceptionKind::value_error ? PyExc_ValueError : PyExc_RuntimeError;
  // "replace" turns invalid UTF-8 bytes, such as those of a file path, into U+FFFD instead of
  // failing, so the message itself can always be raised.
  PyRef message(PyUnicode_DecodeUTF8(error.message.data(),
                                     static_cast<Py_ssize_t>(error.message.size()), "replace"));
  if (!message) return nullptr;
  PyErr_SetObject(type, message.get());
  return nullptr;
}

}  // namespace vandrel
