// Fuzz target: printable-string extraction and classification over raw bytes.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_invariants.h"
#include "string_extractor/string_extractor.h"

namespace {

bool is_string(std::string_view text) {
  if (text.size() < vandrel::MIN_STRING_LENGTH) return false;
  for (char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  vandrel::UniqueStrings unique = vandrel::collect_unique_strings(bytes);
  const vandrel::StringAnalysisResult report = vandrel::classify_strings(unique);

  VANDREL_FUZZ_CHECK(report.total_strings == unique.size());
  // Runs are at least 4 bytes (one-byte) or 8 bytes (UTF-16LE) long and do not overlap within
  // a scan, so the set cannot outgrow the input.
  VANDREL_FUZZ_CHECK(report.total_strings <= size / 5 + size / 8 + 2);
  VANDREL_FUZZ_CHECK(report.encoded_strings <= report.total_strings);
  for (const auto* list : {&report.urls, &report.ips, &report.registry_keys,
                           &report.suspicious_strings, &report.file_paths}) {
    VANDREL_FUZZ_CHECK(list->size() <= report.total_strings);
    for (const std::string& s : *list) VANDREL_FUZZ_CHECK(is_string(s));
  }
  for (const std::string& s : report.ips) VANDREL_FUZZ_CHECK(vandrel::is_ipv4_address(s));
  unique.for_each([](std::string_view s) { VANDREL_FUZZ_CHECK(is_string(s)); });

  // Every run of either scan is already in the set.
  for (const auto& runs : {vandrel::extract_ascii_strings(bytes), vandrel::extract_utf16le_strings(bytes)}) {
    for (const std::string& s : runs) VANDREL_FUZZ_CHECK(!unique.insert(s));
  }
  VANDREL_FUZZ_CHECK(unique.size() == report.total_strings);
  return 0;
}
