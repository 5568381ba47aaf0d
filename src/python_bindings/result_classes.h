// The read-only result classes FileAnalysis and StringAnalysisResult.
#pragma once

#include <Python.h>

#include "file_analysis/file_analysis.h"
#include "string_extractor/string_extractor.h"

namespace vandrel {

// Fetch-or-create of the class objects, kept for the life of the process. A borrowed reference,
// or NULL with the error that stopped the creation.
PyObject* file_analysis_class();
PyObject* string_analysis_result_class();

// New instances that own the moved-in record. Throw InternalFault when the object cannot be
// allocated; the record is released.
PyObject* make_file_analysis_object(FileAnalysis&& record);
PyObject* make_string_analysis_object(StringAnalysisResult&& record);

}  // namespace vandrel
