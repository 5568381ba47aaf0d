// The ELF image parser: one code path for ELF32 and ELF64 in either byte order.
#include "elf_parser/elf_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <variant>

#include "common/utf8.h"

namespace vandrel {
namespace {

using Status = Result<std::monostate>;

// Where a field lies in an on-disk record. ELF32 and ELF64 differ only in these positions and
// widths, so one decoder serves both classes.
struct Field {
  std::uint8_t offset;
  std::uint8_t width;
};

struct EhdrLayout {
  Field e_type, e_machine, e_version, e_entry, e_phoff, e_shoff, e_flags, e_ehsize, e_phentsize,
      e_phnum, e_shentsize, e_shnum, e_shstrndx;
};

struct PhdrLayout {
  Field p_type, p_flags, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_align;
};

struct ShdrLayout {
  Field sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link, sh_info, sh_addralign,
      sh_entsize;
};

struct ElfLayout {
  std::uint64_t ehdr_size;
  std::uint64_t phdr_size;
  std::uint64_t shdr_size;
  std::uint64_t sym_size;
  std::uint64_t dyn_size;
  std::uint64_t rela_size;
  std::uint64_t rel_size;
  std::uint64_t word_size;  // an address or an ElfN_Xword: the width of d_tag, d_val, bloom words
  EhdrLayout ehdr;
  PhdrLayout phdr;
  ShdrLayout shdr;
};

// ELF uses different structure definitions for 32 and 64 bit files: Elf64_Phdr moves p_flags up
// to keep the 8-byte fields aligned.
constexpr ElfLayout ELF32_LAYOUT{
    .ehdr_size = 52, .phdr_size = 32, .shdr_size = 40, .sym_size = 16, .dyn_size = 8,
    .rela_size = 12, .rel_size = 8, .word_size = 4,
    .ehdr = {{16, 2}, {18, 2}, {20, 4}, {24, 4}, {28, 4}, {32, 4}, {36, 4}, {40, 2}, {42, 2},
             {44, 2}, {46, 2}, {48, 2}, {50, 2}},
    .phdr = {{0, 4}, {24, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}, {28, 4}},
    .shdr = {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}, {24, 4}, {28, 4}, {32, 4},
             {36, 4}},
};

constexpr ElfLayout ELF64_LAYOUT{
    .ehdr_size = 64, .phdr_size = 56, .shdr_size = 64, .sym_size = 24, .dyn_size = 16,
    .rela_size = 24, .rel_size = 16, .word_size = 8,
    .ehdr = {{16, 2}, {18, 2}, {20, 4}, {24, 8}, {32, 8}, {40, 8}, {48, 4}, {52, 2}, {54, 2},
             {56, 2}, {58, 2}, {60, 2}, {62, 2}},
    .phdr = {{0, 4}, {4, 4}, {8, 8}, {16, 8}, {24, 8}, {32, 8}, {40, 8}, {48, 8}},
    .shdr = {{0, 4}, {4, 4}, {8, 8}, {16, 8}, {24, 8}, {32, 8}, {40, 4}, {44, 4}, {48, 8},
             {56, 8}},
};

// Verdef, Verdaux, Verneed and Vernaux have the same layout in both classes.
constexpr std::uint64_t VERDEF_SIZE = 20;
constexpr std::uint64_t VERDAUX_SIZE = 8;
constexpr std::uint64_t VERNEED_SIZE = 16;
constexpr std::uint64_t VERNAUX_SIZE = 16;
constexpr std::uint64_t GNU_HASH_HEADER_SIZE = 16;

std::uint64_t decode_field(Bytes record, Field field, ByteOrder order) {
  if (field.offset + field.width > record.size()) {
    throw_internal_fault("ELF field outside its record");
  }
  const std::uint8_t* p = record.data() + field.offset;
  switch (field.width) {
    case 2: return ByteReader::decode<std::uint16_t>(p, order);
    case 4: return ByteReader::decode<std::uint32_t>(p, order);
    case 8: return ByteReader::decode<std::uint64_t>(p, order);
    default: throw_internal_fault("unexpected ELF field width");
  }
}

// Failure texts, out of line: they are cold.
[[gnu::noinline]] Error malformed(const std::string& description) {
  return Error{"Malformed entity: " + description};
}

[[gnu::noinline]] Error too_short_for(std::uint64_t count, const char* what) {
  return Error{"Buffer is too short for " + std::to_string(count) + " " + what};
}

std::string hex(std::uint64_t value) {
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(value));
  return buffer;
}

