// Printable-string extraction and classification.
#include "string_extractor/string_extractor.h"

#include "file_analysis/file_io.h"

namespace vandrel {

Result<StringAnalysisResult> extract_strings(const std::string& path) {
  auto buffer_or_err = read_whole_file(path);
  if (!buffer_or_err) return buffer_or_err.error();
  return StringAnalysisResult{};
}

}  // namespace vandrel
