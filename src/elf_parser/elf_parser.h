// ELF image inspection: the static symbol table and its suspicious names.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vandrel {

// Names stop being recorded once their total length reaches this many times the file size. A
// name is shorter than the file, so at least five are recorded whenever there are five, and the
// score, which counts no further, is unchanged.
inline constexpr std::uint64_t ELF_NAME_BYTES_PER_FILE_BYTE = 4;

struct ElfInspection {
  // In symbol-table order; a prefix of the matching names when they would exceed the bound above.
  std::vector<std::string> suspicious_symbols;
  std::uint64_t symbol_count = 0;
};

// Name fragments that make a symbol suspicious, tried in this order; matched as case-sensitive
// substrings anywhere in the name.
inline constexpr std::array<std::string_view, 9> SUSPICIOUS_ELF_SYMBOLS = {
    "execve", "system", "fork", "ptrace", "mprotect", "mmap", "dlopen", "socket", "bind",
};

// Parses `file` as an ELF image in place. Fails with the parser's message when the image is
// rejected.
Result<ElfInspection> inspect_elf(std::span<const std::uint8_t> file);

}  // namespace vandrel
