// inspect_elf over built images of both classes and byte orders: suspicious names, the symbol
// count rules, name lookup, and the exact texts of every rejected structure.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "elf_builder.h"
#include "elf_parser/elf_image.h"
#include "elf_parser/elf_parser.h"

namespace vandrel {
namespace {

using testing_support::ByteVector;
using testing_support::dynamic_entries;
using testing_support::ELF_VARIANTS;
using testing_support::ElfBuilder;
using testing_support::ElfVariant;
using testing_support::put;
using testing_support::StringTableBuilder;
using testing_support::symbol_entries;
using Names = std::vector<std::string>;

// Reduces an inspection to one string, "accepted" or the parser's error text, so that tests can
// compare outcomes with EXPECT_EQ and prefix checks.
std::string outcome(const ByteVector& bytes) {
  auto inspection_or_err = inspect_elf(bytes);
  return inspection_or_err ? std::string("accepted") : inspection_or_err.error().message;
}

// On rejection, records a failure with the parser's message and returns a default ElfInspection,
// so the test keeps running and its later expectations fail against the empty result.
ElfInspection inspect_ok(const ByteVector& bytes) {
  auto inspection_or_err = inspect_elf(bytes);
  EXPECT_TRUE(inspection_or_err) << inspection_or_err.error().message;
  return inspection_or_err ? *inspection_or_err : ElfInspection{};
}

class ElfVariants : public testing::TestWithParam<ElfVariant> {};

// Each TEST_P on ElfVariants runs once per class and byte order, named from ElfVariant::name, for
// example Elf64BigEndian.
INSTANTIATE_TEST_SUITE_P(AllClassesAndByteOrders, ElfVariants, testing::ValuesIn(ELF_VARIANTS),
                         [](const auto& info) { return info.param.name(); });

// Builds the string and symbol tables by hand instead of using add_symbols, so that two extra
// entries can point into the middle of an existing string.
TEST_P(ElfVariants, RecordsNamesContainingAFragment) {
  const ElfVariant v = GetParam();
  ElfBuilder b(v);
  StringTableBuilder strings;
  std::vector<std::uint32_t> st_names = {0};
  std::uint32_t libc_fork = 0;
  for (const char* name : {"execve", "__libc_fork", "vfork", "mmap64", "socketpair",
                           "bindtextdomain", "munmap", "Socket", "system_bind", "socket.c",
                           "execve", "printf"}) {
    st_names.push_back(strings.add(name));
    if (std::string(name) == "__libc_fork") libc_fork = st_names.back();
  }
  // "__libc_" is seven bytes, so offset + 7 lands on "fork", a name that no string starts with.
  st_names.push_back(libc_fork + 7);   // the f of __libc_fork
  // 7 + 4 bytes of "fork" reach the zero byte, so this entry names the empty string.
  st_names.push_back(libc_fork + 11);  // its terminating zero: the empty name
  const auto strtab = b.add({.sh_type = SHT_STRTAB, .data = strings.bytes()});
  b.add({.sh_type = SHT_SYMTAB, .data = symbol_entries(v, st_names),
         .sh_link = static_cast<std::uint32_t>(strtab), .sh_entsize = v.sym_size()});

  const ElfInspection inspection = inspect_ok(b.build());
  // The null entry, twelve named entries and the two added ones make 15.
  EXPECT_EQ(inspection.symbol_count, 15u);
  // Names are kept in table order and duplicates stay (execve twice). Matching is on substrings
  // and case-sensitive: socketpair, system_bind and socket.c are kept, Socket is not. The "fork"
  // entry is kept, while the empty name is not.
  EXPECT_EQ(inspection.suspicious_symbols,
            (Names{"execve", "__libc_fork", "vfork", "mmap64", "socketpair", "bindtextdomain",
                   "system_bind", "socket.c", "execve", "fork"}));
}

// Random string tables built from pieces of the fragments, with st_name anywhere in them,
// against searching each name on its own.
TEST_P(ElfVariants, FragmentSearchMatchesSearchingEachName) {
  const ElfVariant v = GetParam();
  // A fixed seed, so a failing round can be rebuilt from its number.
  std::mt19937 rng(1789);
  const std::vector<std::string> pieces = {"exec", "ve", "sys", "tem", "fo", "rk", "ptr", "ace",
                                           "mprotect", "mm", "ap", "dl", "open", "sock", "et",
                                           "bi", "nd", "x", "_"};
  for (int round = 0; round < 200; ++round) {
    ByteVector table;
    // One to eight strings of zero to five pieces each. The last string is left without its zero
    // byte half the time, so that some names run to the end of the table.
    const int strings = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < strings; ++k) {
      for (int parts = static_cast<int>(rng() % 6); parts > 0; --parts) {
        const std::string& piece = pieces[rng() % pieces.size()];
        table.insert(table.end(), piece.begin(), piece.end());
      }
      // An empty string yields two adjacent zero bytes, which gives empty names in the middle of
      // the table.
      if (k + 1 < strings || rng() % 2 == 0) table.push_back(0);
    }
    std::vector<std::uint32_t> st_names;
    Names expected;
    // Every offset becomes a symbol, up to and including table.size(), one past the last byte. The
    // loop below then gives that offset the empty name.
    for (std::uint32_t offset = 0; offset <= table.size(); ++offset) {
      st_names.push_back(offset);
      std::string name;
      // The reference name is the bytes from the offset up to the first zero or the end of the
      // table, searched on its own.
      for (std::size_t i = offset; i < table.size() && table[i] != 0; ++i) name += static_cast<char>(table[i]);
      // The first fragment that matches is enough, so a name is expected once however many
      // fragments it holds.
      for (std::string_view fragment : SUSPICIOUS_ELF_SYMBOLS) {
        if (name.find(fragment) != std::string::npos) {
          expected.push_back(name);
          break;
        }
      }
    }
    ElfBuilder b(v);
    const auto strtab = b.add({.sh_type = SHT_STRTAB, .data = table});
    b.add({.sh_type = SHT_SYMTAB, .data = symbol_entries(v, st_names),
           .sh_link = static_cast<std::uint32_t>(strtab), .sh_entsize = v.sym_size()});
    ASSERT_EQ(inspect_ok(b.build()).suspicious_symbols, expected) << "round " << round;
  }
}

TEST_P(ElfVariants, NameLookupRules) {
  const ElfVariant v = GetParam();
  ElfBuilder b(v);
  // "\0" "\xC3\xA9socket\0" "mmapx" with no zero byte after the last string.
  ByteVector table = {0, 0xC3, 0xA9, 's', 'o', 'c', 'k', 'e', 't', 0, 'm', 'm', 'a', 'p', 'x'};
  const std::vector<std::uint32_t> st_names = {
      0,     // the empty name
      1,     // "ésocket"
      2,     // inside the two-byte é: no name
      3,     // "socket"
      9,     // the zero byte after it: the empty name
      10,    // the unterminated last string runs to the end of the table
      12,    // "apx"
      15,    // past the last string
      0xFFFFFFFF};
  const auto strtab = b.add({.sh_type = SHT_STRTAB, .data = table});
  b.add({.sh_type = SHT_SYMTAB, .data = symbol_entries(v, st_names),
         .sh_link = static_cast<std::uint32_t>(strtab), .sh_entsize = v.sym_size()});
  const ElfInspection inspection = inspect_ok(b.build());
  // All nine entries count as symbols, including the ones that resolve to no name, so a bad
  // st_name does not reject the file.
  EXPECT_EQ(inspection.symbol_count, st_names.size());
  // Only offsets 1, 3 and 10 give recorded names. The name from inside the two-byte character is
  // skipped, and so are the offsets at and past the table's end. "apx" holds no fragment.
  EXPECT_EQ(inspection.suspicious_symbols, (Names{"\xC3\xA9socket", "socket", "mmapx"}));
}

TEST_P(ElfVariants, SymbolCountRules) {
  const ElfVariant v = GetParam();
  {
    SCOPED_TRACE("no SHT_SYMTAB; the dynamic symbols are not searched");
    ElfBuilder b(v);
    const auto symtab = b.add_symbols({"execve", "socket"});
    // The table is left intact and only its type is changed, so the zero count comes from the
    // section type alone.
    b.sections[symtab].sh_type = SHT_DYNSYM;
    const ElfInspection inspection = inspect_ok(b.build());
    EXPECT_EQ(inspection.symbol_count, 0u);
    EXPECT_TRUE(inspection.suspicious_symbols.empty());
  }
  {
    SCOPED_TRACE("e_shoff 0: no section headers at all");
    ElfBuilder b(v);
    b.add_symbols({"execve"});
    // With e_shoff 0 no section header is read, and the image is still accepted.
    b.e_shoff = 0;
    EXPECT_EQ(inspect_ok(b.build()).symbol_count, 0u);
  }
  {
    SCOPED_TRACE("sh_entsize 0");
    ElfBuilder b(v);
    // An entry size of zero gives a count of zero, and the image is still accepted.
    b.sections[b.add_symbols({"execve"})].sh_entsize = 0;
    const ElfInspection inspection = inspect_ok(b.build());
    EXPECT_EQ(inspection.symbol_count, 0u);
    EXPECT_TRUE(inspection.suspicious_symbols.empty());
  }
  {
    SCOPED_TRACE("sh_size / sh_entsize, the entries read at the class's own size");
    ElfBuilder b(v);
    const auto symtab = b.add_symbols({"execve", "fork"});
    // add_symbols gives three entries, 3 * sym_size bytes. Dividing by 2 * sym_size gives 1, and
    // that one entry is read at the class's stride from offset 0.
    b.sections[symtab].sh_entsize = 2 * v.sym_size();
    const ElfInspection inspection = inspect_ok(b.build());
    EXPECT_EQ(inspection.symbol_count, 1u);  // 3 entries' bytes / twice the entry size
    EXPECT_TRUE(inspection.suspicious_symbols.empty());  // entry 0 is the null symbol
  }
  {
    SCOPED_TRACE("two SHT_SYMTAB sections: the later one is searched");
    ElfBuilder b(v);
    // The second table gives 4 symbols (its null entry and three names). The earlier execve is not
    // reported, so only the later table is used.
    b.add_symbols({"execve"});
    b.add_symbols({"fork", "puts", "bind"});
    const ElfInspection inspection = inspect_ok(b.build());
    EXPECT_EQ(inspection.symbol_count, 4u);
    EXPECT_EQ(inspection.suspicious_symbols, (Names{"fork", "bind"}));
  }
  {
    SCOPED_TRACE("sh_link past the section header table: an empty string table");
    ElfBuilder b(v);
    // Index 99 lies past the section headers. All three symbols are still counted but none gets a
    // name.
    b.sections[b.add_symbols({"execve", "fork"})].sh_link = 99;
    const ElfInspection inspection = inspect_ok(b.build());
    EXPECT_EQ(inspection.symbol_count, 3u);
    EXPECT_TRUE(inspection.suspicious_symbols.empty());
  }
}

TEST_P(ElfVariants, ExtendedSectionIndexForms) {
  const ElfVariant v = GetParam();
  ElfBuilder b(v);
  const auto symtab = b.add_symbols({"ptrace"});
  // The section count in sh_size of header 0, the string table index in its sh_link.
  b.e_shnum = 0;
  b.sections[0].sh_size = b.sections.size();
  b.sections[0].sh_link = b.sections[symtab].sh_link;
  b.sections[symtab].sh_link = SHN_XINDEX;
  const ElfInspection inspection = inspect_ok(b.build());
  // The null entry and ptrace.
  EXPECT_EQ(inspection.symbol_count, 2u);
  EXPECT_EQ(inspection.suspicious_symbols, (Names{"ptrace"}));

  // e_shstrndx SHN_UNDEF means there is no section name table, even when sh_size of header 0
  // (the section count) would make the null section span bytes that are not UTF-8.
  ElfBuilder many(v);
  // Section 1's two bytes are laid out right after the file header, at 56 for ELF32 and 64 for
  // ELF64. They fall inside the first 120 bytes that header 0, with offset 0 and size 120, would
  // span.
  many.add({.data = {0xFF, 0xFF}});
  many.add_symbols({"dlopen"});
  while (many.sections.size() < 120) many.add({});
  // e_shstrndx stays 0 here, which the existing comment calls SHN_UNDEF.
  many.e_shnum = 0;
  many.sections[0].sh_size = many.sections.size();
  EXPECT_EQ(inspect_ok(many.build()).suspicious_symbols, (Names{"dlopen"}));
}

TEST_P(ElfVariants, ManySymbolsIntoOneLongString) {
  // 40000 symbols naming suffixes of one 1 MiB string without a fragment: searching each name
  // on its own would take minutes; the names are decided from one pass over the table.
  const ElfVariant v = GetParam();
  ElfBuilder b(v);
  // The table is a zero byte, 1 MiB - 1 bytes of 'a' and a final zero, so every name from offset 1
  // on runs to the last byte.
  ByteVector table(1 << 20, 'a');
  table[0] = 0;
  table.push_back(0);
  std::vector<std::uint32_t> st_names;
  // The offsets run from 1 to 1 + 39999 * 13 = 519988, all inside the 'a' run. Each name is
  // therefore hundreds of KiB long, and searching the names one at a time would scan tens of
  // gigabytes.
  for (std::uint32_t i = 0; i < 40000; ++i) st_names.push_back(1 + i * 13);
  const auto strtab = b.add({.sh_type = SHT_STRTAB, .data = table});
  b.add({.sh_type = SHT_SYMTAB, .data = symbol_entries(v, st_names),
         .sh_link = static_cast<std::uint32_t>(strtab), .sh_entsize = v.sym_size()});
  const ElfInspection inspection = inspect_ok(b.build());
  EXPECT_EQ(inspection.symbol_count, 40000u);
  EXPECT_TRUE(inspection.suspicious_symbols.empty());
}

TEST_P(ElfVariants, RecordedNameBytesStayProportionalToTheFile) {
  // 20000 symbols naming one 64 KiB string that ends in a fragment: copying every name would take
  // 1.3 GB. Names are recorded in table order until their total reaches 4 times the file size.
  const ElfVariant v = GetParam();
  ElfBuilder b(v);
  // A leading zero, 65536 bytes of 'a', then "execve" and a zero: 65544 bytes in all. The one long
  // name ends in the fragment.
  ByteVector table(1 + (64 << 10), 'a');
  table[0] = 0;
  for (char c : std::string("execve")) table.push_back(static_cast<std::uint8_t>(c));
  table.push_back(0);
  // The long name leaves out the leading and the trailing zero: 65542 bytes.
  const std::string long_name(reinterpret_cast<const char*>(table.data()) + 1, table.size() - 2);
  std::vector<std::uint32_t> st_names(20000, 1);
  // 65544 - 7 = 65537, the 'e' of execve, so this entry's name is "execve" alone. Every other
  // entry, including entry 0, names the whole long string.
  st_names[1] = static_cast<std::uint32_t>(table.size() - 7);  // execve alone, recorded first
  const auto strtab = b.add({.sh_type = SHT_STRTAB, .data = table});
  b.add({.sh_type = SHT_SYMTAB, .data = symbol_entries(v, st_names),
         .sh_link = static_cast<std::uint32_t>(strtab), .sh_entsize = v.sym_size()});
  const ByteVector bytes = b.build();
  const ElfInspection inspection = inspect_ok(bytes);
  EXPECT_EQ(inspection.symbol_count, 20000u);
  std::uint64_t total = 0;
  for (const auto& name : inspection.suspicious_symbols) total += name.size();
  // The entry that reaches the bound is still recorded, so at most one name lies beyond it.
  EXPECT_GE(total, ELF_NAME_BYTES_PER_FILE_BYTE * bytes.size());
  EXPECT_LT(total, ELF_NAME_BYTES_PER_FILE_BYTE * bytes.size() + long_name.size());
  ASSERT_GE(inspection.suspicious_symbols.size(), 5u);
  EXPECT_EQ(inspection.suspicious_symbols[1], "execve");
  // Entry 0 points at offset 1, not at an empty name, so the first recorded name is the long one,
  // and "execve" follows from entry 1.
  EXPECT_EQ(inspection.suspicious_symbols[0], long_name);
  EXPECT_EQ(inspection.suspicious_symbols.back(), long_name);
}

// A well-formed image with every structure the parser checks: section names, a static symbol
// table, a dynamic segment with its string, symbol, hash and relocation tables, relocation
// sections and symbol versioning sections.
struct FullImage {
  ElfBuilder b;
  std::size_t shstrtab, strtab, symtab, dynstr, dynsym, hash, gnu_hash, rela, jmprel, rela_text,
      versym, verdef, verneed, dynamic;
  std::uint64_t dynstr_size;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> tags;

