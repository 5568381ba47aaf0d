// Fuzz target: ELF inspection over raw bytes.
#include <cstdint>
#include <span>

#include "elf_parser/elf_parser.h"
#include "fuzz_invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto inspection_or_err = vandrel::inspect_elf(std::span<const std::uint8_t>(data, size));
  if (!inspection_or_err) {
    VANDREL_FUZZ_CHECK(!inspection_or_err.error().message.empty());
    return 0;
  }
  const vandrel::ElfInspection& elf = *inspection_or_err;
  VANDREL_FUZZ_CHECK(elf.suspicious_symbols.size() <= elf.symbol_count);
  for (const auto& name : elf.suspicious_symbols) VANDREL_FUZZ_CHECK(!name.empty());
  return 0;
}
