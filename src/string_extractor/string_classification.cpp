// Sorting distinct strings into URLs, IPv4 addresses, registry keys, paths, suspicious and
// Base64-like text.
#include "string_extractor/string_extractor.h"

#include <algorithm>
#include <bit>

namespace vandrel {
namespace {

// The substring tests of the marker tables and the keyword table run as one pass over the
// lowercased string: the byte pair at each position selects the patterns that start with it,
// which is rarely any, and only those are compared. A category is dropped from the search once
// one of its patterns is found; for the keywords that is the stop at the first match, and since
// the string is listed once whichever keyword matched, finding the leftmost one rather than the
// first in table order lists the same strings.
enum SubstringHit : unsigned { URL_HIT = 1, REGISTRY_HIT = 2, PATH_HIT = 4, KEYWORD_HIT = 8 };

struct Pattern {
  std::string_view text;
  unsigned hit;
};

constexpr std::size_t PATTERN_COUNT = URL_MARKERS.size() + REGISTRY_MARKERS.size() +
                                      PATH_MARKERS.size() + SUSPICIOUS_KEYWORDS.size();
static_assert(PATTERN_COUNT <= 64, "patterns are selected through a 64-bit mask");

constexpr std::array<Pattern, PATTERN_COUNT> make_patterns() {
  std::array<Pattern, PATTERN_COUNT> patterns{};
  std::size_t k = 0;
  for (std::string_view m : URL_MARKERS) patterns[k++] = {m, URL_HIT};
  for (std::string_view m : REGISTRY_MARKERS) patterns[k++] = {m, REGISTRY_HIT};
  for (std::string_view m : PATH_MARKERS) patterns[k++] = {m, PATH_HIT};
  for (std::string_view m : SUSPICIOUS_KEYWORDS) patterns[k++] = {m, KEYWORD_HIT};
  return patterns;
}

constexpr std::array<Pattern, PATTERN_COUNT> PATTERNS = make_patterns();

// Bit k of entry b is set when byte `index` of pattern k is b. Every pattern has two bytes.
constexpr std::array<std::uint64_t, 256> make_byte_table(std::size_t index) {
  std::array<std::uint64_t, 256> table{};
  for (std::size_t k = 0; k < PATTERN_COUNT; ++k) {
    table[static_cast<std::uint8_t>(PATTERNS[k].text.at(index))] |= std::uint64_t{1} << k;
  }
  return table;
}

constexpr std::array<std::uint64_t, 256> PATTERNS_BY_FIRST_BYTE = make_byte_table(0);
constexpr std::array<std::uint64_t, 256> PATTERNS_BY_SECOND_BYTE = make_byte_table(1);

// Bit k of entry b is set when byte 2 of pattern k is b, or when pattern k has only two bytes.
// Most letter pairs of ordinary text start some keyword; the third byte rules out nearly all.
constexpr std::array<std::uint64_t, 256> make_third_byte_table() {
  std::array<std::uint64_t, 256> table{};
  for (std::size_t k = 0; k < PATTERN_COUNT; ++k) {
    for (std::size_t b = 0; b < 256; ++b) {
      if (PATTERNS[k].text.size() == 2 || static_cast<std::uint8_t>(PATTERNS[k].text[2]) == b) {
        table[b] |= std::uint64_t{1} << k;
      }
    }
  }
  return table;
}

constexpr std::array<std::uint64_t, 256> PATTERNS_BY_THIRD_BYTE = make_third_byte_table();

constexpr std::uint64_t patterns_of(unsigned hit) {
  std::uint64_t mask = 0;
  for (std::size_t k = 0; k < PATTERN_COUNT; ++k) {
    if (PATTERNS[k].hit == hit) mask |= std::uint64_t{1} << k;
  }
  return mask;
}

constexpr std::array<std::uint64_t, 9> make_category_table() {
  std::array<std::uint64_t, 9> table{};
  for (unsigned hit : {URL_HIT, REGISTRY_HIT, PATH_HIT, KEYWORD_HIT}) table[hit] = patterns_of(hit);
  return table;
}

constexpr std::array<std::uint64_t, 9> PATTERNS_OF_HIT = make_category_table();

// Which of the four substring categories `lowered` falls into, as SubstringHit bits. The byte
// after the view must be readable (lowercase_into leaves a NUL there); it matches no third byte.
unsigned substring_hits(std::string_view lowered) {
  std::uint64_t wanted = ~std::uint64_t{0} >> (64 - PATTERN_COUNT);
  unsigned hits = 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(lowered.data());
  // The last byte starts no pattern: none is shorter than two bytes.
  for (std::size_t i = 0; i + 1 < lowered.size() && wanted != 0; ++i) {
    std::uint64_t candidates = PATTERNS_BY_FIRST_BYTE[p[i]] & PATTERNS_BY_SECOND_BYTE[p[i + 1]] &
                               PATTERNS_BY_THIRD_BYTE[p[i + 2]] & wanted;
    while (candidates != 0) {
      const Pattern& pattern = PATTERNS[static_cast<std::size_t>(std::countr_zero(candidates))];
      candidates &= candidates - 1;
      if (lowered.substr(i).starts_with(pattern.text)) {
        hits |= pattern.hit;
        wanted &= ~PATTERNS_OF_HIT[pattern.hit];
        candidates &= wanted;
      }
    }
  }
  return hits;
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

constexpr std::array<std::uint8_t, 256> make_encoded_alphabet() {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/' || c == '=';
  }
  return table;
}

// 1 for the Base64 alphabet and '=', else 0.
constexpr std::array<std::uint8_t, 256> ENCODED_ALPHABET = make_encoded_alphabet();

// std::string keeps a NUL after its last character, which substring_hits reads as the third
// byte of a pair at the very end.
void lowercase_into(std::string_view text, std::string& lowered) {
  lowered.resize(text.size());
  std::transform(text.begin(), text.end(), lowered.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
}

}  // namespace

bool is_ipv4_address(std::string_view text) {
  // Nearly every string fails on its first byte; this saves looking for the first full stop.
  if (text.empty() || !(text.front() == '+' || (text.front() >= '0' && text.front() <= '9'))) {
    return false;
  }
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
  std::size_t in_alphabet = 0;
  for (char c : text) in_alphabet += ENCODED_ALPHABET[static_cast<std::uint8_t>(c)];
  return static_cast<double>(in_alphabet) / static_cast<double>(n) > ENCODED_MIN_SHARE;
}

StringAnalysisResult classify_strings(const UniqueStrings& unique) {
  StringAnalysisResult report;
  std::string lowered;  // one buffer, refilled for each string
  unique.for_each([&](std::string_view text) {
    lowercase_into(text, lowered);
    const unsigned hits = substring_hits(lowered);
    if (hits & URL_HIT) report.urls.emplace_back(text);
    if (is_ipv4_address(lowered)) report.ips.emplace_back(text);
    if (hits & REGISTRY_HIT) report.registry_keys.emplace_back(text);
    if (hits & PATH_HIT) report.file_paths.emplace_back(text);
    if (hits & KEYWORD_HIT) report.suspicious_strings.emplace_back(text);
    if (looks_encoded(text)) ++report.encoded_strings;
  });
  report.total_strings = unique.size();
  return report;
}

}  // namespace vandrel
