// inspect_pe on images built in the test: counts, suspicious imports, RVA mapping, section
// entropies, hostile overlaps and every rejection with its exact text.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "file_analysis/entropy.h"
#include "pe_builder.h"
#include "pe_parser/pe_parser.h"

namespace vandrel {
namespace {

using namespace testing_support;
using Strings = std::vector<std::string>;

// Records a non-fatal failure carrying the parser's message and returns a default PeInspection, so
// the test's remaining expectations still run.
PeInspection inspect_ok(const ByteVector& bytes) {
  auto inspection_or_err = inspect_pe(bytes);
  if (!inspection_or_err) ADD_FAILURE() << inspection_or_err.error().message;
  return inspection_or_err ? *inspection_or_err : PeInspection{};
}

// "(no error)" is the text that NotFaults and TruncationsNeverEscapeTheBuffer compare against for
// a successful parse.
std::string inspect_error(const ByteVector& bytes) {
  auto inspection_or_err = inspect_pe(bytes);
  return inspection_or_err ? "(no error)" : inspection_or_err.error().message;
}

// 512 bytes with each value exactly twice, so the byte distribution is uniform and its entropy is
// exactly 8.0.
ByteVector every_value_twice() {
  ByteVector bytes;
  for (int t = 0; t < 2; ++t) {
    for (int v = 0; v < 256; ++v) bytes.push_back(static_cast<std::uint8_t>(v));
  }
  return bytes;
}

// The parameter is true for PE32+. It selects both the header width and the import entry width.
class PeWidth : public ::testing::TestWithParam<bool> {};

TEST_P(PeWidth, ImportCountsAndSuspiciousNames) {
  const bool pe32_plus = GetParam();
  Blob blob;
  // The second DLL has lookup_table false, so its descriptor's lookup RVA is 0.
  const ImportLayout imports = add_imports(
      blob,
      {{"KERNEL32.dll",
        {by_name("VirtualAlloc"), by_name("LoadLibraryA"), by_name("LoadLibrary"),
         by_name("virtualalloc"), by_ordinal(17), raw_entry(0x7FFF0000), by_name("WinExec")}},
       {"other.dll", {by_name("VirtualAlloc")}, /*lookup_table=*/false}},
      pe32_plus);
  PeBuilder image = image_with(blob, pe32_plus);
  image.directories[DIR_IMPORT] = imports.directory;
  const PeInspection pe = inspect_ok(image.build());
  // The entry whose hint/name RVA lies in no section is dropped; the ordinal one counts.
  EXPECT_EQ(pe.import_count, 7u);
  // Matching is exact and case sensitive: "LoadLibraryA" and "virtualalloc" are absent, while both
  // "VirtualAlloc" entries appear, in table order across the DLLs.
  EXPECT_EQ(pe.suspicious_imports, (Strings{"VirtualAlloc", "LoadLibrary", "WinExec", "VirtualAlloc"}));
  EXPECT_EQ(pe.export_count, 0u);
  EXPECT_EQ(pe.section_count, 1u);
}

TEST_P(PeWidth, OrdinalFlagIsTheTopBitOfTheEntryWidth) {
  const bool pe32_plus = GetParam();
  Blob blob;
  // Bit 31 set in a 64-bit entry is no ordinal flag: its low 31 bits are a hint/name RVA,
  // here one that maps nowhere, so the entry is dropped.
  const ImportLayout imports = add_imports(
      blob, {{"a.dll", {raw_entry(0x80000000u | 0x7FFF0000u), by_ordinal(0xFFFF)}}}, pe32_plus);
  PeBuilder image = image_with(blob, pe32_plus);
  image.directories[DIR_IMPORT] = imports.directory;
  // In PE32 the same raw value has bit 31 set, which is the ordinal flag there, so both entries
  // count.
  EXPECT_EQ(inspect_ok(image.build()).import_count, pe32_plus ? 1u : 2u);
}

// The lambda names the two instantiations by width instead of by parameter index.
INSTANTIATE_TEST_SUITE_P(Pe, PeWidth, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PE32Plus" : "PE32"; });

TEST(PeExports, NamedForwardedAndOrdinalOnly) {
  Blob blob;
  ExportDef wanted;
  for (int i = 0; i < 10; ++i) wanted.names.push_back(std::string(1, static_cast<char>('a' + i)));
  wanted.ordinal_only = 5;
  wanted.forwarders = {"KERNEL32.Sleep", "NTDLL.#12", "x.y.z", ".a",
                     // dropped:
                     "NoDot", "Trailing.", "BAD.#12x", "BAD.#", "\xff" "bad.utf8", ""};
  wanted.OrdinalBase = 7;  // never subtracted
  const ExportLayout exports = add_exports(blob, wanted);
  PeBuilder image = image_with(blob);
  image.directories[DIR_EXPORT] = exports.directory;
  // Fourteen equals the ten names plus the four forwarders listed before the "dropped" mark; no
  // further entries are needed to reach this figure.
  EXPECT_EQ(inspect_ok(image.build()).export_count, 14u);
}

TEST(PeExports, FaultsEmptyTheTableOrDropEntries) {
  struct Case {
    const char* what;
    std::function<void(Blob&, const ExportLayout&, PeBuilder&)> change;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"intact", [](Blob&, const ExportLayout&, PeBuilder&) {}, 3},
      {"directory RVA in no section",
       [](Blob&, const ExportLayout&, PeBuilder& b) { b.directories[DIR_EXPORT].VirtualAddress = 0x9000; }, 0},
      {"NumberOfNamePointers above the file length",
       [](Blob& blob, const ExportLayout& e, PeBuilder&) { blob.set32(e.directory.VirtualAddress + 24, 0x100000); }, 0},
      {"AddressTableEntries above the file length",
       [](Blob& blob, const ExportLayout& e, PeBuilder&) { blob.set32(e.directory.VirtualAddress + 20, 0x100000); }, 0},
      {"ordinal index past the address table",
       [](Blob& blob, const ExportLayout& e, PeBuilder&) { blob.set16(e.ordinals + 2, 3); }, 2},
      {"two names share one address",
       [](Blob& blob, const ExportLayout& e, PeBuilder&) { blob.set16(e.ordinals + 2, 0); }, 3},
      {"ordinal table RVA unmapped",
       [](Blob& blob, const ExportLayout& e, PeBuilder&) { blob.set32(e.directory.VirtualAddress + 36, 0x9000); }, 0},
      {"name pointers unmapped",
       [](Blob& blob, const ExportLayout& e, PeBuilder&) { blob.set32(e.directory.VirtualAddress + 32, 0x9000); }, 0},
      {"names are not read",
       [](Blob& blob, const ExportLayout& e, PeBuilder&) { blob.set32(e.name_pointers, 0x9000); }, 3},
      {"forwarder address maps nowhere",
       [](Blob& blob, const ExportLayout& e, PeBuilder& b) {
         // Entry 2 is the forwarder. Its new RVA lies past the blob's bytes.
         blob.set32(e.address_table + 8, 0x1000 + 0x300);
         // Enlarging the directory to 0x400 keeps RVA 0x1300 inside the export range, so it is
         // still read as a forwarder text, and it maps nowhere.
         b.directories[DIR_EXPORT].Size = 0x400;
       }, 2},
  };
  for (const Case& c : cases) {
    Blob blob;
    // The aggregate order is names, forwarders, ordinal_only, OrdinalBase. This gives "a" and "b"
    // at addresses 0 and 1 and forwarder "K.f" at address 2, hence 3 when intact.
    const ExportLayout exports = add_exports(blob, {{"a", "b"}, {"K.f"}, 0, 1});
    PeBuilder image = image_with(blob);
    image.directories[DIR_EXPORT] = exports.directory;
    c.change(blob, exports, image);
    // The change may have edited the blob after image_with copied it, so the data are copied
    // again.
    image.sections[0].data = blob.bytes;
    EXPECT_EQ(inspect_ok(image.build()).export_count, c.expected) << c.what;
  }
}

TEST(PeExports, OverlappingForwarderTexts) {
  // Six names pointing into one text at successive offsets: "AB.#12", "B.#12" and ".#12" are
  // forwarders; "#12", "12" and "2" have no '.'.
  Blob blob;
  // The five "x" texts stay in the blob, but nothing points at them after the loop below.
  const ExportLayout exports = add_exports(blob, {{}, {"AB.#12", "x", "x", "x", "x", "x"}, 0, 1});
  // Address entry i points i bytes into "AB.#12", so each entry reads a suffix of the same text.
  for (std::uint32_t i = 0; i < 6; ++i) blob.set32(exports.address_table + 4 * i, exports.forwarder_rvas[0] + i);
  PeBuilder image = image_with(blob);
  image.directories[DIR_EXPORT] = exports.directory;
  EXPECT_EQ(inspect_ok(image.build()).export_count, 3u);
}

TEST(PeImage, WithoutOptionalHeaderSectionsStillCount) {
  PeBuilder image;
  image.optional_header = false;
  // With no optional header there are no data directories, so only the section table is read.
  image.sections.push_back(section(".text", 0x1000, 0x100, every_value_twice()));
  image.sections.push_back(section(".bss", 0x2000, 0x1000, {}));
  const PeInspection pe = inspect_ok(image.build());
  EXPECT_EQ(pe.import_count, 0u);
  EXPECT_EQ(pe.export_count, 0u);
  EXPECT_EQ(pe.section_count, 2u);
  // The 512 uniform bytes of .text give 8.0. The .bss section has no raw data and gives 0.0.
  EXPECT_EQ(pe.section_entropies, (std::vector<double>{8.0, 0.0}));
}

TEST(PeImage, SectionEntropies) {
  PeBuilder image;
  // SizeOfRawData 0 and VirtualSize 0x1000: 4096 zero bytes.
  image.sections.push_back(section(".bss", 0x1000, 0x1000, {}));
  // 0x200 bytes of every value twice, then 0xE00 zeros.
  image.sections.push_back(section(".a", 0x2000, 0x1000, every_value_twice()));
  // VirtualSize below SizeOfRawData: all raw bytes count.
  image.sections.push_back(section(".b", 0x3000, 0x10, every_value_twice()));
  // Raw data past the end of the file: no entry, still a section.
  image.sections.push_back(section(".c", 0x4000, 0x10, {}, 0x200, 0x7FFFFE00));
  // VirtualSize 0xFFFFFFFF: the zeros are counted, not held.
  image.sections.push_back(section(".d", 0x5000, 0xFFFFFFFF, every_value_twice()));
  const PeInspection pe = inspect_ok(image.build());
  // The .c section has no entropy entry, so five sections yield four entropies. Entry 3 therefore
  // belongs to .d.
  ASSERT_EQ(pe.section_count, 5u);
  ASSERT_EQ(pe.section_entropies.size(), 4u);
  EXPECT_EQ(pe.section_entropies[0], 0.0);
  // Raw 0x200 bytes under a VirtualSize of 0x1000: the expected value is the raw data padded with
  // zeros to 0x1000 bytes.
  ByteVector extended = every_value_twice();
  extended.resize(0x1000, 0);
  EXPECT_EQ(pe.section_entropies[1], calculate_entropy(extended));
  EXPECT_NEAR(pe.section_entropies[1], 1.54, 0.005);
  EXPECT_EQ(pe.section_entropies[2], 8.0);
  ByteCounts counts = {};
  count_bytes(every_value_twice(), counts);
  // Raises the zero count so the total is 0xFFFFFFFF bytes, the full VirtualSize of .d.
  counts[0] += 0xFFFFFFFFull - 0x200;
  EXPECT_EQ(pe.section_entropies[3], entropy_from_counts(counts, 0xFFFFFFFFull));
  EXPECT_GT(pe.section_entropies[3], 0.0);
  EXPECT_LT(pe.section_entropies[3], 1e-5);
}

// inspect_pe hands back the whole file's byte counts, gathered along with the sections' counts
// when their raw data do not overlap; they must equal a direct count of the file.
TEST(PeImage, FileByteCountsEqualACountOfTheWholeFile) {
  ByteVector filler(0x3000);
  // This is only a fixed, varied byte pattern so that counts differ by value.
  for (std::size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<std::uint8_t>((i * 40503u) >> 7);
  const std::vector<std::function<void(PeBuilder&)>> layouts = {
      // One after another, with the headers and a trailing overlay outside every section.
      [&](PeBuilder& image) {
        image.sections.push_back(section(".text", 0x1000, 0x200, every_value_twice()));
        image.sections.push_back(section(".bss", 0x2000, 0x1000, {}));
        image.sections.push_back(section(".data", 0x3000, 0x3000, filler));
      },
      // Overlapping raw data, and raw data past the end of the file.
      [&](PeBuilder& image) {
        image.optional_header = false;
        image.sections.push_back(section(".all", 0x1000, 0, filler));
        // .part reads file bytes 0x1100..0x2100, which lie inside .all's data at 0x400..0x3400.
        image.sections.push_back(section(".part", 0x5000, 0, {}, 0x1000, 0x1100));
        image.sections.push_back(section(".past", 0x6000, 0, {}, 0x200, 0x7FFFFE00));
      },
  };
  for (std::size_t k = 0; k < layouts.size(); ++k) {
    PeBuilder image;
    layouts[k](image);
    ByteVector bytes = image.build();
    // A 0x123-byte overlay after the built file lies outside every section. It must still be
    // counted in the whole-file counts.
    bytes.insert(bytes.end(), filler.begin(), filler.begin() + 0x123);
    ByteCounts expected = {};
    count_bytes(bytes, expected);
    EXPECT_EQ(inspect_ok(bytes).file_byte_counts, expected) << "layout " << k;
  }
}

TEST(PeImage, ManySectionsOverTheSameBytesMeasureExactly) {
  // 1600 sections over overlapping ranges of a 64 KiB file: the counts come from checkpoints,
  // and must equal direct measurement.
  PeBuilder image;
  image.optional_header = false;
  ByteVector filler(0x10000);
  for (std::size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  image.sections.push_back(section(".all", 0x1000, 0, filler));
  for (std::uint32_t i = 1; i < 1600; ++i) {
    // Section i starts 13·i bytes past 0x1000 and is 7·i bytes shorter. For example, i = 1 gives
    // offset 0x100D and length 0xDFF9. The 1600-entry table ends at 0xFA98, so .all's data starts
    // at 0xFC00, and these ranges start inside the section table itself.
    image.sections.push_back(section(".s", 0x1000, 0, {}, 0xE000 - 7 * i, 0x1000 + 13 * i));
  }
  const ByteVector bytes = image.build();
  const PeInspection pe = inspect_ok(bytes);
  ASSERT_EQ(pe.section_entropies.size(), 1600u);
  for (std::uint32_t i = 1; i < 1600; i += 97) {
    // With VirtualSize 0, the measured range is exactly SizeOfRawData bytes from PointerToRawData,
    // so a span of the built file gives the reference entropy.
    const auto raw = std::span(bytes).subspan(0x1000 + 13 * i, 0xE000 - 7 * i);
    EXPECT_EQ(pe.section_entropies[i], calculate_entropy(raw)) << i;
  }
}

TEST(PeImage, SharedLookupListsCountExactlyWithoutBlowingUp) {
  // 2000 descriptors over one lookup list of 2000 entries, then descriptors starting at every
  // later entry of it: counts are exact, the work stays linear, and the suspicious names stop at
  // a quarter of the file length.
  constexpr std::uint32_t entries = 2000;
  Blob blob;
  // One DLL with 2000 identical "VirtualAlloc" entries supplies the shared lookup list and IAT.
  const ImportLayout base = add_imports(blob, {{"k.dll", std::vector<ImportEntryDef>(entries, by_name("VirtualAlloc"))}}, false);
  const std::uint32_t descriptors = blob.reserve(20 * (2 * entries + 1));
  for (std::uint32_t d = 0; d < 2 * entries; ++d) {
    const std::uint32_t at = descriptors + 20 * d;
    // The first 2000 descriptors start at entry 0. Descriptor d after those starts at entry d −
    // 2000.
    const std::uint32_t first = d < entries ? 0 : d - entries;
    blob.set32(at, base.lookup_rvas[0] + 4 * first);
    blob.set32(at + 12, base.name_rvas[0]);
    // The IAT start moves in step with the lookup list start.
    blob.set32(at + 16, base.iat_rvas[0] + 4 * first);
  }
  PeBuilder image = image_with(blob);
  // Size 20 covers one descriptor, yet the expected count includes all 4000. So the descriptors
  // are read until the zeroed terminator at the end of the array.
  image.directories[DIR_IMPORT] = {descriptors, 20};
  const ByteVector bytes = image.build();
  const PeInspection pe = inspect_ok(bytes);
  // 2000 × 2000 for the first half, plus 2000 + 1999 + … + 1 = 2,001,000 for the second half,
  // gives 6,001,000 in total.
  const std::uint64_t expected = std::uint64_t{entries} * entries + std::uint64_t{entries} * (entries + 1) / 2;
  EXPECT_EQ(pe.import_count, expected);
  // Six million matching names exceed the cap, so exactly bytes.size() / 4 are kept.
  EXPECT_EQ(pe.suspicious_imports.size(), bytes.size() / 4);
}

// RVA mapping, observed through an import table that must be found at the right offset.
struct RvaCase {
  const char* name;
  std::function<void(PeBuilder&)> change;
  bool maps;
  bool found = true;  // when it maps: at the import table's own bytes, not a zeroed decoy
};

class PeRvaMapping : public ::testing::TestWithParam<RvaCase> {};

TEST_P(PeRvaMapping, ImportTableFoundOrNot) {
  // The blob starts at RVA 0x3000, so the import directory lands at RVA 0x4100. The section's raw
  // data starts at file offset 0x400, which puts the directory at 0x1500.
  Blob blob(0x3000);
  blob.reserve(0x1100);  // the directory starts 0x1100 into the section
  const ImportLayout imports = add_imports(blob, {{"k.dll", {by_name("OpenProcess")}}}, false);
  PeBuilder image;
  image.sections.push_back(section(".idata", 0x3000, static_cast<std::uint32_t>(blob.bytes.size()), blob.bytes));
  image.directories[DIR_IMPORT] = imports.directory;
  // Cases edit the image after the section and directory are set. Build-time defaults such as
  // PointerToRawData and SizeOfRawData are then derived from the edited fields.
  GetParam().change(image);
  const ByteVector bytes = image.build();
  if (GetParam().maps) {
    EXPECT_EQ(inspect_ok(bytes).suspicious_imports, GetParam().found ? Strings{"OpenProcess"} : Strings{});
  } else {
    EXPECT_EQ(inspect_error(bytes), "Malformed entity: import table RVA does not map to the file");
  }
}

// VirtualSize 0x2000 and 0x1200 zero bytes make the decoy cover RVA offset 0x1100 in both virtual
// and raw terms. A match there reads zeros, so no names are found.
SectionDef decoy(std::uint32_t va) { return section(".decoy", va, 0x2000, ByteVector(0x1200, 0)); }

INSTANTIATE_TEST_SUITE_P(
    Pe, PeRvaMapping,
    ::testing::ValuesIn(std::vector<RvaCase>{
        {"Plain", [](PeBuilder&) {}, true},
        {"FileAlignmentZero", [](PeBuilder& b) { b.FileAlignment = 0; }, false},
        {"FileAlignmentNotPowerOfTwo", [](PeBuilder& b) { b.FileAlignment = 0x300; }, false},
        // PointerToRawData is rounded down to 0x200 before it is used as the base.
        {"UnalignedPointerToRawData",
         [](PeBuilder& b) { b.sections[0].PointerToRawData = PeBuilder::FIRST_RAW_DATA + 0x1F0; }, true},
        // The length is the smallest of three; a VirtualSize of 0 takes no part.
        {"VirtualSizeCapsTheRange", [](PeBuilder& b) { b.sections[0].VirtualSize = 1; }, false},
        {"VirtualSizeRoundedUpTo0x1000", [](PeBuilder& b) { b.sections[0].VirtualSize = 0x1001; }, true},
        {"VirtualSizeZeroIgnored", [](PeBuilder& b) { b.sections[0].VirtualSize = 0; }, true},
        {"SizeOfRawDataZero", [](PeBuilder& b) { b.sections[0].SizeOfRawData = 0; }, false},
        {"RawEndBeforeDirectory", [](PeBuilder& b) { b.sections[0].SizeOfRawData = 0x1000; }, false},
        {"RawEndRoundedUpByFileAlignment", [](PeBuilder& b) { b.sections[0].SizeOfRawData = 0x1001; }, true},
        {"RawEndWithFileAlignmentOne",
         [](PeBuilder& b) {
           // 0x1001 would round up to 0x1200 under FileAlignment 0x200.
           b.sections[0].SizeOfRawData = 0x1001;
           // With FileAlignment 1 the raw end stays at 0x1001, which is before the directory at
           // 0x1100.
           b.FileAlignment = 1;
         }, false},
        // The first section in table order that holds the RVA decides.
        {"EarlierOverlappingSectionWins",
         [](PeBuilder& b) { b.sections.insert(b.sections.begin(), decoy(0x3000)); }, true, false},
        {"LaterOverlappingSectionLoses", [](PeBuilder& b) { b.sections.push_back(decoy(0x3000)); }, true},
        {"NoSections", [](PeBuilder& b) { b.sections.clear(); }, false},
        // 64-bit arithmetic: VirtualAddress + length does not wrap to a small range.
        {"NoWrapAtTopOfAddressSpace",
         [](PeBuilder& b) { b.sections.insert(b.sections.begin(), decoy(0xFFFFF000)); }, true},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// Rejections, each with its exact text.
struct FaultCase {
  const char* name;
  std::function<ByteVector()> make;
  std::string message;
};

class PeFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(PeFault, Message) { EXPECT_EQ(inspect_error(GetParam().make()), GetParam().message); }

// Takes the image by value and returns the edited copy, so basic() can be reused unchanged.
ByteVector patched(ByteVector bytes, std::size_t at, std::uint64_t value, std::size_t width) {
  put_le(bytes, at, value, width);
  return bytes;
}

// A one-import image; `change` edits the blob after layout.
ByteVector imports_image(std::function<void(Blob&, const ImportLayout&)> change,
                         std::vector<ImportEntryDef> entries = {by_name("WinExec")}) {
  // One DLL named "k.dll", laid out by add_imports in a blob at RVA 0x1000. `change` runs before
  // image_with copies the blob, so its edits reach the file.
  Blob blob;
  const ImportLayout imports = add_imports(blob, {{"k.dll", std::move(entries)}}, false);
  change(blob, imports);
  PeBuilder image = image_with(blob);
  image.directories[DIR_IMPORT] = imports.directory;
  return image.build();
}

// A one-section image with `debug` entries written at the start of the section.
ByteVector debug_image(std::uint32_t type, std::uint32_t SizeOfData, std::uint32_t PointerToRawData,
                       const std::string& record = "RSDS") {
  Blob blob;
  // One 28-byte debug directory entry sits at RVA 0x1000. Type is at 12, SizeOfData at 16 and
  // PointerToRawData at 24.
  const std::uint32_t dir = blob.reserve(28);
  blob.set32(dir + 12, type);
  blob.set32(dir + 16, SizeOfData);
  blob.set32(dir + 24, PointerToRawData);
  // The record is the signature followed by 40 'x' bytes, 4-aligned right after the entry.
  const std::uint32_t rec = blob.text(record + std::string(40, 'x'), 4);
  // A PointerToRawData of 0 means "point at the record". The record's RVA 0x101C maps to file
  // offset 0x41C. The file is 0x600 bytes long, which leaves 484 bytes, the figure in
  // CodeViewLongerThanFile.
  if (PointerToRawData == 0) blob.set32(dir + 24, rec - 0x1000 + PeBuilder::FIRST_RAW_DATA);
  PeBuilder image = image_with(blob);
  // The directory covers exactly one 28-byte entry.
  image.directories[DIR_DEBUG] = {dir, 28};
  return image.build();
}

ByteVector certificate_image(std::vector<ByteVector> entries, std::size_t cut = 0) {
  // An empty blob gives one section with no raw data, so the certificate table follows the headers
  // at 0x400.
  PeBuilder image = image_with(Blob());
  ByteVector table;
  for (const ByteVector& e : entries) table.insert(table.end(), e.begin(), e.end());
  image.certificates = table;
  ByteVector bytes = image.build();
  // Cutting trims the end of the table. For example, a 16-byte entry cut by 4 leaves 12 bytes.
  bytes.resize(bytes.size() - cut);
  return bytes;
}

ByteVector long_name_image(const std::string& name, const std::string& string_table) {
  PeBuilder image;
  image.sections.push_back(section(name, 0x1000, 0x10, {1, 2, 3}));
  // The string table follows the symbol table, which has zero symbols. It therefore starts at
  // 0x600: a zero 4-byte size field, then the given strings.
  image.PointerToSymbolTable = 0x600;
  image.NumberOfSymbols = 0;
  ByteVector table(4, 0);
  table.insert(table.end(), string_table.begin(), string_table.end());
  image.tail = table;  // lands at 0x600: headers to 0x400, one raw block
  return image.build();
}

// A default PE32 header with no sections, 0x400 bytes in all.
ByteVector basic() { return PeBuilder().build(); }

INSTANTIATE_TEST_SUITE_P(
    Pe, PeFault,
    ::testing::ValuesIn(std::vector<FaultCase>{
        {"ShorterThan128", [] { ByteVector b = basic(); b.resize(127); return b; }, "type is too big (128) for 127"},
        {"ELfanewPastEnd", [] { return patched(basic(), 0x3C, 0x10000, 4); }, "bad offset 65536"},
        {"ELfanewNearEnd", [] { return patched(basic(), 0x3C, 0x3F0, 4); }, "type is too big (24) for 16"},
        {"NoSignature", [] { return patched(basic(), 0x80, 0x4551, 4); }, "Malformed entity: no PE signature at e_lfanew"},
        {"Magic20c", [] { PeBuilder b; b.Magic = 0x20c; return b.build(); }, "Invalid magic number: 0x20c"},
        {"Magic0", [] { PeBuilder b; b.Magic = 0; return b.build(); }, "Invalid magic number: 0x0"},
        {"SeventeenDirectories", [] { PeBuilder b; b.NumberOfRvaAndSizes = 17; return b.build(); },
         "Malformed entity: NumberOfRvaAndSizes 17 exceeds 16 data directories"},
        {"OptionalHeaderCut", [] { PeBuilder b; b.pe32_plus = true; ByteVector v = b.build(); v.resize(0x98 + 100); return v; },
         "type is too big (112) for 100"},
        {"TooManySections", [] { PeBuilder b; b.NumberOfSections = 26; return b.build(); },
         "Buffer is too short for 26 sections"},
        {"SectionTableCut", [] { PeBuilder b; b.NumberOfSections = 25; b.tail = ByteVector(0x80); return b.build(); },
         "type is too big (1000) for 776"},
        {"LongNameNotUtf8", [] { return long_name_image("/4", std::string("ab\xc3(", 4)); }, "bad input invalid utf8 (2)"},
        {"LongNameBase64PastEnd", [] { return long_name_image("//AAAAQA", "x"); }, "bad offset 2560"},
        {"ImportRvaUnmapped",
         [] {
           // The section has no raw data, so RVA 0x9000 lies in no section.
           PeBuilder b = image_with(Blob());
           b.directories[DIR_IMPORT] = {0x9000, 40};
           return b.build();
         },
         "Malformed entity: import table RVA does not map to the file"},
        {"DllNameUnmapped", [] { return imports_image([](Blob& b, const ImportLayout& l) { b.set32(l.descriptor_rvas[0] + 12, 0x9000); }); },
         "Malformed entity: import DLL name RVA does not map to the file"},
        {"IatUnmapped", [] { return imports_image([](Blob& b, const ImportLayout& l) { b.set32(l.descriptor_rvas[0] + 16, 0x9000); }); },
         "Malformed entity: import address table RVA does not map to the file"},
        {"DllNameNotUtf8", [] { return imports_image([](Blob& b, const ImportLayout& l) { b.set16(l.name_rvas[0] + 1, 0xBFE0); }); },
         "bad input invalid utf8 (1)"},
        {"ImportNameNotUtf8",
         [] {
           return imports_image([](Blob& b, const ImportLayout&) {
             // The name record is found by searching the blob's bytes for its text.
             const std::size_t at = std::string(b.bytes.begin(), b.bytes.end()).find("WinExec");
             b.bytes[at + 3] = 0xED;  // followed by 'x': not a continuation byte
           });
         },
         "bad input invalid utf8 (3)"},
        {"HintNameInLastByte",
         [] {
           Blob blob;
           // A raw entry of 0 is written first and then overwritten in the built file below.
           const ImportLayout l = add_imports(blob, {{"k.dll", {raw_entry(0)}}}, false);
           PeBuilder b = image_with(blob);
           b.directories[DIR_IMPORT] = l.directory;
           ByteVector bytes = b.build();
           // The section's mapped range covers file bytes up to 0x600; the file ends at 0x5FF.
           bytes.resize(0x5FF);
           // The lookup entry becomes hint/name RVA 0x11FE, which is file offset 0x5FE. That is
           // the last byte left, one byte short of the 2-byte hint.
           put32(bytes, 0x400 + (l.lookup_rvas[0] - 0x1000), 0x1000 + 0x1FE);
           return bytes;
         },
         "type is too big (2) for 1"},
        {"LookupListUnterminated",
         [] {
           Blob blob;
           const ImportLayout l = add_imports(blob, {{"k.dll", {by_ordinal(1)}}}, false);
           // Moves the lookup list to RVA 0x11FC, which is file offset 0x5FC.
           blob.set32(l.descriptor_rvas[0], 0x1000 + 0x1FC);  // last 4 bytes of the mapped range
           PeBuilder b = image_with(blob);
           b.directories[DIR_IMPORT] = l.directory;
           ByteVector bytes = b.build();
           // An ordinal entry with its flag bit fills those last 4 bytes. No room remains for a
           // terminator before 0x600.
           put32(bytes, 0x400 + 0x1FC, 0x80000001);
           return bytes;
         },
         "type is too big (4) for 0"},
        {"IatUnterminated",
         [] {
           Blob blob;
           const ImportLayout l = add_imports(blob, {{"k.dll", {by_ordinal(1)}}}, false);
           // The IAT moves to RVA 0x11FE, where only 2 bytes of the mapped range remain.
           blob.set32(l.descriptor_rvas[0] + 16, 0x1000 + 0x1FE);
           PeBuilder b = image_with(blob);
           b.directories[DIR_IMPORT] = l.directory;
           ByteVector bytes = b.build();
           // A nonzero value in those 2 bytes keeps them from reading as a zero terminator.
           put16(bytes, 0x400 + 0x1FE, 7);
           return bytes;
         },
         "type is too big (4) for 2"},
        {"DescriptorsRunOffTheEnd",
         [] {
           PeBuilder b = image_with(Blob());
           // Bytes of 1 make the descriptor at 0x11F0 nonzero, and only 16 of its 20 bytes fit
           // before 0x200.
           b.sections[0].data = ByteVector(0x200, 1);
           b.sections[0].VirtualSize = 0x200;
           b.directories[DIR_IMPORT] = {0x1000 + 0x1F0, 20};
           return b.build();
         },
         "type is too big (20) for 16"},
        {"DebugRvaUnmapped",
         [] {
           PeBuilder b = image_with(Blob());
           b.directories[DIR_DEBUG] = {0x9000, 28};
           return b.build();
         },
         "Malformed entity: debug directory RVA does not map to the file"},
        {"DebugEntryCut",
         [] {
           PeBuilder b = image_with(Blob());
           b.sections[0].data = ByteVector(0x200, 0);
           // The entry starts 16 bytes before the end of the 0x200-byte mapped range.
           b.directories[DIR_DEBUG] = {0x1000 + 0x1F0, 28};
           return b.build();
         },
         "type is too big (28) for 16"},
        {"CodeViewPastEnd", [] { return debug_image(2, 24, 0x7000); }, "bad offset 28672"},
        {"CodeViewLongerThanFile", [] { return debug_image(2, 0x1000, 0); }, "type is too big (4096) for 484"},
        {"RsdsTooShort", [] { return debug_image(2, 20, 0); },
         "Malformed entity: CodeView record of 20 bytes is shorter than its fixed part"},
        {"CodeViewEmpty", [] { return debug_image(2, 0, 0); },
         "Malformed entity: CodeView record smaller than its signature"},
        {"Nb10TooShort", [] { return debug_image(2, 12, 0, "NB10"); },
         "Malformed entity: CodeView record of 12 bytes is shorter than its fixed part"},
        {"ExceptionSizeNotMultipleOf12",
         [] {
           // The PE32+ image has machine 0x8664, so the exception directory is checked. The i386
           // case at 836 is not checked.
           PeBuilder b = image_with(Blob(), true);
           b.directories[DIR_EXCEPTION] = {0x1000, 13};
           return b.build();
         },
         "Malformed entity: exception table size 13 is not a multiple of 12"},
        {"ExceptionRvaUnmapped",
         [] {
           PeBuilder b = image_with(Blob(), true);
           b.directories[DIR_EXCEPTION] = {0x9000, 12};
           return b.build();
         },
         "Malformed entity: exception table RVA does not map to the file"},
        {"ExceptionEntriesCut",
         [] {
           PeBuilder b = image_with(Blob(), true);
           b.sections[0].data = ByteVector(0x200, 0);
           // 0x11F8 leaves 8 of the 12 bytes that one entry needs.
           b.directories[DIR_EXCEPTION] = {0x1000 + 0x1F8, 12};
           return b.build();
         },
         "type is too big (12) for 8"},
        {"CertificateRangePastEnd", [] { return certificate_image({certificate_entry(16)}, 4); },
         "type is too big (16) for 12"},
        {"CertificateDataPastEnd",
         [] {
           PeBuilder b = image_with(Blob());
           // A single 8-byte entry with dwLength 8 ends exactly at the end of the file.
           b.certificates = certificate_entry(8);
           ByteVector bytes = b.build();
           // The last 8 bytes are that entry's header. A dwLength of 64 claims 56 data bytes, none
           // of which exist.
           put32(bytes, bytes.size() - 8, 64);
           return bytes;
         },
         "type is too big (56) for 0"},
        {"CertificateRevision", [] { return certificate_image({certificate_entry(16), certificate_entry(16, 0x0300)}); },
         "Malformed entity: attribute certificate revision 768"},
        {"CertificateTypeZero", [] { return certificate_image({certificate_entry(9, 0x0100, 0)}); },
         "Malformed entity: attribute certificate type 0"},
        {"CertificateTypeFive", [] { return certificate_image({certificate_entry(8, 0x0200, 5)}); },
         "Malformed entity: attribute certificate type 5"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PeFaults, NotFaults) {
  // Exception table of an i386 image is not looked at; the same table fails an x64 image.
  PeBuilder i386 = image_with(Blob());
  // The same size of 13 that fails ExceptionSizeNotMultipleOf12 raises no error with the i386
  // machine.
  i386.directories[DIR_EXCEPTION] = {0x9000, 13};
  EXPECT_EQ(inspect_error(i386.build()), "(no error)");
  // Certificate entries: lengths below 8, entries realigned to 8, and one ending at the file's end.
  EXPECT_EQ(inspect_error(certificate_image({certificate_entry(0), certificate_entry(13, 0x0100, 1),
                                             certificate_entry(8, 0x0200, 4), certificate_entry(16)})),
            "(no error)");
  // A debug directory without CodeView entries reads no record.
  EXPECT_EQ(inspect_error(debug_image(13, 0x100000, 0x7FFFFFFF)), "(no error)");
  // Short names and a "/" that is not followed by digits name no string-table entry.
  EXPECT_EQ(inspect_error(long_name_image("/x1", "")), "(no error)");
  EXPECT_EQ(inspect_error(long_name_image("/", "")), "(no error)");
  // "\xc3\xa9" is a valid two-byte UTF-8 sequence, unlike the "\xc3(" pair in LongNameNotUtf8.
  EXPECT_EQ(inspect_error(long_name_image("/4", "ab\xc3\xa9")), "(no error)");
  EXPECT_EQ(inspect_error(long_name_image("//AAAAAE", "ab")), "(no error)");
}

TEST(PeFaults, TruncationsNeverEscapeTheBuffer) {
  // Every prefix of a full image ends in a result or one of the parser's texts.
  Blob blob;
  // This PE32+ image combines imports, exports and a certificate, so every prefix cuts through
  // some structure.
  const ImportLayout imports = add_imports(blob, {{"k.dll", {by_name("VirtualAlloc"), by_ordinal(3)}}}, true);
  const ExportLayout exports = add_exports(blob, {{"a"}, {"K.f"}, 2, 1});
  PeBuilder image = image_with(blob, true);
  image.directories[DIR_IMPORT] = imports.directory;
  image.directories[DIR_EXPORT] = exports.directory;
  // The 40-byte certificate entry is the last part of the file, so the longest prefixes cut into
  // it.
  image.certificates = certificate_entry(40);
  const ByteVector full = image.build();
  ASSERT_EQ(inspect_error(full), "(no error)");
  // Every length from 0 to one byte short of the full file is tried. Each prefix is a fresh copy.
  for (std::size_t n = 0; n < full.size(); ++n) {
    const ByteVector cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    const std::string message = inspect_error(cut);
    // A cut file may still parse, or fail with one of the parser's three message families. Any
    // other text fails the expectation.
    const bool known = message == "(no error)" || message.starts_with("type is too big (") ||
                       message.starts_with("bad offset ") || message.starts_with("Malformed entity: ");
    EXPECT_TRUE(known) << n << ": " << message;
  }
}

}  // namespace
}  // namespace vandrel