  explicit FullImage(ElfVariant v) : b(v) {
    // e_type 3, unlike the builder's default of 1.
    b.e_type = 3;
    // Section indices are fixed up front: the segments' count moves every section's data.
    dynamic = 14;
    // The PT_LOAD covers the whole file at virtual address 0, so each file offset is also its own
    // address. That is why the dynamic tags can use offset_of values as addresses.
    b.segments = {{.p_type = PT_LOAD, .whole_file = true}, {.p_type = PT_DYNAMIC, .section = dynamic}};

    StringTableBuilder names;
    // The builder writes no sh_name, so these names are never looked up. The table only has to
    // pass the parser's own checks.
    for (const char* n : {".shstrtab", ".strtab", ".symtab", ".dynstr", ".dynsym"}) names.add(n);
    shstrtab = b.add({.sh_type = SHT_STRTAB, .data = names.bytes()});
    b.e_shstrndx = static_cast<std::uint16_t>(shstrtab);
    symtab = b.add_symbols({"main", "execve"});
    strtab = b.sections[symtab].sh_link;

    StringTableBuilder dynamic_names;
    const auto libc = dynamic_names.add("libc.so.6");
    const auto execve = dynamic_names.add("execve");
    const auto glibc = dynamic_names.add("GLIBC_2.2.5");
    dynstr = b.add({.sh_type = SHT_STRTAB, .data = dynamic_names.bytes()});
    dynstr_size = dynamic_names.bytes().size();
    // Three dynamic symbols: the null entry, execve and one naming libc.so.6. The versym section
    // below has one 2-byte entry for each.
    dynsym = b.add({.sh_type = SHT_DYNSYM, .data = symbol_entries(v, {0, execve, libc}),
                    .sh_link = static_cast<std::uint32_t>(dynstr), .sh_entsize = v.sym_size()});

    ByteVector sysv;  // nbucket 1, nchain 3, bucket[0] = 1, three chain words
    for (std::uint64_t w : {1, 3, 1, 0, 2, 0}) put(sysv, v, sysv.size(), w, 4);
    // 6 words of 4 bytes, 24 bytes. HashChainsPastEnd below counts the same layout as (3 + nchain)
    // * 4.
    hash = b.add({.sh_type = 5, .data = sysv});

    ByteVector gnu;  // nbuckets 1, symoffset 1, bloom_size 1, bloom_shift 6
    for (std::uint64_t w : {1, 1, 1, 6}) put(gnu, v, gnu.size(), w, 4);
    // All bits set, so no hash is filtered out by the Bloom word.
    put(gnu, v, gnu.size(), ~std::uint64_t{0}, v.word());  // the Bloom word
    put(gnu, v, gnu.size(), 1, 4);                          // bucket 0 starts at symbol 1
    put(gnu, v, gnu.size(), 0x1234, 4);                     // symbol 1, chain goes on
    put(gnu, v, gnu.size(), 0x5679, 4);                     // symbol 2, the end of the chain
    gnu_hash = b.add({.sh_type = 0x6FFFFFF6, .data = gnu});

    // Two Rela entries, matching DT_RELASZ, and one Rel entry for the PLT relocations, matching
    // DT_PLTRELSZ with DT_PLTREL = DT_REL.
    rela = b.add({.sh_type = SHT_RELA, .data = ByteVector(2 * v.rela_size(), 0),
                  .sh_entsize = v.rela_size()});
    jmprel = b.add({.sh_type = SHT_REL, .data = ByteVector(v.rel_size(), 0),
                    .sh_entsize = v.rel_size()});
    rela_text = b.add({.sh_type = SHT_RELA, .data = ByteVector(v.rela_size(), 0),
                       .sh_entsize = v.rela_size()});

    versym = b.add({.sh_type = SHT_GNU_versym, .data = ByteVector(6, 0), .sh_entsize = 2});
    ByteVector def;  // Verdef (version 1, cnt 1, aux 20, next 0) and one Verdaux
    // The writes at 4 and 6 fill two 2-byte fields after the version, and the cnt field is the one
    // at 6. The Verdaux at 20 names libc with next 0, so the section is 28 bytes.
    put(def, v, 0, 1, 2);
    put(def, v, 4, 1, 2);
    put(def, v, 6, 1, 2);
    put(def, v, 12, 20, 4);
    put(def, v, 16, 0, 4);
    put(def, v, 20, libc, 4);
    put(def, v, 24, 0, 4);
    verdef = b.add({.sh_type = SHT_GNU_verdef, .data = def,
                    .sh_link = static_cast<std::uint32_t>(dynstr), .sh_info = 1});
    ByteVector need;  // Verneed (version 1, cnt 1, file, aux 16, next 0) and one Vernaux
    // The Vernaux at 16 has its 2-byte field at +6, its name at +8 and next 0 at +12, making a
    // 32-byte section.
    put(need, v, 0, 1, 2);
    put(need, v, 2, 1, 2);
    put(need, v, 4, libc, 4);
    put(need, v, 8, 16, 4);
    put(need, v, 12, 0, 4);
    put(need, v, 16 + 6, 2, 2);
    put(need, v, 16 + 8, glibc, 4);
    put(need, v, 16 + 12, 0, 4);
    verneed = b.add({.sh_type = SHT_GNU_verneed, .data = need,
                     .sh_link = static_cast<std::uint32_t>(dynstr), .sh_info = 1});
    // The tags are computed only after every other section is added. The dynamic section's own
    // data comes last, so it moves no earlier offset.
    tags = dynamic_tags();
    b.add({.sh_type = SHT_DYNAMIC, .data = dynamic_entries(v, tags)});
    // Fails the build of the image if the index fixed up front no longer matches the order of the
    // adds above.
    if (b.sections.size() - 1 != dynamic) throw std::logic_error("dynamic section index");
  }

