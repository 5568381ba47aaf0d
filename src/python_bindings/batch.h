// batch_analyze: many files analysed on the process-wide work-stealing pool.
#pragma once

#include <Python.h>

namespace vandrel {

PyObject* module_batch_analyze(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) noexcept;

}  // namespace vandrel
