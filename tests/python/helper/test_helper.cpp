// Test-only module: drives the binding layer's fault guard with faults that no file can cause.
#include <Python.h>

#include <stdexcept>

#include "common/internal_fault.h"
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

PyMethodDef helper_methods[] = {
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