  std::vector<std::pair<std::uint64_t, std::uint64_t>> dynamic_tags() const {
    // DT_NULL must stay the last entry, because set_tag inserts in front of the last element.
    return {{1, 1},  // DT_NEEDED libc.so.6
            {DT_HASH, b.offset_of(hash)},
            {DT_GNU_HASH, b.offset_of(gnu_hash)},
            {DT_STRTAB, b.offset_of(dynstr)},
            {DT_SYMTAB, b.offset_of(dynsym)},
            {DT_STRSZ, dynstr_size},
            {11, b.v.sym_size()},  // DT_SYMENT
            {DT_RELA, b.offset_of(rela)},
            {DT_RELASZ, 2 * b.v.rela_size()},
            {9, b.v.rela_size()},  // DT_RELAENT
            {DT_JMPREL, b.offset_of(jmprel)},
            {DT_PLTRELSZ, b.v.rel_size()},
            {DT_PLTREL, DT_REL},
            {DT_NULL, 0}};
  }

  // Replaces the value of `tag` (or adds it before DT_NULL, or removes it) and rebuilds the
  // dynamic section, never shorter than before.
  void set_tag(std::uint64_t tag, std::optional<std::uint64_t> value) {
    const std::size_t before = tags.size();
    // Every entry with this tag is removed, so a duplicate tag ends up as a single entry, or none
    // when value is empty.
    std::erase_if(tags, [&](const auto& t) { return t.first == tag; });
    if (value) tags.insert(tags.end() - 1, {tag, *value});
    while (tags.size() < before) tags.push_back({DT_NULL, 0});
    // Padding with DT_NULL keeps the entry count after a removal. For example, removing DT_PLTREL
    // leaves 14 entries and the same file size.
    b.sections[dynamic].data = dynamic_entries(b.v, tags);
  }

