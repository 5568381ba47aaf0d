// PyInit_vandrel and the single-file entry points analyze_file and extract_strings_from_file.
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "file_analysis/file_analysis.h"
#include "file_analysis/file_io.h"
#include "python_bindings/batch.h"
#include "python_bindings/calling.h"
#include "python_bindings/py_ref.h"
#include "python_bindings/result_classes.h"
#include "string_extractor/string_extractor.h"

namespace vandrel {
namespace {

constexpr const char* MODULE_NAME = "vandrel";

// The interpreter that first initialised the module; -1 until then. The module keeps process-wide
// objects, so it cannot serve a second interpreter.
std::atomic<std::int64_t> g_interpreter_id{-1};
// The module built by the first successful initialise, holding its own reference; a later import
// by the same interpreter gets it back with a new reference instead of a second module.
PyObject* g_module = nullptr;

// Size 0 and no methods, slots or hooks: the classes and functions are added by populate rather
// than through the definition.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    MODULE_NAME,
    "",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* module_analyze_file(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) noexcept {
  return fault_guard([&]() -> PyObject* {
    std::optional<std::string> path =
        bind_path_argument("analyze_file", "path", args, nargs, kwnames);
    if (!path) return nullptr;
    // An analysis failure is raised as ValueError or RuntimeError according to its kind.
    auto record_or_err = analyze_path(std::move(*path));
    if (!record_or_err) return raise_analysis_error(record_or_err.error());
    return make_file_analysis_object(std::move(*record_or_err));
  });
}

PyObject* module_extract_strings_from_file(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) noexcept {
  return fault_guard([&]() -> PyObject* {
    std::optional<std::string> path =
        bind_path_argument("extract_strings_from_file", "path", args, nargs, kwnames);
    if (!path) return nullptr;
    auto report_or_err = extract_strings(*path);
    if (!report_or_err) {
      // One argument only: a plain OSError, never a subclass chosen from an errno.
      const std::string& message = report_or_err.error().message;
      PyRef text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                      "replace"));
      // If decoding fails, its own error is already set, so returning NULL still keeps
      // fault_guard's rule that NULL comes with an exception.
      if (text) PyErr_SetObject(PyExc_OSError, text.get());
      return nullptr;
    }
    return make_string_analysis_object(std::move(*report_or_err));
  });
}

// Added one by one, in this order, with PyCMethod_New; the doc text is only the signature marker.
PyMethodDef g_functions[] = {
    {"analyze_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(module_analyze_file)),
     METH_FASTCALL | METH_KEYWORDS, "analyze_file(path)\n--\n\n"},
    {"batch_analyze", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(module_batch_analyze)),
     METH_FASTCALL | METH_KEYWORDS, "batch_analyze(paths)\n--\n\n"},
    {"extract_strings_from_file",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(module_extract_strings_from_file)),
     METH_FASTCALL | METH_KEYWORDS, "extract_strings_from_file(path)\n--\n\n"},
};

// Appends `name` to the module's __all__ (creating the list when missing), then sets the
// attribute. Steals `value`. Returns false with an error set.
bool add_public(PyObject* module, const char* name, PyObject* value) {
  // Taking ownership first means a null value, a class or function whose creation failed with its
  // error set, fails here, and every early return releases value.
  PyRef owned(value);
  if (!owned) return false;
  PyRef all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing attribute starts a fresh list; any other lookup error is passed up.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all.reset(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  } else if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return false;
  }
  PyRef text(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return false;
  return PyObject_SetAttrString(module, name, owned.get()) == 0;
}

// A class that cannot be created is reported as RuntimeError, caused by the creation's error.
PyObject* class_or_init_error(PyObject* cls, const char* name) {
  if (cls != nullptr) {
    Py_INCREF(cls);
    return cls;
  }
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // The traceback is attached to the instance so that it survives as the cause's __traceback__
  // once the fetched type and traceback references are dropped.
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  // The RuntimeError is then fetched and normalised to get an instance that can carry the original
  // as __cause__, e.g. "An error occurred while initializing class FileAnalysis" caused by the
  // class creation's error.
  PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", name);
  if (value != nullptr) {
    PyObject *new_type, *new_value, *new_traceback;
    PyErr_Fetch(&new_type, &new_value, &new_traceback);
    PyErr_NormalizeException(&new_type, &new_value, &new_traceback);
    PyException_SetCause(new_value, value);  // steals value
    PyErr_Restore(new_type, new_value, new_traceback);
  }
  return nullptr;
}

// Classes first, then functions in g_functions order, so __all__ reads FileAnalysis,
// StringAnalysisResult, analyze_file, batch_analyze, extract_strings_from_file; the first failure
// stops and leaves its error set.
bool populate(PyObject* module) {
  if (!add_public(module, "FileAnalysis",
                  class_or_init_error(file_analysis_class(), "FileAnalysis"))) {
    return false;
  }
  if (!add_public(module, "StringAnalysisResult",
                  class_or_init_error(string_analysis_result_class(), "StringAnalysisResult"))) {
    return false;
  }
  PyRef module_name(PyUnicode_FromString(MODULE_NAME));
  if (!module_name) return false;
  for (PyMethodDef& function : g_functions) {
    // Each function gets the module as its self argument, which the entry points ignore, and the
    // module name as its __module__.
    if (!add_public(module, function.ml_name,
                    PyCMethod_New(&function, module, module_name.get(), nullptr))) {
      return false;
    }
  }
  return true;
}

PyObject* initialise() {
  // An id of -1 means failure; a SystemError is set when the interpreter set none, so NULL never
  // comes back without an exception.
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return nullptr;
  }
  std::int64_t expected = -1;
  // The first caller stores its id; when the exchange fails, expected holds the stored id, so the
  // same interpreter passes and any other is refused. Example: 0 is stored, a sub-interpreter with
  // id 1 fails the exchange, expected becomes 0, 0 is not 1, and ImportError is set.
  if (!g_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "vandrel does not support sub-interpreters: it can only be loaded once per "
                    "process, by the main interpreter");
    return nullptr;
  }
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  PyRef module(PyModule_Create2(&g_module_def, 1013));
  if (!module) return nullptr;
  if (!populate(module.get())) return nullptr;  // the half-built module is released, not cached
  g_module = module.get();
  Py_INCREF(g_module);  // the process-wide cache's own reference
  return module.release();
}

}  // namespace
}  // namespace vandrel

PyMODINIT_FUNC PyInit_vandrel(void) {
  // Runs initialise under fault_guard so that a C++ exception thrown during import surfaces as a
  // Python exception instead of escaping into the interpreter.
  return vandrel::fault_guard([] { return vandrel::initialise(); });
}
