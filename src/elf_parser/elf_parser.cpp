// inspect_elf: the suspicious names and the entry count of an ELF image's static symbol table.
#include "elf_parser/elf_parser.h"

#include <algorithm>
#include <string_view>

#include "elf_parser/elf_image.h"

namespace vandrel {
namespace {

constexpr std::uint64_t NO_FRAGMENT = UINT64_MAX;

// For each string of the table, the start offset of the last fragment occurrence in it, or
// NO_FRAGMENT. A name taken from the middle of a string contains a fragment exactly when an
// occurrence starts at or after the name's offset. Deciding it this way costs one pass over the
// table, whereas searching every name would cost the table's size once per symbol when many
// symbols point into one long string.
std::vector<std::uint64_t> last_fragment_starts(const ElfStringTable& table) {
  std::vector<std::uint64_t> starts;
  starts.reserve(table.string_ends.size());
  const std::string_view all(reinterpret_cast<const char*>(table.bytes.data()), table.bytes.size());
  std::uint64_t begin = 0;
  for (std::uint64_t end : table.string_ends) {
    const std::string_view text = all.substr(begin, end - begin);
    std::uint64_t last = NO_FRAGMENT;
    for (std::string_view fragment : SUSPICIOUS_ELF_SYMBOLS) {
      const std::size_t at = text.rfind(fragment);
      if (at != std::string_view::npos && (last == NO_FRAGMENT || begin + at > last)) last = begin + at;
    }
    starts.push_back(last);
    begin = end + 1;
  }
  return starts;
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
  if (symbols.names.bytes.empty()) return inspection;

  const std::vector<std::uint64_t> fragment_starts = last_fragment_starts(symbols.names);
  const auto& ends = symbols.names.string_ends;
  for (std::uint64_t i = 0; i < symbols.count; ++i) {
    const std::uint32_t st_name = symbol_st_name(symbols, i, image.order);
    const std::optional<std::string_view> name = string_at(symbols.names, st_name);
    if (!name || name->empty()) continue;
    const std::size_t string_index =
        std::lower_bound(ends.begin(), ends.end(), st_name + name->size()) - ends.begin();
    const std::uint64_t last = fragment_starts[string_index];
    if (last != NO_FRAGMENT && last >= st_name) inspection.suspicious_symbols.emplace_back(*name);
  }
  return inspection;
}

}  // namespace vandrel