  ByteVector build() const { return b.build(); }
};

TEST_P(ElfVariants, FullImageIsAccepted) {
  const FullImage image(GetParam());
  const ElfInspection inspection = inspect_ok(image.build());
  // The count comes from the static .symtab only: null, main and execve. The dynamic symbol execve
  // does not add a second report.
  EXPECT_EQ(inspection.symbol_count, 3u);
  EXPECT_EQ(inspection.suspicious_symbols, (Names{"execve"}));
}

// A named fault, run against each variant on a fresh FullImage.
struct FaultCase {
  const char* name;
  // Builds the broken image and returns it with the expected message.
  std::function<std::pair<ByteVector, std::string>(FullImage&)> make;
};

// The ByteReader overrun text: bytes wanted, then bytes left at the offset.
std::string big(std::uint64_t wanted, std::uint64_t available) {
  return "type is too big (" + std::to_string(wanted) + ") for " + std::to_string(available);
}

const ElfBuilder::Section& section(const FullImage& f, std::size_t index) {
  return f.b.sections[index];
}

// Points a section past the end of the file it is built into.
std::pair<ByteVector, std::string> section_past_end(FullImage& f, std::size_t index) {
  // The first build only measures the file. An sh_size override leaves the data alone, so the
  // second build has the same size, and the section holds size - offset of the wanted size bytes.
  const std::uint64_t size = f.build().size();
  f.b.sections[index].sh_size = size;
  const std::uint64_t offset = f.b.offset_of(index);
  return {f.build(), big(size, size - offset)};
}

const std::vector<FaultCase> FAULT_CASES = {
    {"TooSmall",
     [](FullImage& f) {
       ByteVector bytes = f.build();
       // 15 bytes: fewer than the 16 ident bytes.
       bytes.resize(15);
       return std::pair{bytes, std::string("Malformed entity: Too small")};
     }},
    {"InvalidClass",
     [](FullImage& f) {
       ByteVector bytes = f.build();
       bytes[4] = 3;
       // The class value is printed in lowercase hex without a prefix: 3 and, below, ab.
       return std::pair{bytes, std::string("Malformed entity: invalid ELF class 3")};
     }},
    {"InvalidClassInHex",
     [](FullImage& f) {
       ByteVector bytes = f.build();
       bytes[4] = 0xAB;
       return std::pair{bytes, std::string("Malformed entity: invalid ELF class ab")};
     }},
    {"InvalidData",
     [](FullImage& f) {
       ByteVector bytes = f.build();
       bytes[5] = 3;
       return std::pair{bytes, std::string("Malformed entity: invalid ELF endianness DATA type 3")};
     }},
    {"InvalidDataInHex",
     [](FullImage& f) {
       ByteVector bytes = f.build();
       bytes[5] = 0x1F;
       return std::pair{bytes, std::string("Malformed entity: invalid ELF endianness DATA type 1f")};
     }},
    {"FileHeaderCut",
     [](FullImage& f) {
       ByteVector bytes = f.build();
       bytes.resize(40);
       // The ident survives the cut, and the file header then wants its full size from 40 bytes.
       return std::pair{bytes, big(f.b.v.ehdr_size(), 40)};
     }},
    {"TooManyProgramHeaders",
     [](FullImage& f) {
       f.b.e_phnum = 0xFFFF;
       // 65535 program headers cannot fit in the file.
       return std::pair{f.build(), std::string("Buffer is too short for 65535 program headers")};
     }},
    {"ProgramHeadersPastEnd",
     [](FullImage& f) {
       ByteVector bytes = f.build();
       // e_phoff is moved to 8 bytes before the end, where the two program headers need 2 *
       // phdr_size bytes.
       put(bytes, f.b.v, f.b.v.is_64 ? 32 : 28, bytes.size() - 8, f.b.v.word());
       return std::pair{bytes, big(2 * f.b.v.phdr_size(), 8)};
     }},
    {"TooManySectionHeaders",
     [](FullImage& f) {
       f.b.e_shnum = 0xFF00;
       return std::pair{f.build(), std::string("Buffer is too short for 65280 section headers")};
     }},
    {"SectionCountInHeaderZeroTooLarge",
     [](FullImage& f) {
       f.b.e_shnum = 0;
       // With e_shnum 0 the count comes from header 0's sh_size.
       f.b.sections[0].sh_size = 1000000;
       return std::pair{f.build(), std::string("Buffer is too short for 1000000 section headers")};
     }},
    {"SectionHeadersAtBadOffset",
     [](FullImage& f) {
       const std::uint64_t size = f.build().size();
       f.b.e_shoff = size + 1;
       // One byte past the end is a bad offset. An offset equal to the size would be a valid
       // position.
       return std::pair{f.build(), "bad offset " + std::to_string(size + 1)};
     }},
    {"SectionHeaderZeroUnreadable",
     [](FullImage& f) {
       const std::uint64_t size = f.build().size();
       f.b.e_shnum = 0;
       // e_shnum 0 forces header 0 to be read for the count, and only 4 bytes remain at e_shoff.
       f.b.e_shoff = size - 4;
       return std::pair{f.build(), big(f.b.v.shdr_size(), 4)};
     }},
    {"SectionNameTablePastEnd",
     [](FullImage& f) { return section_past_end(f, f.shstrtab); }},
    {"SectionNameTableNotUtf8",
     [](FullImage& f) {
       StringTableBuilder names;
       names.add(".text");
       names.add("bad\xC3(name");
       f.b.sections[f.shstrtab].data = names.bytes();
       // The number in these utf8 texts is the count of valid bytes in the bad string before the
       // bad byte: 3 for "bad", 0 below when the string starts with it, 1 for 'x' and for the 'l'
       // of libc.
       return std::pair{f.build(), std::string("bad input invalid utf8 (3)")};
     }},
    {"SectionNameTableThroughXindex",
     [](FullImage& f) {
       f.b.sections[f.dynstr].data = {0, 'o', 'k', 0, 0xED, 0xA0, 0x80, 0};  // a surrogate
       // SHN_XINDEX as e_shstrndx takes the name table index from header 0's sh_link. That index
       // points at dynstr, so the error shows that dynstr was read as the name table.
       f.b.e_shstrndx = SHN_XINDEX;
       f.b.sections[0].sh_link = static_cast<std::uint32_t>(f.dynstr);
       return std::pair{f.build(), std::string("bad input invalid utf8 (0)")};
     }},
    {"SymbolNamesNotUtf8EvenUnreferenced",
     [](FullImage& f) {
       ByteVector data = section(f, f.strtab).data;
       // No symbol refers to this added string, yet the whole table is checked.
       data.insert(data.end(), {'x', 0xF8, 'y', 'z', 0});
       f.b.sections[f.strtab].data = data;
       return std::pair{f.build(), std::string("bad input invalid utf8 (1)")};
     }},
    {"SymbolNamesUnterminatedOverlong",
     [](FullImage& f) {
       ByteVector data = section(f, f.strtab).data;
       data.insert(data.end(), {0xC0, 0x80});
       f.b.sections[f.strtab].data = data;
       return std::pair{f.build(), std::string("bad input invalid utf8 (0)")};
     }},
    {"SymbolNamesNobitsAtBadOffset",
     [](FullImage& f) {
       const std::uint64_t size = f.build().size();
       // An SHT_NOBITS section of size 0 still has its offset checked.
       f.b.sections[f.strtab].sh_type = SHT_NOBITS;
       f.b.sections[f.strtab].sh_offset = size + 1;
       f.b.sections[f.strtab].sh_size = 0;
       return std::pair{f.build(), "bad offset " + std::to_string(size + 1)};
     }},
    {"SymbolNamesThroughXindexPastEnd",
     [](FullImage& f) {
       f.b.sections[0].sh_link = static_cast<std::uint32_t>(f.strtab);
       // The string table is reached through SHN_XINDEX and header 0, and its size is then pushed
       // past the end.
       f.b.sections[f.symtab].sh_link = SHN_XINDEX;
       return section_past_end(f, f.strtab);
     }},
    {"TooManySymbols",
     [](FullImage& f) {
       const ElfVariant v = f.b.v;
       // An entry size of 1 makes the count equal sh_size. ELF64: count times the class size of 24
       // overflows 64 bits. ELF32: 0xFFFFFFFF * 16 fits, so the failure is a plain overrun.
       f.b.sections[f.symtab].sh_entsize = 1;
       f.b.sections[f.symtab].sh_size = v.is_64 ? ~std::uint64_t{0} : 0xFFFFFFFF;
       const std::uint64_t offset = f.b.offset_of(f.symtab);
       const std::uint64_t size = f.build().size();
       // Only an ELF64 sh_size can overflow the product; an ELF32 one just reaches too far.
       return std::pair{f.build(), v.is_64 ? "Malformed entity: Too many ELF symbols (offset " +
                                                 std::to_string(offset) +
                                                 ", count 18446744073709551615, entry size 24)"
                                           : big(0xFFFFFFFFull * 16, size - offset)};
     }},
    {"SymbolsPastEnd",
     [](FullImage& f) {
       const std::uint64_t size = f.build().size();
       const std::uint64_t offset = f.b.offset_of(f.symtab);
       // 1000 entries against a file that holds far fewer after the table's offset.
       f.b.sections[f.symtab].sh_size = 1000 * f.b.v.sym_size();
       return std::pair{f.build(), big(1000 * f.b.v.sym_size(), size - offset)};
     }},
    {"DynamicSizeNotAMultiple",
     [](FullImage& f) {
       const ElfVariant v = f.b.v;
       const std::uint64_t offset = f.b.offset_of(f.dynamic);
       // The segment is three whole entries plus one byte, so its size is not a multiple of the
       // entry size.
       f.b.segments[1] = {.p_type = PT_DYNAMIC, .p_offset = offset, .p_vaddr = offset,
                          .p_filesz = 3 * v.dyn_size() + 1};
       const std::uint64_t size = f.build().size();
       return std::pair{f.build(), "Malformed entity: Invalid PT_DYNAMIC size (offset " +
                                       std::to_string(offset) + ", size " +
                                       std::to_string(3 * v.dyn_size() + 1) + ", entry size " +
                                       std::to_string(v.dyn_size()) + ", file size " +
                                       std::to_string(size) + ")"};
     }},
    {"DynamicPastEnd",
     [](FullImage& f) {
       const ElfVariant v = f.b.v;
       const std::uint64_t size = f.build().size();
       // Two entries starting one entry before the end. The same text reports a size that crosses
       // the end of the file.
       f.b.segments[1] = {.p_type = PT_DYNAMIC, .p_offset = size - v.dyn_size(), .p_vaddr = 0,
                          .p_filesz = 2 * v.dyn_size()};
       return std::pair{f.build(), "Malformed entity: Invalid PT_DYNAMIC size (offset " +
                                       std::to_string(size - v.dyn_size()) + ", size " +
                                       std::to_string(2 * v.dyn_size()) + ", entry size " +
                                       std::to_string(v.dyn_size()) + ", file size " +
                                       std::to_string(size) + ")"};
     }},
    {"DynamicStringsNotUtf8",
     [](FullImage& f) {
       // Index 2 is the 'i' of "libc", the first string after the leading zero.
       f.b.sections[f.dynstr].data[2] = 0xFE;  // in "libc.so.6"
       return std::pair{f.build(), std::string("bad input invalid utf8 (1)")};
     }},
    {"DynamicStringTableNotMapped",
     [](FullImage& f) {
       // The address lies outside the PT_LOAD, which covers only addresses 0 to the file size.
       f.set_tag(DT_STRTAB, 0x7FFF0000);
       return std::pair{f.build(), std::string("Malformed entity: DT_STRTAB address 0x7fff0000 is "
                                               "not in the file part of a PT_LOAD segment")};
     }},
    {"DynamicStringTablePastEnd",
     [](FullImage& f) {
       const std::uint64_t size = f.build().size();
       f.set_tag(DT_STRSZ, size);
       // DT_STRSZ is set to the whole file size, read from dynstr's offset onward.
       return std::pair{f.build(), big(size, size - f.b.offset_of(f.dynstr))};
     }},
    {"DynamicRelaSizeNotAMultiple",
     [](FullImage& f) {
       const std::uint64_t entry = f.b.v.rela_size();
       // entry + 4 bytes is not a whole number of entries.
       f.set_tag(DT_RELASZ, entry + 4);
       return std::pair{f.build(), "Malformed entity: invalid DT_RELASZ value " +
                                       std::to_string(entry + 4) + " for " +
                                       std::to_string(entry) + "-byte entries"};
     }},
    {"DynamicRelPastEnd",
     [](FullImage& f) {
       // DT_RELSZ and DT_REL are added first, so the measured size already holds both entries.
       // Changing DT_REL's value afterwards keeps that size, and two entries are then wanted where
       // one is left.
       f.set_tag(DT_RELSZ, 2 * f.b.v.rel_size());
       f.set_tag(DT_REL, 0);
       const std::uint64_t size = f.build().size();
       f.set_tag(DT_REL, size - f.b.v.rel_size());
       return std::pair{f.build(), big(2 * f.b.v.rel_size(), f.b.v.rel_size())};
     }},
    {"DynamicJmprelWithoutPltrel",
     [](FullImage& f) {
       // The tag is removed and replaced by DT_NULL padding.
       f.set_tag(DT_PLTREL, std::nullopt);
       return std::pair{f.build(), std::string("Malformed entity: DT_JMPREL without a DT_PLTREL of "
                                               "DT_REL or DT_RELA (DT_PLTREL missing)")};
     }},
    {"DynamicJmprelOfRelaSize",
     [](FullImage& f) {
       // One Rel entry (8 or 16 bytes) is not a multiple of a Rela entry (12 or 24 bytes).
       f.set_tag(DT_PLTREL, DT_RELA);  // the one Rel entry is not a whole Rela entry
       const std::uint64_t entry = f.b.v.rela_size(), size = f.b.v.rel_size();
       return std::pair{f.build(), "Malformed entity: invalid DT_PLTRELSZ value " +
                                       std::to_string(size) + " for " + std::to_string(entry) +
                                       "-byte entries"};
     }},
    {"HashChainsPastEnd",
     [](FullImage& f) {
       // Word 1 is nchain. The table needs nbucket, nchain, one bucket and nchain chain words,
       // each 4 bytes.
       put(f.b.sections[f.hash].data, f.b.v, 4, 0x10000000, 4);  // nchain
       const std::uint64_t size = f.build().size();
       return std::pair{f.build(), big((3 + 0x10000000ull) * 4, size - f.b.offset_of(f.hash))};
     }},
    {"HashHeaderAtEnd",
     [](FullImage& f) {
       const std::uint64_t size = f.build().size();
       f.set_tag(DT_HASH, size - 4);
       // Only the two header words are wanted here, 8 bytes, with 4 left.
       return std::pair{f.build(), big(8, 4)};
     }},
    {"GnuHashBucketFarOut",
     [](FullImage& f) {
       const ElfVariant v = f.b.v;
       // Bucket 0 sits after the four header words and the one Bloom word. The offset follows as
       // chains + (bucket - symoffset 1) * 4.
       put(f.b.sections[f.gnu_hash].data, v, 16 + v.word(), 0x40000000, 4);
       const std::uint64_t chains = f.b.offset_of(f.gnu_hash) + 16 + v.word() + 4;
       return std::pair{f.build(), "bad offset " + std::to_string(chains + (0x40000000ull - 1) * 4)};
     }},
    {"GnuHashBucketBelowSymoffset",
     [](FullImage& f) {
       // Bucket 0 still holds 1, now below symoffset 5.
       put(f.b.sections[f.gnu_hash].data, f.b.v, 4, 5, 4);  // symoffset
       return std::pair{f.build(),
                        std::string("Malformed entity: DT_GNU_HASH bucket 0 holds 1, below symoffset 5")};
     }},
    {"GnuHashBloomPastEnd",
     [](FullImage& f) {
       put(f.b.sections[f.gnu_hash].data, f.b.v, 8, 0x1000000, 4);  // bloom_size
       const std::uint64_t size = f.build().size();
       // 16 header bytes, the Bloom words and one 4-byte bucket are wanted from the section's
       // offset.
       return std::pair{f.build(), big(16 + 0x1000000ull * f.b.v.word() + 4,
                                       size - f.b.offset_of(f.gnu_hash))};
     }},
    {"DynamicSymbolsPastEnd",
     [](FullImage& f) {
       const std::uint64_t size = f.build().size();
       // DT_SYMTAB is moved to the last sym_size bytes of the file, where three entries are wanted
       // and one fits.
       f.set_tag(DT_SYMTAB, size - f.b.v.sym_size());
       return std::pair{f.build(), big(3 * f.b.v.sym_size(), f.b.v.sym_size())};
     }},
    {"RelocationSectionPastEnd",
     [](FullImage& f) { return section_past_end(f, f.rela_text); }},
    {"RelocationSectionSizeNotAMultiple",
     [](FullImage& f) {
       // One byte short of a single Rel entry.
       f.b.sections[f.jmprel].sh_size = f.b.v.rel_size() - 1;
       return std::pair{f.build(), "Malformed entity: relocation section at offset " +
                                       std::to_string(f.b.offset_of(f.jmprel)) + " has size " +
                                       std::to_string(f.b.v.rel_size() - 1) +
                                       ", not a multiple of " + std::to_string(f.b.v.rel_size())};
     }},
    {"VersymPastEnd", [](FullImage& f) { return section_past_end(f, f.versym); }},
    {"VersymOddSize",
     [](FullImage& f) {
       // versym entries are 2 bytes, so an odd size is rejected with its own text.
       f.b.sections[f.versym].sh_size = 5;
       return std::pair{f.build(), "Malformed entity: SHT_GNU_versym section at offset " +
                                       std::to_string(f.b.offset_of(f.versym)) + " has odd size 5"};
     }},
    {"VerdefPastEnd", [](FullImage& f) { return section_past_end(f, f.verdef); }},
    {"VerdefAuxOutsideSection",
     [](FullImage& f) {
       // A Verdaux needs 8 bytes, and only 4 remain before the end of the 28-byte section.
       put(f.b.sections[f.verdef].data, f.b.v, 12, 24, 4);  // vd_aux: 4 bytes before the end
       return std::pair{f.build(), big(8, 4)};
     }},
    {"VerdefRecordsOverlap",
     [](FullImage& f) {
       // A 28-byte section holds at most three records, but the aux chain visits four: from
       // vd_aux 8 through the head's own bytes (its vd_aux field reads as vda_next 8) to 16,
       // then to 20.
       auto& data = f.b.sections[f.verdef].data;
       put(data, f.b.v, 6, 3, 2);    // vd_cnt
       put(data, f.b.v, 12, 8, 4);   // vd_aux
       put(data, f.b.v, 16, 0, 4);   // vd_next
       put(data, f.b.v, 20, 4, 4);   // vda_next of the record at 16
       put(data, f.b.v, 24, 0, 4);   // vda_next of the record at 20
       return std::pair{f.build(), "Malformed entity: SHT_GNU_verdef section at offset " +
                                       std::to_string(f.b.offset_of(f.verdef)) +
                                       ": more records than the section can hold"};
     }},
    {"VerneedNextOutsideSection",
     [](FullImage& f) {
       // With vn_cnt records set to 3, the walk follows vn_next to 100, outside the 32-byte
       // section.
       f.b.sections[f.verneed].sh_info = 3;
       put(f.b.sections[f.verneed].data, f.b.v, 12, 100, 4);  // vn_next
       return std::pair{f.build(), std::string("bad offset 100")};
     }},
    {"VerneedPastEnd", [](FullImage& f) { return section_past_end(f, f.verneed); }},
};

class ElfFaults : public testing::TestWithParam<std::tuple<FaultCase, ElfVariant>> {};

TEST_P(ElfFaults, RejectedWithExactText) {
  const auto& [fault, variant] = GetParam();
  FullImage image(variant);
  // Each run gets a fresh FullImage, because make changes the image before returning the bytes and
  // the text.
  const auto [bytes, expected] = fault.make(image);
  EXPECT_EQ(outcome(bytes), expected);
}

INSTANTIATE_TEST_SUITE_P(
    AllFaults, ElfFaults, testing::Combine(testing::ValuesIn(FAULT_CASES), testing::ValuesIn(ELF_VARIANTS)),
    [](const auto& info) {
      // Names such as TooSmall_Elf32LittleEndian.
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name();
    });

TEST(ElfFaults, ShortFilesAndTruncationsOfAValidImage) {
  // Every prefix of a valid image is either accepted or rejected with one of the parser's forms;
  // none is read past its end (the build's sanitizers catch that).
  for (const ElfVariant v : ELF_VARIANTS) {
    const ByteVector full = FullImage(v).build();
    // Every length from 4 up to one byte short of the full image is tried.
    for (std::size_t n = 4; n < full.size(); ++n) {
      const ByteVector prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      const std::string message = outcome(prefix);
      // rfind with position 0 tests whether the message starts with one of the parser's error
      // forms.
      const bool known_form = message.rfind("Malformed entity: ", 0) == 0 ||
                              message.rfind("Buffer is too short for ", 0) == 0 ||
                              message.rfind("type is too big (", 0) == 0 ||
                              message.rfind("bad offset ", 0) == 0 ||
                              message.rfind("bad input ", 0) == 0;
      ASSERT_TRUE(known_form) << v.name() << " cut at " << n << ": " << message;
      if (n < 16) {
        // Below the 16 ident bytes the only accepted text is the size one.
        EXPECT_EQ(message, "Malformed entity: Too small");
      }
    }
  }
}

}  // namespace
}  // namespace vandrel
