// Test-only module: drives the binding layer's fault guard with faults that no file can cause.
#include <Python.h>

#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "common/internal_fault.h"
#include "file_analysis/file_analysis.h"
#include "python_bindings/batch.h"
#include "python_bindings/calling.h"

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

// The thread that called faulty_batch_analyze; set before the pool gets the work, which orders
// the write before every worker's read.
std::thread::id batch_calling_thread;

// The per-path analysis of faulty_batch_analyze. A "fault:<kind>" path throws on a worker
// thread; on the calling thread it fails slowly, so that workers steal a share of the range.
// Other paths get the real analysis.
vandrel::Result<vandrel::FileAnalysis, vandrel::AnalysisError> analyze_or_fault(
    std::string path) {
  constexpr std::string_view PREFIX = "fault:";
  if (!path.starts_with(PREFIX)) return vandrel::analyze_path(std::move(path));
  if (std::this_thread::get_id() == batch_calling_thread) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return vandrel::AnalysisError{vandrel::ExceptionKind::value_error, "not on a worker"};
  }
  std::string_view kind = std::string_view(path).substr(PREFIX.size());
  if (kind == "internal") vandrel::throw_internal_fault("injected fault on a worker");
  if (kind == "memory") throw std::bad_alloc();
  throw std::logic_error("injected std::logic_error on a worker");
}

// faulty_batch_analyze(paths): batch_analyze's whole machinery with analyze_or_fault in place
// of the file analysis.
PyObject* helper_faulty_batch_analyze(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) noexcept {
  batch_calling_thread = std::this_thread::get_id();
  return vandrel::run_batch_analyze(args, nargs, kwnames, &analyze_or_fault);
}

PyMethodDef helper_methods[] = {
    {"faulty_batch_analyze",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(helper_faulty_batch_analyze)),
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
