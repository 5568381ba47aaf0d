// Sorting distinct strings into URLs, IPv4 addresses, registry keys, paths, suspicious and
// Base64-like text.
#include <algorithm>

#include "string_extractor/string_extractor.h"

namespace vandrel {
namespace {

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& markers) {
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view marker) { return text.find(marker) != text.npos; });
}

// The table is walked in order and the walk stops at the first keyword found.
bool contains_suspicious_keyword(std::string_view lowered) {
  for (std::string_view keyword : SUSPICIOUS_KEYWORDS) {
    if (lowered.find(keyword) != lowered.npos) return true;
  }
  return false;
}

// An optional '+', then one or more digits worth at most 255; leading zeros are fine.
bool is_decimal_octet(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return false;
  unsigned value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return false;
  }
  return true;
}

bool is_encoded_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

void lowercase_into(std::string_view text, std::string& lowered) {
  lowered.resize(text.size());
  std::transform(text.begin(), text.end(), lowered.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
}

}  // namespace

bool is_ipv4_address(std::string_view text) {
  std::size_t fields = 0;
  for (;;) {
    std::size_t stop = text.find('.');
    if (!is_decimal_octet(text.substr(0, stop))) return false;
    ++fields;
    if (stop == text.npos) return fields == 4;
    if (fields == 4) return false;
    text.remove_prefix(stop + 1);
  }
}

bool looks_encoded(std::string_view text) {
  const std::size_t n = text.size();
  if (n < ENCODED_MIN_LENGTH || n % 4 != 0) return false;
  const auto in_alphabet = std::count_if(text.begin(), text.end(), is_encoded_alphabet);
  return static_cast<double>(in_alphabet) / static_cast<double>(n) > ENCODED_MIN_SHARE;
}

StringAnalysisResult classify_strings(const UniqueStrings& unique) {
  StringAnalysisResult report;
  std::string lowered;  // one buffer, refilled for each string
  for (const std::string& text : unique) {
    lowercase_into(text, lowered);
    if (contains_any(lowered, URL_MARKERS)) report.urls.push_back(text);
    if (is_ipv4_address(lowered)) report.ips.push_back(text);
    if (contains_any(lowered, REGISTRY_MARKERS)) report.registry_keys.push_back(text);
    if (contains_any(lowered, PATH_MARKERS)) report.file_paths.push_back(text);
    if (contains_suspicious_keyword(lowered)) report.suspicious_strings.push_back(text);
    if (looks_encoded(text)) ++report.encoded_strings;
  }
  report.total_strings = unique.size();
  return report;
}

}  // namespace vandrel
