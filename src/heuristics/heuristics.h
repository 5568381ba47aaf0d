// Threat scores of PE and ELF files from their entropy and suspicious-name counts.
#pragma once

#include <cstdint>

namespace vandrel {

// Score in [0, 98] from the whole-file entropy, the number of suspicious imports and the number of
// sections.
double calculate_pe_threat_score(double entropy, std::uint64_t suspicious_imports,
                                 std::uint64_t sections);

// Score in [0, 90] from the whole-file entropy, the number of suspicious symbols and the number of
// entries of the static symbol table (0 when there is none).
double calculate_elf_threat_score(double entropy, std::uint64_t suspicious_symbols,
                                  std::uint64_t symbol_count);

}  // namespace vandrel
