// batch_analyze: many files analysed on the process-wide work-stealing pool.
#pragma once

#include <Python.h>

#include <string>

#include "common/result.h"
#include "file_analysis/file_analysis.h"

namespace vandrel {

PyObject* module_batch_analyze(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) noexcept;

// The analysis of one path as the batch driver calls it. It runs on pool workers, so it must not
// touch Python objects; any C++ exception it throws is a fault of the whole call.
using PathAnalyzer = Result<FileAnalysis, AnalysisError> (*)(std::string path);

// batch_analyze with the per-path analysis as a parameter: module_batch_analyze passes
// analyze_path, the test helper module a function that faults on a worker thread.
PyObject* run_batch_analyze(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                            PathAnalyzer analyze) noexcept;

}  // namespace vandrel
