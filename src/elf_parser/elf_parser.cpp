// inspect_elf: the suspicious names and the entry count of an ELF image's static symbol table.
#include "elf_parser/elf_parser.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

#include "elf_parser/elf_image.h"

namespace vandrel {
namespace {

// A string of the symbols' string table that contains at least one fragment: where it starts
// and where the last fragment occurrence in it starts.
struct FragmentString {
  std::uint64_t start;
  std::uint64_t last_fragment;
};

// One pass over the table, in table order. A name taken from st_name contains a fragment exactly
// when its string has an occurrence that starts at or after st_name, so no name is searched on
// its own: many symbols that point into one long string would otherwise cost the string's length
// each. Strings without a fragment take no memory.
std::vector<FragmentString> fragment_strings(Bytes table) {
  std::vector<FragmentString> found;
  const std::string_view all(reinterpret_cast<const char*>(table.data()), table.size());
  std::uint64_t start = 0;
  while (start < all.size()) {
    const void* zero = std::memchr(all.data() + start, 0, all.size() - start);
    const std::uint64_t end =
        zero ? static_cast<std::uint64_t>(static_cast<const char*>(zero) - all.data()) : all.size();
    const std::string_view text = all.substr(start, end - start);
    std::size_t last = std::string_view::npos;
    for (std::string_view fragment : SUSPICIOUS_ELF_SYMBOLS) {
      const std::size_t at = text.rfind(fragment);
      if (at != std::string_view::npos && (last == std::string_view::npos || at > last)) last = at;
    }
    if (last != std::string_view::npos) found.push_back({start, start + last});
    start = end + 1;
  }
  return found;
}

}  // namespace

Result<ElfInspection> inspect_elf(std::span<const std::uint8_t> file) {
  auto image_or_err = parse_elf_image(file);
  if (!image_or_err) return std::move(image_or_err).error();
  const ElfImage& image = *image_or_err;

  ElfInspection inspection;
  if (!image.symbol_table) return inspection;
  const ElfSymbolTable& symbols = *image.symbol_table;
  inspection.symbol_count = symbols.count;

  const std::vector<FragmentString> candidates = fragment_strings(symbols.names);
  if (candidates.empty()) return inspection;
  // Many entries may name one long string: copying each would take (file size)^2 bytes.
  const std::uint64_t name_budget = ELF_NAME_BYTES_PER_FILE_BYTE * file.size();
  std::uint64_t name_bytes = 0;
  for (std::uint64_t i = 0; i < symbols.count && name_bytes < name_budget; ++i) {
    const std::uint32_t st_name = symbol_st_name(symbols, i, image.order);
    // The last string with a fragment that starts at or before st_name; st_name lies inside it
    // when that string's last fragment starts at or after st_name.
    auto after = std::upper_bound(
        candidates.begin(), candidates.end(), st_name,
        [](std::uint64_t offset, const FragmentString& s) { return offset < s.start; });
    if (after == candidates.begin() || std::prev(after)->last_fragment < st_name) continue;
    // string_at also rejects an offset inside a multi-byte character.
    if (const auto name = string_at(symbols.names, st_name)) {
      inspection.suspicious_symbols.emplace_back(*name);
      name_bytes += name->size();
    }
  }
  return inspection;
}

}  // namespace vandrel
