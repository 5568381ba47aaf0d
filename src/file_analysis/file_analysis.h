// analyze_path: one file's static analysis, from its path to a FileAnalysis record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace vandrel {

struct FileAnalysis {
  std::string path;
  std::string file_type;
  double entropy = 0.0;
  double threat_score = 0.0;
  std::vector<std::string> suspicious_indicators;
  std::uint64_t import_count = 0;
  std::uint64_t export_count = 0;
  std::uint64_t section_count = 0;
  double max_section_entropy = 0.0;
};

// Which Python exception the module surface raises for an AnalysisError.
enum class ExceptionKind { value_error, runtime_error };

struct AnalysisError {
  ExceptionKind exception;
  std::string message;
};

inline constexpr const char* UNSUPPORTED_FILE_TYPE_MESSAGE = "Unsupported file type";

// Detects the type of the file at `path`, reads it whole, inspects it as PE or ELF, measures its
// entropy and scores it. Files that cannot be opened or are neither PE nor ELF give ValueError
// "Unsupported file type"; read failures and parser rejections give RuntimeError with their text.
Result<FileAnalysis, AnalysisError> analyze_path(std::string path);

}  // namespace vandrel
