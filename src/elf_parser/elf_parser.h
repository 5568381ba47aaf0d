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

struct ElfInspection {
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
