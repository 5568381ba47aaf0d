// Fuzz target: PE inspection over raw bytes.
#include <cstdint>
#include <span>
#include <string_view>

#include "fuzz_invariants.h"
#include "heuristics/heuristics.h"
#include "pe_parser/pe_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto inspection_or_err = vandrel::inspect_pe(std::span<const std::uint8_t>(data, size));
  if (!inspection_or_err) {
    VANDREL_FUZZ_CHECK(!inspection_or_err.error().message.empty());
    return 0;
  }
  const vandrel::PeInspection& pe = *inspection_or_err;
  VANDREL_FUZZ_CHECK(pe.suspicious_imports.size() <= pe.import_count);
  VANDREL_FUZZ_CHECK(pe.suspicious_imports.size() <= size / 4);
  for (const auto& name : pe.suspicious_imports) {
    bool watched = false;
    // A suspicious import must equal a watched name exactly, not merely contain one.
    for (std::string_view known : vandrel::SUSPICIOUS_PE_IMPORTS) watched = watched || name == known;
    VANDREL_FUZZ_CHECK(watched);
  }
  VANDREL_FUZZ_CHECK(pe.section_entropies.size() <= pe.section_count);
  // The entropy of a byte distribution lies between 0 and 8 bits per byte.
  for (double entropy : pe.section_entropies) VANDREL_FUZZ_CHECK(entropy >= 0.0 && entropy <= 8.0);
  // A fixed entropy of 4.0 drives the score from the parsed counts alone; whatever counts a
  // malformed image yields, the score must stay within 0 to 98.
  const double score = vandrel::calculate_pe_threat_score(4.0, pe.suspicious_imports.size(),
                                                          pe.section_count);
  VANDREL_FUZZ_CHECK(score >= 0.0 && score <= 98.0);
  return 0;
}
