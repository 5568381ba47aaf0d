// Test-only module: drives the binding layer's fault guard with faults that no file can cause.
#include <Python.h>

#include <stdexcept>

#include <string>
#include <vector>

#include "common/internal_fault.h"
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

PyMethodDef helper_methods[] = {
    {"make_file_analysis", helper_make_file_analysis, METH_VARARGS, nullptr},
    {"make_string_analysis", helper_make_string_analysis, METH_VARARGS, nullptr},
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
