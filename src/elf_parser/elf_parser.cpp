// inspect_elf: the suspicious names and the entry count of an ELF image's static symbol table.
#include "elf_parser/elf_parser.h"

#include <algorithm>
#include <array>
#include <bit>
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

constexpr std::size_t FRAGMENT_COUNT = SUSPICIOUS_ELF_SYMBOLS.size();
static_assert(FRAGMENT_COUNT <= 16, "fragments are selected through a 16-bit mask");

// Bit k of entry b is set when byte `index` of fragment k is b. Every fragment has two bytes.
constexpr std::array<std::uint16_t, 256> fragment_byte_table(std::size_t index) {
  std::array<std::uint16_t, 256> table{};
  for (std::size_t k = 0; k < FRAGMENT_COUNT; ++k) {
    table[static_cast<std::uint8_t>(SUSPICIOUS_ELF_SYMBOLS[k].at(index))] |=
        static_cast<std::uint16_t>(1u << k);
  }
  return table;
}

constexpr std::array<std::uint16_t, 256> FRAGMENTS_BY_FIRST_BYTE = fragment_byte_table(0);
constexpr std::array<std::uint16_t, 256> FRAGMENTS_BY_SECOND_BYTE = fragment_byte_table(1);

// One pass over the table, in table order. A name taken from st_name contains a fragment exactly
// when its string has an occurrence that starts at or after st_name, so no name is searched on
// its own: many symbols that point into one long string would otherwise cost the string's length
// each. Strings without a fragment take no memory. The byte pair at each position selects the
// fragments that start with it, which is rarely any, and only those are compared; no fragment
// holds a zero byte, so none is found across the end of a string.
std::vector<FragmentString> fragment_strings(Bytes table) {
  constexpr std::uint64_t NONE = ~std::uint64_t{0};
  std::vector<FragmentString> found;
  const std::uint8_t* p = table.data();
  const std::size_t n = table.size();
  std::uint64_t start = 0;
  std::uint64_t last = NONE;
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] == 0) {
      if (last != NONE) found.push_back({start, last});
      start = i + 1;
      last = NONE;
      continue;
    }
    if (i + 1 == n) break;
    std::uint32_t candidates = FRAGMENTS_BY_FIRST_BYTE[p[i]] & FRAGMENTS_BY_SECOND_BYTE[p[i + 1]];
    while (candidates != 0) {
      const std::string_view fragment = SUSPICIOUS_ELF_SYMBOLS[std::countr_zero(candidates)];
      candidates &= candidates - 1;
      if (fragment.size() <= n - i && std::memcmp(p + i, fragment.data(), fragment.size()) == 0) {
        last = i;
        break;
      }
    }
  }
  if (last != NONE) found.push_back({start, last});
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
