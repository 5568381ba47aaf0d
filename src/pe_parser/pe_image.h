// PE/COFF image parser: headers, section table, RVA mapping, imports, exports and the checked
// directories, read in place from the file bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/byte_reader.h"
#include "common/result.h"

namespace vandrel {

// The fields of a section header that the inspection uses, as stored in the file.
struct PeSectionHeader {
  std::uint32_t VirtualSize = 0;
  std::uint32_t VirtualAddress = 0;
  std::uint32_t SizeOfRawData = 0;
  std::uint32_t PointerToRawData = 0;
};

struct PeImage {
  std::vector<PeSectionHeader> sections;
  // Import entries: named ones whose hint/name RVA maps, and ordinal ones.
  std::uint64_t import_count = 0;
  // For every import entry whose name equals one of the watched names, that name's index, in
  // entry order. At most file length / 4 of them: more can only come from lookup lists that
  // several descriptors share, and the list would otherwise grow with the square of the file.
  std::vector<std::uint8_t> watched_import_hits;
  std::uint64_t export_count = 0;
};

// Parses `file` as a PE image, mapping RVAs through the section table and walking the
// attribute certificate table. Fails with the text of the first fault found. Work and memory
// stay proportional to the file size, even when tables overlap.
Result<PeImage> parse_pe_image(Bytes file, std::span<const std::string_view> watched_imports);

}  // namespace vandrel
