// The ELF image parser: headers of both classes and byte orders, the static symbol table and its
// string table, and the structural checks that decide whether an image is accepted.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/byte_reader.h"
#include "common/result.h"

namespace vandrel {

inline constexpr std::uint8_t ELFCLASS32 = 1;
inline constexpr std::uint8_t ELFCLASS64 = 2;
inline constexpr std::uint8_t ELFDATA2LSB = 1;
inline constexpr std::uint8_t ELFDATA2MSB = 2;

inline constexpr std::uint32_t SHN_UNDEF = 0;
inline constexpr std::uint32_t SHN_XINDEX = 0xFFFF;

inline constexpr std::uint32_t SHT_SYMTAB = 2;
inline constexpr std::uint32_t SHT_STRTAB = 3;
inline constexpr std::uint32_t SHT_RELA = 4;
inline constexpr std::uint32_t SHT_DYNAMIC = 6;
inline constexpr std::uint32_t SHT_NOBITS = 8;
inline constexpr std::uint32_t SHT_REL = 9;
inline constexpr std::uint32_t SHT_DYNSYM = 11;
inline constexpr std::uint32_t SHT_GNU_verdef = 0x6FFFFFFD;
inline constexpr std::uint32_t SHT_GNU_verneed = 0x6FFFFFFE;
inline constexpr std::uint32_t SHT_GNU_versym = 0x6FFFFFFF;

inline constexpr std::uint32_t PT_LOAD = 1;
inline constexpr std::uint32_t PT_DYNAMIC = 2;

inline constexpr std::uint64_t DT_NULL = 0;
inline constexpr std::uint64_t DT_PLTRELSZ = 2;
inline constexpr std::uint64_t DT_HASH = 4;
inline constexpr std::uint64_t DT_STRTAB = 5;
inline constexpr std::uint64_t DT_SYMTAB = 6;
inline constexpr std::uint64_t DT_RELA = 7;
inline constexpr std::uint64_t DT_RELASZ = 8;
inline constexpr std::uint64_t DT_STRSZ = 10;
inline constexpr std::uint64_t DT_REL = 17;
inline constexpr std::uint64_t DT_RELSZ = 18;
inline constexpr std::uint64_t DT_PLTREL = 20;
inline constexpr std::uint64_t DT_JMPREL = 23;
inline constexpr std::uint64_t DT_GNU_HASH = 0x6FFFFEF5;

inline constexpr std::uint16_t EM_S390 = 22;
inline constexpr std::uint16_t EM_ALPHA = 0x9026;

// The file header, program headers and section headers of either class, widened on read to the
// 64-bit field widths.
struct ElfFileHeader {
  std::uint16_t e_type = 0;
  std::uint16_t e_machine = 0;
  std::uint32_t e_version = 0;
  std::uint64_t e_entry = 0;
  std::uint64_t e_phoff = 0;
  std::uint64_t e_shoff = 0;
  std::uint32_t e_flags = 0;
  std::uint16_t e_ehsize = 0;
  std::uint16_t e_phentsize = 0;
  std::uint16_t e_phnum = 0;
  std::uint16_t e_shentsize = 0;
  std::uint16_t e_shnum = 0;
  std::uint16_t e_shstrndx = 0;
};

struct ElfProgramHeader {
  std::uint32_t p_type = 0;
  std::uint32_t p_flags = 0;
  std::uint64_t p_offset = 0;
  std::uint64_t p_vaddr = 0;
  std::uint64_t p_paddr = 0;
  std::uint64_t p_filesz = 0;
  std::uint64_t p_memsz = 0;
  std::uint64_t p_align = 0;
};

struct ElfSectionHeader {
  std::uint32_t sh_name = 0;
  std::uint32_t sh_type = 0;
  std::uint64_t sh_flags = 0;
  std::uint64_t sh_addr = 0;
  std::uint64_t sh_offset = 0;
  std::uint64_t sh_size = 0;
  std::uint32_t sh_link = 0;
  std::uint32_t sh_info = 0;
  std::uint64_t sh_addralign = 0;
  std::uint64_t sh_entsize = 0;
};

// The name at `offset` of a string table whose strings are all valid UTF-8: the rest of the
// string that contains it. None when the offset lies past the last string, inside a multi-byte
// UTF-8 character, or the table is empty.
std::optional<std::string_view> string_at(Bytes table, std::uint64_t offset);

// The searched symbol table: `count` entries of `entry_size` bytes, laid out one after the other.
struct ElfSymbolTable {
  std::uint64_t count = 0;
  std::uint64_t entry_size = 0;
  Bytes entries;
  Bytes names;  // its string table, checked to hold only valid UTF-8 strings
};

// The st_name of entry `index`; it is the first field of an entry in both classes.
std::uint32_t symbol_st_name(const ElfSymbolTable& table, std::uint64_t index, ByteOrder order);

struct ElfImage {
  bool is_64 = false;
  ByteOrder order = ByteOrder::little;
  ElfFileHeader header;
  std::vector<ElfProgramHeader> program_headers;
  std::vector<ElfSectionHeader> section_headers;
  // The last SHT_SYMTAB section, when there is one.
  std::optional<ElfSymbolTable> symbol_table;
};

// Parses `file` in place; the image refers into `file`. Fails with the message the caller reports
// when any structure is out of range or malformed.
Result<ElfImage> parse_elf_image(Bytes file);

}  // namespace vandrel