// Checks that every string of a string table, each running up to the next zero byte or to the
// end of the table, is valid UTF-8. A multi-byte sequence holds no zero byte, so this is the
// validity of the whole table; on failure the count of valid bytes is taken from the start of
// the string that holds the first bad sequence.
Status check_strings(Bytes bytes) {
  const std::uint64_t valid = utf8_valid_prefix(bytes);
  if (valid == bytes.size()) return std::monostate{};
  std::uint64_t start = valid;
  while (start > 0 && bytes[start - 1] != 0) --start;
  return invalid_utf8_error(valid - start);
}

struct Parser {
  Bytes file;
  ByteReader reader;
  const ElfLayout& layout;
  ElfImage& image;

  std::uint64_t field(Bytes record, Field f) const { return decode_field(record, f, image.order); }

  Status read_file_header() {
    auto bytes_or_err = reader.slice(0, layout.ehdr_size);
    if (!bytes_or_err) return bytes_or_err.error();
    const Bytes b = *bytes_or_err;
    const EhdrLayout& e = layout.ehdr;
    ElfFileHeader& h = image.header;
    h.e_type = static_cast<std::uint16_t>(field(b, e.e_type));
    h.e_machine = static_cast<std::uint16_t>(field(b, e.e_machine));
    h.e_version = static_cast<std::uint32_t>(field(b, e.e_version));
    h.e_entry = field(b, e.e_entry);
    h.e_phoff = field(b, e.e_phoff);
    h.e_shoff = field(b, e.e_shoff);
    h.e_flags = static_cast<std::uint32_t>(field(b, e.e_flags));
    h.e_ehsize = static_cast<std::uint16_t>(field(b, e.e_ehsize));
    h.e_phentsize = static_cast<std::uint16_t>(field(b, e.e_phentsize));
    h.e_phnum = static_cast<std::uint16_t>(field(b, e.e_phnum));
    h.e_shentsize = static_cast<std::uint16_t>(field(b, e.e_shentsize));
    h.e_shnum = static_cast<std::uint16_t>(field(b, e.e_shnum));
    h.e_shstrndx = static_cast<std::uint16_t>(field(b, e.e_shstrndx));
    return std::monostate{};
  }

  ElfProgramHeader decode_program_header(Bytes b) const {
    const PhdrLayout& f = layout.phdr;
    ElfProgramHeader p;
    p.p_type = static_cast<std::uint32_t>(field(b, f.p_type));
    p.p_flags = static_cast<std::uint32_t>(field(b, f.p_flags));
    p.p_offset = field(b, f.p_offset);
    p.p_vaddr = field(b, f.p_vaddr);
    p.p_paddr = field(b, f.p_paddr);
    p.p_filesz = field(b, f.p_filesz);
    p.p_memsz = field(b, f.p_memsz);
    p.p_align = field(b, f.p_align);
    return p;
  }

  ElfSectionHeader decode_section_header(Bytes b) const {
    const ShdrLayout& f = layout.shdr;
    ElfSectionHeader s;
    s.sh_name = static_cast<std::uint32_t>(field(b, f.sh_name));
    s.sh_type = static_cast<std::uint32_t>(field(b, f.sh_type));
    s.sh_flags = field(b, f.sh_flags);
    s.sh_addr = field(b, f.sh_addr);
    s.sh_offset = field(b, f.sh_offset);
    s.sh_size = field(b, f.sh_size);
    s.sh_link = static_cast<std::uint32_t>(field(b, f.sh_link));
    s.sh_info = static_cast<std::uint32_t>(field(b, f.sh_info));
    s.sh_addralign = field(b, f.sh_addralign);
    s.sh_entsize = field(b, f.sh_entsize);
    return s;
  }

