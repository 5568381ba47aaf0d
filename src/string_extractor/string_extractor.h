// Printable-string extraction from any file and the classification of the strings found.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace vandrel {

struct StringAnalysisResult {
  std::vector<std::string> urls;
  std::vector<std::string> ips;
  std::vector<std::string> registry_keys;
  std::vector<std::string> suspicious_strings;
  std::vector<std::string> file_paths;
  std::uint64_t encoded_strings = 0;
  std::uint64_t total_strings = 0;
};

// Reads the whole file at `path` and classifies its distinct printable strings. Fails only when
// the file cannot be read, with the operating-system error text.
Result<StringAnalysisResult> extract_strings(const std::string& path);

}  // namespace vandrel
