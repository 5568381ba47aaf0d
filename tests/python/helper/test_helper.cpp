// Test-only module: drives the binding layer's fault guard with faults that no file can cause.
#include <Python.h>

#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/internal_fault.h"
#include "file_analysis/file_analysis.h"
#include "python_bindings/batch.h"
#include "python_bindings/calling.h"
#include "python_bindings/result_classes.h"

namespace {

// raise_internal_fault(message): an InternalFault escaping a guarded entry point. An empty
// message exercises the generic text.
PyObject* helper_raise_internal_fault(PyObject*, PyObject* arg) noexcept {
  return vandrel::fault_guard([&]() -> PyObject* {
    const char* message = PyUnicode_AsUTF8(arg);
    if (message == nullptr) return nullptr;
    vandrel::throw_internal_fault(message);
  });
}

// raise_std_exception(message): any other C++ exception is a fault as well.
PyObject* helper_raise_std_exception(PyObject*, PyObject* arg) noexcept {
  return vandrel::fault_guard([&]() -> PyObject* {
    const char* message = PyUnicode_AsUTF8(arg);
    if (message == nullptr) return nullptr;
    throw std::logic_error(message);
  });
}

std::vector<std::string> strings_from(PyObject* list) {
  std::vector<std::string> out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(PyList_GET_ITEM(list, i), &size);
    out.emplace_back(text, static_cast<std::size_t>(size));
  }
  return out;
}

// make_file_analysis(path, file_type, entropy, threat_score, indicators, imports, exports,
// sections, max_section_entropy): an instance of this module's own copy of the class, for values
// that no real file produces (counts of 2**63 and more).
PyObject* helper_make_file_analysis(PyObject*, PyObject* args) noexcept {
  return vandrel::fault_guard([&]() -> PyObject* {
    const char *path, *file_type;
    double entropy, score, max_entropy;
    PyObject* indicators;
    unsigned long long imports, exports, sections;
    if (!PyArg_ParseTuple(args, "ssddO!KKKd", &path, &file_type, &entropy, &score, &PyList_Type,
                          &indicators, &imports, &exports, &sections, &max_entropy)) {
      return nullptr;
    }
    vandrel::FileAnalysis record{path,    file_type, entropy,  score, strings_from(indicators),
                                 imports, exports,   sections, max_entropy};
    return vandrel::make_file_analysis_object(std::move(record));
  });
}

// make_string_analysis(urls, ips, registry_keys, suspicious_strings, file_paths, encoded, total)
PyObject* helper_make_string_analysis(PyObject*, PyObject* args) noexcept {
  return vandrel::fault_guard([&]() -> PyObject* {
    PyObject *urls, *ips, *keys, *suspicious, *paths;
    unsigned long long encoded, total;
    if (!PyArg_ParseTuple(args, "O!O!O!O!O!KK", &PyList_Type, &urls, &PyList_Type, &ips,
                          &PyList_Type, &keys, &PyList_Type, &suspicious, &PyList_Type, &paths,
                          &encoded, &total)) {
      return nullptr;
    }
    vandrel::StringAnalysisResult record{strings_from(urls),       strings_from(ips),
                                         strings_from(keys),       strings_from(suspicious),
                                         strings_from(paths),      encoded,
                                         total};
    return vandrel::make_string_analysis_object(std::move(record));
  });
}

// The thread that called injected_batch_analyze; set before the pool gets the work, which
// orders the write before every worker's read.
std::thread::id batch_calling_thread;

// The per-path analysis of injected_batch_analyze, chosen by the path's prefix:
//   "record:..."   a record holding just the path, after a short wait that stands in for work;
//   "fault:<kind>" a throw on a worker thread; on the calling thread a slow failure, so that
//                  workers steal a share of the range;
//   anything else  the real analysis.
vandrel::Result<vandrel::FileAnalysis, vandrel::AnalysisError> analyze_injected(
    std::string path) {
  constexpr std::string_view RECORD = "record:";
  constexpr std::string_view FAULT = "fault:";
  if (path.starts_with(RECORD)) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    vandrel::FileAnalysis record;
    record.path = std::move(path);
    record.file_type = "ELF";
    return record;
  }
  if (!path.starts_with(FAULT)) return vandrel::analyze_path(std::move(path));
  if (std::this_thread::get_id() == batch_calling_thread) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return vandrel::AnalysisError{vandrel::ExceptionKind::value_error, "not on a worker"};
  }
  std::string_view kind = std::string_view(path).substr(FAULT.size());
  if (kind == "internal") vandrel::throw_internal_fault("injected fault on a worker");
  if (kind == "memory") throw std::bad_alloc();
  throw std::logic_error("injected std::logic_error on a worker");
}

// injected_batch_analyze(paths): batch_analyze's whole machinery with analyze_injected in place
// of the file analysis.
PyObject* helper_injected_batch_analyze(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) noexcept {
  batch_calling_thread = std::this_thread::get_id();
  return vandrel::run_batch_analyze(args, nargs, kwnames, &analyze_injected);
}

PyMethodDef helper_methods[] = {
    {"make_file_analysis", helper_make_file_analysis, METH_VARARGS, nullptr},
    {"make_string_analysis", helper_make_string_analysis, METH_VARARGS, nullptr},
    {"injected_batch_analyze",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(helper_injected_batch_analyze)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"raise_internal_fault", helper_raise_internal_fault, METH_O, nullptr},
    {"raise_std_exception", helper_raise_std_exception, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef helper_module = {
    PyModuleDef_HEAD_INIT, "_vandrel_test_helper", nullptr, 0, helper_methods,
    nullptr,               nullptr,                nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__vandrel_test_helper(void) { return PyModule_Create(&helper_module); }