  // Headers are read at the class's own size; e_phentsize and e_shentsize are not consulted.
  Status read_program_headers() {
    const std::uint64_t count = image.header.e_phnum;
    if (count > file.size() / layout.phdr_size) return too_short_for(count, "program headers");
    if (count == 0) return std::monostate{};
    auto table_or_err = reader.slice(image.header.e_phoff, count * layout.phdr_size);
    if (!table_or_err) return table_or_err.error();
    image.program_headers.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      image.program_headers.push_back(
          decode_program_header(table_or_err->subspan(i * layout.phdr_size, layout.phdr_size)));
    }
    return std::monostate{};
  }

  Status read_section_headers() {
    const std::uint64_t e_shoff = image.header.e_shoff;
    if (e_shoff == 0) return std::monostate{};
    std::uint64_t count = image.header.e_shnum;
    // When the number of section headers is >= SHN_LORESERVE, e_shnum is 0 and the actual number
    // is held in the sh_size field of the section header at index 0.
    if (count == 0) {
      auto first_or_err = reader.slice(e_shoff, layout.shdr_size);
      if (!first_or_err) return first_or_err.error();
      count = decode_section_header(*first_or_err).sh_size;
    }
    if (count > file.size() / layout.shdr_size) return too_short_for(count, "section headers");
    if (count == 0) return std::monostate{};
    auto table_or_err = reader.slice(e_shoff, count * layout.shdr_size);
    if (!table_or_err) return table_or_err.error();
    image.section_headers.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      image.section_headers.push_back(
          decode_section_header(table_or_err->subspan(i * layout.shdr_size, layout.shdr_size)));
    }
    return std::monostate{};
  }

  // The section that a section index names. SHN_XINDEX defers to sh_link of section header 0;
  // an index past the table, and SHN_UNDEF, which names no section, give none.
  const ElfSectionHeader* linked_section(std::uint32_t index) const {
    const auto& sections = image.section_headers;
    if (index == SHN_XINDEX && !sections.empty()) index = sections[0].sh_link;
    if (index == SHN_UNDEF || index >= sections.size()) return nullptr;
    return &sections[index];
  }

  // A string table's bytes must lie within the file whatever the section's type, so an
  // SHT_NOBITS or empty table still needs an sh_offset no greater than the file length.
  Result<Bytes> string_table_bytes(const ElfSectionHeader* section) const {
    if (section == nullptr) return Bytes{};
    return reader.slice(section->sh_offset, section->sh_size);
  }

  Status check_section_name_table() {
    auto bytes_or_err = string_table_bytes(linked_section(image.header.e_shstrndx));
    if (!bytes_or_err) return bytes_or_err.error();
    return check_strings(*bytes_or_err);
  }

  Status read_symbol_table() {
    const auto& sections = image.section_headers;
    auto last = std::find_if(sections.rbegin(), sections.rend(),
                             [](const ElfSectionHeader& s) { return s.sh_type == SHT_SYMTAB; });
    if (last == sections.rend()) return std::monostate{};
    const ElfSectionHeader& symtab = *last;

    ElfSymbolTable table;
    auto names_or_err = string_table_bytes(linked_section(symtab.sh_link));
    if (!names_or_err) return names_or_err.error();
    table.names = *names_or_err;
    auto checked = check_strings(table.names);
    if (!checked) return checked.error();

    table.count = symtab.sh_entsize == 0 ? 0 : symtab.sh_size / symtab.sh_entsize;
    table.entry_size = layout.sym_size;
    std::uint64_t total = 0;
    if (!checked_mul(table.count, table.entry_size, total)) {
      return malformed("Too many ELF symbols (offset " + std::to_string(symtab.sh_offset) +
                       ", count " + std::to_string(table.count) + ", entry size " +
                       std::to_string(table.entry_size) + ")");
    }
    auto entries_or_err = reader.slice(symtab.sh_offset, total);
    if (!entries_or_err) return entries_or_err.error();
    table.entries = *entries_or_err;
    image.symbol_table = std::move(table);
    return std::monostate{};
  }

  // The file offset of a virtual address: the first PT_LOAD segment whose file-backed part holds
  // it. Addresses in the zero-filled tail of a segment have no bytes in the file.
  Result<std::uint64_t> file_offset_of(std::uint64_t address, const char* tag_name) const {
    for (const ElfProgramHeader& p : image.program_headers) {
      if (p.p_type != PT_LOAD || address < p.p_vaddr || address - p.p_vaddr >= p.p_filesz) continue;
      const std::uint64_t delta = address - p.p_vaddr;
      if (p.p_offset > UINT64_MAX - delta) break;
      return p.p_offset + delta;
    }
    return malformed(std::string(tag_name) + " address 0x" + hex(address) +
                     " is not in the file part of a PT_LOAD segment");
  }

  // A table of `size` bytes of `entry_size`-byte entries at a dynamic-table address.
  Status check_dynamic_table(std::uint64_t address, std::uint64_t size, std::uint64_t entry_size,
                             const char* tag_name, const char* size_tag_name) const {
    if (size == 0) return std::monostate{};
    if (size % entry_size != 0) {
      return malformed(std::string("invalid ") + size_tag_name + " value " + std::to_string(size) +
                       " for " + std::to_string(entry_size) + "-byte entries");
    }
    auto offset_or_err = file_offset_of(address, tag_name);
    if (!offset_or_err) return offset_or_err.error();
    auto bytes_or_err = reader.slice(*offset_or_err, size);
    if (!bytes_or_err) return bytes_or_err.error();
    return std::monostate{};
  }

  // DT_HASH: nbucket, nchain, the buckets and the chains. Its entries are 8 bytes on 64-bit s390
  // and Alpha and 4 bytes everywhere else. Returns nchain, the number of dynamic symbols.
  Result<std::uint64_t> check_sysv_hash(std::uint64_t address) const {
    auto offset_or_err = file_offset_of(address, "DT_HASH");
    if (!offset_or_err) return offset_or_err.error();
    const bool wide = image.is_64 && (image.header.e_machine == EM_S390 ||
                                      image.header.e_machine == EM_ALPHA);
    const std::uint64_t entry = wide ? 8 : 4;
    auto head_or_err = reader.slice(*offset_or_err, 2 * entry);
    if (!head_or_err) return head_or_err.error();
    const auto width = static_cast<std::uint8_t>(entry);
    const std::uint64_t nbucket = field(*head_or_err, {0, width});
    const std::uint64_t nchain = field(*head_or_err, {width, width});
    std::uint64_t entries = 0, bytes = 0;
    if (__builtin_add_overflow(nbucket, nchain, &entries) ||
        __builtin_add_overflow(entries, 2, &entries) || !checked_mul(entries, entry, bytes)) {
      return malformed("DT_HASH table sizes overflow (nbucket " + std::to_string(nbucket) +
                       ", nchain " + std::to_string(nchain) + ")");
    }
    auto table_or_err = reader.slice(*offset_or_err, bytes);
    if (!table_or_err) return table_or_err.error();
    return nchain;
  }

  // DT_GNU_HASH: a 16-byte header, the Bloom filter words, the buckets, then one chain word per
  // hashed symbol; the chain of the highest bucket ends at the last dynamic symbol. Returns the
  // number of dynamic symbols that the table implies.
  Result<std::uint64_t> check_gnu_hash(std::uint64_t address) const {
    auto offset_or_err = file_offset_of(address, "DT_GNU_HASH");
    if (!offset_or_err) return offset_or_err.error();
    const std::uint64_t offset = *offset_or_err;
    auto head_or_err = reader.slice(offset, GNU_HASH_HEADER_SIZE);
    if (!head_or_err) return head_or_err.error();
    const std::uint64_t nbuckets = field(*head_or_err, {0, 4});
    const std::uint64_t symoffset = field(*head_or_err, {4, 4});
    const std::uint64_t bloom_size = field(*head_or_err, {8, 4});
    // Each term is below 2^35, so the sum cannot wrap.
    const std::uint64_t fixed = GNU_HASH_HEADER_SIZE + bloom_size * layout.word_size + nbuckets * 4;
    auto table_or_err = reader.slice(offset, fixed);
    if (!table_or_err) return table_or_err.error();

    std::uint64_t last_bucket = 0;
    const std::uint8_t* buckets = table_or_err->data() + (fixed - nbuckets * 4);
    for (std::uint64_t i = 0; i < nbuckets; ++i) {
      const std::uint64_t value = ByteReader::decode<std::uint32_t>(buckets + 4 * i, image.order);
      if (value != 0 && value < symoffset) {
        return malformed("DT_GNU_HASH bucket " + std::to_string(i) + " holds " +
                         std::to_string(value) + ", below symoffset " + std::to_string(symoffset));
      }
      last_bucket = std::max(last_bucket, value);
    }
    if (last_bucket == 0) return symoffset;
    // Chain words are read one at a time, so a chain without its end bit stops at the end of the
    // file: the walk is bounded by the file's size.
    std::uint64_t index = last_bucket;
    for (;;) {
      const std::uint64_t word_offset = offset + fixed + (index - symoffset) * 4;
      auto word_or_err = reader.u32(word_offset);
      if (!word_or_err) return word_or_err.error();
      if (*word_or_err & 1) return index + 1;
      ++index;
    }
  }

  Status check_dynamic_segment() {
    auto dynamic = std::find_if(image.program_headers.begin(), image.program_headers.end(),
                                [](const ElfProgramHeader& p) { return p.p_type == PT_DYNAMIC; });
    if (dynamic == image.program_headers.end()) return std::monostate{};
    if (dynamic->p_filesz % layout.dyn_size != 0 ||
        !reader.contains(dynamic->p_offset, dynamic->p_filesz)) {
      return malformed("Invalid PT_DYNAMIC size (offset " + std::to_string(dynamic->p_offset) +
                       ", size " + std::to_string(dynamic->p_filesz) + ", entry size " +
                       std::to_string(layout.dyn_size) + ", file size " +
                       std::to_string(file.size()) + ")");
    }

    // The tags this reader follows, with the value of the last entry that carries each, as the
    // dynamic loader keeps them.
    std::optional<std::uint64_t> strtab, strsz, rela, relasz, rel, relsz, jmprel, pltrelsz,
        pltrel, hash, gnu_hash, symtab;
    const Bytes entries = file.subspan(dynamic->p_offset, dynamic->p_filesz);
    const Field tag_field{0, static_cast<std::uint8_t>(layout.word_size)};
    const Field val_field{static_cast<std::uint8_t>(layout.word_size),
                          static_cast<std::uint8_t>(layout.word_size)};
    for (std::uint64_t at = 0; at < entries.size(); at += layout.dyn_size) {
      const Bytes entry = entries.subspan(at, layout.dyn_size);
      const std::uint64_t tag = field(entry, tag_field);
      const std::uint64_t val = field(entry, val_field);
      if (tag == DT_NULL) break;
      switch (tag) {
        case DT_STRTAB: strtab = val; break;
        case DT_STRSZ: strsz = val; break;
        case DT_RELA: rela = val; break;
        case DT_RELASZ: relasz = val; break;
        case DT_REL: rel = val; break;
        case DT_RELSZ: relsz = val; break;
        case DT_JMPREL: jmprel = val; break;
        case DT_PLTRELSZ: pltrelsz = val; break;
        case DT_PLTREL: pltrel = val; break;
        case DT_HASH: hash = val; break;
        case DT_GNU_HASH: gnu_hash = val; break;
        case DT_SYMTAB: symtab = val; break;
        default: break;
      }
    }

    // A table pointer without its size tag is taken as an empty table.
    if (strtab && strsz.value_or(0) != 0) {
      auto offset_or_err = file_offset_of(*strtab, "DT_STRTAB");
      if (!offset_or_err) return offset_or_err.error();
      auto bytes_or_err = reader.slice(*offset_or_err, *strsz);
      if (!bytes_or_err) return bytes_or_err.error();
      auto strings = check_strings(*bytes_or_err);
      if (!strings) return strings.error();
    }
    if (rela) {
      auto status = check_dynamic_table(*rela, relasz.value_or(0), layout.rela_size, "DT_RELA",
                                        "DT_RELASZ");
      if (!status) return status.error();
    }
    if (rel) {
      auto status = check_dynamic_table(*rel, relsz.value_or(0), layout.rel_size, "DT_REL",
                                        "DT_RELSZ");
      if (!status) return status.error();
    }
    if (jmprel && pltrelsz.value_or(0) != 0) {
      if (pltrel != DT_RELA && pltrel != DT_REL) {
        return malformed("DT_JMPREL without a DT_PLTREL of DT_REL or DT_RELA (DT_PLTREL " +
                         (pltrel ? std::to_string(*pltrel) : std::string("missing")) + ")");
      }
      auto status = check_dynamic_table(*jmprel, *pltrelsz,
                                        pltrel == DT_RELA ? layout.rela_size : layout.rel_size,
                                        "DT_JMPREL", "DT_PLTRELSZ");
      if (!status) return status.error();
    }

    // The dynamic symbol table has no size tag: its length comes from a hash table, and without
    // one only the null symbol at index 0 is known to exist.
    std::uint64_t dynamic_symbols = 1;
    if (gnu_hash) {
      auto count_or_err = check_gnu_hash(*gnu_hash);
      if (!count_or_err) return count_or_err.error();
      dynamic_symbols = *count_or_err;
    }
    if (hash) {
      auto count_or_err = check_sysv_hash(*hash);
      if (!count_or_err) return count_or_err.error();
      dynamic_symbols = *count_or_err;
    }
    if (symtab && dynamic_symbols != 0) {
      std::uint64_t bytes = 0;
      if (!checked_mul(dynamic_symbols, layout.sym_size, bytes)) {
        return malformed("Too many ELF dynamic symbols (" + std::to_string(dynamic_symbols) + ")");
      }
      auto offset_or_err = file_offset_of(*symtab, "DT_SYMTAB");
      if (!offset_or_err) return offset_or_err.error();
      auto bytes_or_err = reader.slice(*offset_or_err, bytes);
      if (!bytes_or_err) return bytes_or_err.error();
    }
    return std::monostate{};
  }

  Status check_relocation_section(const ElfSectionHeader& s) const {
    auto bytes_or_err = reader.slice(s.sh_offset, s.sh_size);
    if (!bytes_or_err) return bytes_or_err.error();
    const std::uint64_t entry = s.sh_type == SHT_RELA ? layout.rela_size : layout.rel_size;
    if (s.sh_size % entry != 0) {
      return malformed("relocation section at offset " + std::to_string(s.sh_offset) +
                       " has size " + std::to_string(s.sh_size) + ", not a multiple of " +
                       std::to_string(entry));
    }
    return std::monostate{};
  }

  // Walks sh_info records of a version definition (Verdef/Verdaux) or requirement
  // (Verneed/Vernaux) section through their next/aux links. Every record must lie inside the
  // section; the links only point forwards, and the total number of records visited is capped by
  // what the section could hold without overlap, so hostile links cannot loop for long.
  Status check_version_section(const ElfSectionHeader& s, Bytes bytes) const {
    const bool is_verdef = s.sh_type == SHT_GNU_verdef;
    const std::uint64_t head_size = is_verdef ? VERDEF_SIZE : VERNEED_SIZE;
    const std::uint64_t aux_size = is_verdef ? VERDAUX_SIZE : VERNAUX_SIZE;
    // Field offsets: the aux count, the aux link and the next link of the head record, and the
    // next link of an aux record.
    const Field cnt{static_cast<std::uint8_t>(is_verdef ? 6 : 2), 2};
    const Field aux{static_cast<std::uint8_t>(is_verdef ? 12 : 8), 4};
    const Field next{static_cast<std::uint8_t>(is_verdef ? 16 : 12), 4};
    const Field aux_next{static_cast<std::uint8_t>(is_verdef ? 4 : 12), 4};
    const ByteReader section(bytes, image.order);
    std::uint64_t budget = bytes.size() / aux_size;
    const auto fail = [&](const char* what) {
      return malformed(std::string(is_verdef ? "SHT_GNU_verdef" : "SHT_GNU_verneed") +
                       " section at offset " + std::to_string(s.sh_offset) + ": " + what);
    };

    std::uint64_t at = 0;
    for (std::uint64_t i = 0; i < s.sh_info; ++i) {
      auto head_or_err = section.slice(at, head_size);
      if (!head_or_err) return head_or_err.error();
      if (budget-- == 0) return fail("more records than the section can hold");
      const std::uint64_t aux_count = field(*head_or_err, cnt);
      const std::uint64_t next_offset = field(*head_or_err, next);
      std::uint64_t aux_offset = at + field(*head_or_err, aux);
      for (std::uint64_t k = 0; k < aux_count; ++k) {
        auto aux_or_err = section.slice(aux_offset, aux_size);
        if (!aux_or_err) return aux_or_err.error();
        if (budget-- == 0) return fail("more records than the section can hold");
        const std::uint64_t step = field(*aux_or_err, aux_next);
        if (step == 0) break;
        aux_offset += step;
      }
      if (next_offset == 0) break;
      at += next_offset;
    }
    return std::monostate{};
  }

  Status check_sections() const {
    for (const ElfSectionHeader& s : image.section_headers) {
      switch (s.sh_type) {
        case SHT_RELA:
        case SHT_REL: {
          auto status = check_relocation_section(s);
          if (!status) return status.error();
          break;
        }
        case SHT_GNU_versym:
        case SHT_GNU_verdef:
        case SHT_GNU_verneed: {
          auto bytes_or_err = reader.slice(s.sh_offset, s.sh_size);
          if (!bytes_or_err) return bytes_or_err.error();
          if (s.sh_type == SHT_GNU_versym) {
            if (s.sh_size % 2 != 0) {
              return malformed("SHT_GNU_versym section at offset " + std::to_string(s.sh_offset) +
                               " has odd size " + std::to_string(s.sh_size));
            }
            break;
          }
          auto status = check_version_section(s, *bytes_or_err);
          if (!status) return status.error();
          break;
        }
        default: break;
      }
    }
    return std::monostate{};
  }
};

}  // namespace

