// A small ELF image builder for the parser tests: either class, either byte order, sections,
// symbols, string tables and a dynamic segment.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vandrel::testing_support {

using ByteVector = std::vector<std::uint8_t>;

struct ElfVariant {
  bool is_64;
  bool big_endian;

  std::string name() const {
    return std::string(is_64 ? "Elf64" : "Elf32") + (big_endian ? "BigEndian" : "LittleEndian");
  }
  std::uint64_t ehdr_size() const { return is_64 ? 64 : 52; }
  std::uint64_t phdr_size() const { return is_64 ? 56 : 32; }
  std::uint64_t shdr_size() const { return is_64 ? 64 : 40; }
  std::uint64_t sym_size() const { return is_64 ? 24 : 16; }
  std::uint64_t dyn_size() const { return is_64 ? 16 : 8; }
  std::uint64_t rela_size() const { return is_64 ? 24 : 12; }
  std::uint64_t rel_size() const { return is_64 ? 16 : 8; }
  std::uint64_t word() const { return is_64 ? 8 : 4; }
};

inline constexpr std::array<ElfVariant, 4> ELF_VARIANTS = {
    ElfVariant{false, false}, ElfVariant{false, true}, ElfVariant{true, false},
    ElfVariant{true, true}};

// Writes `value` as a `width`-byte integer in the variant's byte order, growing `out` as needed.
inline void put(ByteVector& out, const ElfVariant& v, std::uint64_t at, std::uint64_t value,
                std::uint64_t width) {
  if (out.size() < at + width) out.resize(at + width, 0);
  for (std::uint64_t i = 0; i < width; ++i) {
    const std::uint64_t shift = 8 * (v.big_endian ? width - 1 - i : i);
    out[at + i] = static_cast<std::uint8_t>(value >> shift);
  }
}

// Strings laid out one after the other, each followed by a zero byte, after a leading empty
// string as linkers write it.
class StringTableBuilder {
 public:
  StringTableBuilder() : bytes_(1, 0) {}
  std::uint32_t add(std::string_view text) {
    const auto offset = static_cast<std::uint32_t>(bytes_.size());
    // One resize, then the copy: the zero terminator comes from the resize (g++ 12 misreads an
    // insert followed by push_back as writing past the new storage).
    bytes_.resize(bytes_.size() + text.size() + 1, 0);
    std::copy(text.begin(), text.end(), bytes_.begin() + offset);
    return offset;
  }
  const ByteVector& bytes() const { return bytes_; }

 private:
  ByteVector bytes_;
};

// Symbol entries with the given st_name values and every other field zero.
inline ByteVector symbol_entries(const ElfVariant& v, const std::vector<std::uint32_t>& st_names) {
  ByteVector out(st_names.size() * v.sym_size(), 0);
  for (std::size_t i = 0; i < st_names.size(); ++i) put(out, v, i * v.sym_size(), st_names[i], 4);
  return out;
}

// Dynamic entries (d_tag, d_val); the caller adds DT_NULL if it wants one.
inline ByteVector dynamic_entries(const ElfVariant& v,
                                  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& entries) {
  ByteVector out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    put(out, v, i * v.dyn_size(), entries[i].first, v.word());
    put(out, v, i * v.dyn_size() + v.word(), entries[i].second, v.word());
  }
  return out;
}

// Lays out the file header, the program headers, each section's data (8-byte aligned) and the
// section header table, in that order. Section 0 is the null section; every field of every
// header can be overridden to build broken images.
class ElfBuilder {
 public:
  struct Section {
    std::uint32_t sh_type = 0;
    ByteVector data;
    std::uint32_t sh_link = 0;
    std::uint32_t sh_info = 0;
    std::uint64_t sh_entsize = 0;
    std::optional<std::uint64_t> sh_offset = std::nullopt;  // default: where the data is laid out
    std::optional<std::uint64_t> sh_size = std::nullopt;    // default: the data's size
  };

  // A segment either spans a section's data, the whole file, or explicit values.
  struct Segment {
    std::uint32_t p_type = 0;
    std::optional<std::size_t> section = std::nullopt;
    bool whole_file = false;
    std::uint64_t p_offset = 0;
    std::uint64_t p_vaddr = 0;
    std::uint64_t p_filesz = 0;
  };

  explicit ElfBuilder(ElfVariant variant) : v(variant), sections(1) {}

  std::size_t add(Section section) {
    sections.push_back(std::move(section));
    return sections.size() - 1;
  }

  // Adds a string table and a symbol table whose entries name `names` in order, after the null
  // entry. Returns the symbol table's index.
  std::size_t add_symbols(const std::vector<std::string>& names) {
    StringTableBuilder strings;
    std::vector<std::uint32_t> st_names = {0};
    for (const auto& name : names) st_names.push_back(strings.add(name));
    const std::size_t strtab = add({.sh_type = 3, .data = strings.bytes()});
    return add({.sh_type = 2, .data = symbol_entries(v, st_names),
                .sh_link = static_cast<std::uint32_t>(strtab), .sh_entsize = v.sym_size()});
  }

