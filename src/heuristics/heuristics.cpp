// Additive threat heuristics. The operation order below is part of the result: every product is
// evaluated left to right in double precision, so scores are reproducible to the last bit.
#include "heuristics/heuristics.h"

#include <algorithm>

namespace vandrel {
namespace {

// The import and symbol steps are the same for both formats.
double suspicious_name_contribution(std::uint64_t count) {
  if (count >= 5) return 30.0;
  if (count >= 3) return 21.0;
  if (count == 0) return 0.0;
  return std::min(static_cast<double>(count) * 25.0, 100.0) * 0.3;
}

double pe_entropy_contribution(double e) {
  if (e > 7.8) return 60.0;
  if (e > 7.5) return 51.0;
  if (e > 7.2) return 42.0;
  if (e > 6.8) return 24.0;
  return e * 0.125 * 30.0 * 0.6;
}

double pe_section_contribution(std::uint64_t sections) {
  if (sections == 0) return 8.0;
  if (sections == 1) return 6.0;
  if (sections == 2) return 4.0;
  if (sections > 15) return 5.0;
  if (sections <= 10) return 0.0;
  return 2.0;
}

double elf_entropy_contribution(double e) {
  if (e > 7.8) return 50.0;
  if (e > 7.5) return 42.5;
  if (e > 7.2) return 35.0;
  return e * 0.125 * 50.0 * 0.5;
}

}  // namespace

double calculate_pe_threat_score(double entropy, std::uint64_t suspicious_imports,
                                 std::uint64_t sections) {
  double score = pe_entropy_contribution(entropy) + suspicious_name_contribution(suspicious_imports);
  score = score + pe_section_contribution(sections);
  return std::min(score, 100.0);
}

double calculate_elf_threat_score(double entropy, std::uint64_t suspicious_symbols,
                                  std::uint64_t symbol_count) {
  double score =
      elf_entropy_contribution(entropy) + suspicious_name_contribution(suspicious_symbols);
  score = score + (symbol_count == 0 ? 10.0 : 0.0);
  return std::min(score, 100.0);
}

}  // namespace vandrel
