// PE/COFF image inspection: import and export counts, suspicious imports, section entropies.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "file_analysis/entropy.h"

namespace vandrel {

struct PeInspection {
  std::uint64_t import_count = 0;
  std::uint64_t export_count = 0;
  std::uint64_t section_count = 0;
  std::vector<std::string> suspicious_imports;
  std::vector<double> section_entropies;
  // Occurrences of every byte value in the whole file, gathered along with the sections' counts
  // so that the whole-file entropy needs no second pass over the sections' bytes.
  ByteCounts file_byte_counts = {};
};

// Imported function names that raise the threat score; matched whole and case-sensitively.
inline constexpr std::array<std::string_view, 15> SUSPICIOUS_PE_IMPORTS = {
    "VirtualAlloc",     "VirtualProtect",    "CreateRemoteThread", "WriteProcessMemory",
    "ReadProcessMemory", "OpenProcess",      "CreateProcess",      "ShellExecute",
    "WinExec",          "URLDownloadToFile", "InternetOpen",       "GetProcAddress",
    "LoadLibrary",      "SetWindowsHookEx",  "GetAsyncKeyState",
};

// Parses `file` as a PE image in place. Fails with the parser's message when the image is
// rejected.
Result<PeInspection> inspect_pe(std::span<const std::uint8_t> file);

}  // namespace vandrel
