// Fuzz target: ELF inspection over raw bytes.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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
  std::uint64_t name_bytes = 0;
  for (const auto& name : elf.suspicious_symbols) {
    bool has_fragment = false;
    for (std::string_view fragment : vandrel::SUSPICIOUS_ELF_SYMBOLS) {
      has_fragment = has_fragment || name.find(fragment) != std::string::npos;
    }
    VANDREL_FUZZ_CHECK(has_fragment);
    name_bytes += name.size();
  }
  // Recording stops once the names reach the bound; the last name is shorter than the file.
  VANDREL_FUZZ_CHECK(name_bytes < (vandrel::ELF_NAME_BYTES_PER_FILE_BYTE + 1) * size);
  return 0;
}