  // File offset of section `index`'s data; sections are mapped at virtual address = offset.
  std::uint64_t offset_of(std::size_t index) const {
    std::uint64_t at = v.ehdr_size() + segments.size() * v.phdr_size();
    for (std::size_t i = 0; i < index; ++i) at = align8(at + sections[i].data.size());
    return align8(at);
  }

  std::uint64_t section_table_offset() const { return offset_of(sections.size()); }

  ByteVector build() const {
    const std::uint64_t shoff = section_table_offset();
    const std::uint64_t total = shoff + sections.size() * v.shdr_size();
    ByteVector out(total, 0);
    out[0] = 0x7F, out[1] = 'E', out[2] = 'L', out[3] = 'F';
    out[4] = v.is_64 ? 2 : 1;
    out[5] = v.big_endian ? 2 : 1;
    out[6] = 1;
    const std::uint64_t w = v.word();
    put(out, v, 16, e_type, 2);
    put(out, v, 18, 62, 2);
    put(out, v, 20, 1, 4);
    put(out, v, v.is_64 ? 32 : 28, segments.empty() ? 0 : v.ehdr_size(), w);  // e_phoff
    put(out, v, v.is_64 ? 40 : 32, e_shoff.value_or(shoff), w);
    const std::uint64_t tail = v.is_64 ? 52 : 40;
    put(out, v, tail, v.ehdr_size(), 2);
    put(out, v, tail + 2, v.phdr_size(), 2);
    put(out, v, tail + 4, e_phnum.value_or(segments.size()), 2);
    put(out, v, tail + 6, v.shdr_size(), 2);
    put(out, v, tail + 8, e_shnum.value_or(sections.size()), 2);
    put(out, v, tail + 10, e_shstrndx, 2);

    for (std::size_t i = 0; i < segments.size(); ++i) {
      const Segment& s = segments[i];
      std::uint64_t offset = s.p_offset, vaddr = s.p_vaddr, filesz = s.p_filesz;
      if (s.section) {
        offset = vaddr = offset_of(*s.section);
        filesz = sections[*s.section].data.size();
      }
      if (s.whole_file) offset = 0, vaddr = 0, filesz = total;
      const std::uint64_t at = v.ehdr_size() + i * v.phdr_size();
      put(out, v, at, s.p_type, 4);
      if (v.is_64) {
        put(out, v, at + 8, offset, 8);
        put(out, v, at + 16, vaddr, 8);
        put(out, v, at + 24, vaddr, 8);
        put(out, v, at + 32, filesz, 8);
        put(out, v, at + 40, filesz, 8);
      } else {
        put(out, v, at + 4, offset, 4);
        put(out, v, at + 8, vaddr, 4);
        put(out, v, at + 12, vaddr, 4);
        put(out, v, at + 16, filesz, 4);
        put(out, v, at + 20, filesz, 4);
      }
    }

    for (std::size_t i = 0; i < sections.size(); ++i) {
      const Section& s = sections[i];
      const std::uint64_t data_at = offset_of(i);
      std::copy(s.data.begin(), s.data.end(), out.begin() + static_cast<std::ptrdiff_t>(data_at));
      const std::uint64_t at = shoff + i * v.shdr_size();
      const std::uint64_t offset = s.sh_offset.value_or(i == 0 ? 0 : data_at);
      const std::uint64_t size = s.sh_size.value_or(s.data.size());
      put(out, v, at + 4, s.sh_type, 4);
      if (v.is_64) {
        put(out, v, at + 16, i == 0 ? 0 : data_at, 8);  // sh_addr
        put(out, v, at + 24, offset, 8);
        put(out, v, at + 32, size, 8);
        put(out, v, at + 40, s.sh_link, 4);
        put(out, v, at + 44, s.sh_info, 4);
        put(out, v, at + 56, s.sh_entsize, 8);
      } else {
        put(out, v, at + 12, i == 0 ? 0 : data_at, 4);
        put(out, v, at + 16, offset, 4);
        put(out, v, at + 20, size, 4);
        put(out, v, at + 24, s.sh_link, 4);
        put(out, v, at + 28, s.sh_info, 4);
        put(out, v, at + 36, s.sh_entsize, 4);
      }
    }
    return out;
  }

  ElfVariant v;
  std::vector<Section> sections;
  std::vector<Segment> segments;
  std::uint16_t e_type = 1;
  std::optional<std::uint64_t> e_shoff;
  std::optional<std::uint16_t> e_phnum;
  std::optional<std::uint16_t> e_shnum;
  std::uint16_t e_shstrndx = 0;

 private:
  static std::uint64_t align8(std::uint64_t n) { return (n + 7) & ~std::uint64_t{7}; }
};

}  // namespace vandrel::testing_support