std::optional<std::string_view> string_at(Bytes table, std::uint64_t offset) {
  if (offset >= table.size()) return std::nullopt;
  // The table holds only valid UTF-8, so a continuation byte is the inside of a character.
  if ((table[offset] & 0xC0) == 0x80) return std::nullopt;
  const char* start = reinterpret_cast<const char*>(table.data()) + offset;
  const void* zero = std::memchr(start, 0, table.size() - offset);
  const std::size_t length = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - start)
                                  : table.size() - offset;
  return std::string_view(start, length);
}

std::uint32_t symbol_st_name(const ElfSymbolTable& table, std::uint64_t index, ByteOrder order) {
  if (index >= table.count) throw_internal_fault("symbol index past the table");
  return ByteReader::decode<std::uint32_t>(table.entries.data() + index * table.entry_size, order);
}

Result<ElfImage> parse_elf_image(Bytes file) {
  if (file.size() < 16) return malformed("Too small");
  const std::uint8_t ei_class = file[4];
  const std::uint8_t ei_data = file[5];
  if (ei_class != ELFCLASS32 && ei_class != ELFCLASS64) {
    return malformed("invalid ELF class " + hex(ei_class));
  }
  if (ei_data != ELFDATA2LSB && ei_data != ELFDATA2MSB) {
    return malformed("invalid ELF endianness DATA type " + hex(ei_data));
  }

  ElfImage image;
  image.is_64 = ei_class == ELFCLASS64;
  image.order = ei_data == ELFDATA2LSB ? ByteOrder::little : ByteOrder::big;
  Parser parser{file, ByteReader(file, image.order), image.is_64 ? ELF64_LAYOUT : ELF32_LAYOUT,
                image};
  for (auto step : {&Parser::read_file_header, &Parser::read_program_headers,
                    &Parser::read_section_headers, &Parser::check_section_name_table,
                    &Parser::read_symbol_table, &Parser::check_dynamic_segment}) {
    auto status = (parser.*step)();
    if (!status) return std::move(status).error();
  }
  auto sections = parser.check_sections();
  if (!sections) return std::move(sections).error();
  return image;
}

}  // namespace vandrel
