// A small PE image writer for tests: zero-initialised headers plus the fields a case sets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vandrel::testing_support {

using ByteVector = std::vector<std::uint8_t>;

// Writes the low `width` bytes of `value`, least significant first. If the range ends past the
// vector's size, the vector first grows with zeros. For example, put32 at 0x3C with 0x80 stores 80
// 00 00 00 at 0x3C..0x3F.
inline void put_le(ByteVector& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
  if (bytes.size() < at + width) bytes.resize(at + width);
  for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline void put16(ByteVector& b, std::size_t at, std::uint64_t v) { put_le(b, at, v, 2); }
inline void put32(ByteVector& b, std::size_t at, std::uint64_t v) { put_le(b, at, v, 4); }
inline void put64(ByteVector& b, std::size_t at, std::uint64_t v) { put_le(b, at, v, 8); }

// The contents of one section, addressed by RVA while they are written.
class Blob {
 public:
  // The default RVA 0x1000 matches SectionDef's default VirtualAddress, so a blob placed by
  // image_with needs no RVA adjustment.
  explicit Blob(std::uint32_t rva = 0x1000) : rva_(rva) {}

  std::uint32_t rva() const { return rva_; }
  // One past the last byte written so far. reserve hands out this value after alignment padding,
  // so consecutive reservations never overlap.
  std::uint32_t end_rva() const { return rva_ + static_cast<std::uint32_t>(bytes.size()); }

  // Appends zero bytes, aligned to `align`, and returns the RVA of the first.
  std::uint32_t reserve(std::size_t size, std::size_t align = 4) {
    // Pads the current end up to a multiple of `align` before the new bytes go in. For example, 5
    // bytes with align 4 become 8, and the next reservation starts at RVA 0x1008. `align` must not
    // be zero.
    bytes.resize((bytes.size() + align - 1) / align * align);
    const std::uint32_t at = end_rva();
    bytes.resize(bytes.size() + size);
    return at;
  }
  // Writes `s` plus one terminating NUL. The extra reserved byte is already zero, so only the
  // characters are copied. Returns the RVA of the first character.
  std::uint32_t text(const std::string& s, std::size_t align = 2) {
    const std::uint32_t at = reserve(s.size() + 1, align);
    // `at - rva_` turns the returned RVA back into an index into `bytes`.
    for (std::size_t i = 0; i < s.size(); ++i) bytes[at - rva_ + i] = static_cast<std::uint8_t>(s[i]);
    return at;
  }
  // The setters take an RVA, not an offset into `bytes`. A write past the current end grows the
  // blob through put_le.
  void set16(std::uint32_t rva, std::uint64_t v) { put16(bytes, rva - rva_, v); }
  void set32(std::uint32_t rva, std::uint64_t v) { put32(bytes, rva - rva_, v); }
  void set64(std::uint32_t rva, std::uint64_t v) { put64(bytes, rva - rva_, v); }

  // This is a public buffer. image_with copies it into the section, so edits made to the blob
  // after that copy must be copied into SectionDef::data again.
  ByteVector bytes;

 private:
  std::uint32_t rva_;
};

struct SectionDef {
  std::string name = ".data";  // the 8-byte Name field, NUL-padded
  std::uint32_t VirtualAddress = 0x1000;
  std::uint32_t VirtualSize = 0;
  ByteVector data;  // raw data, padded to 0x200 in the file
  std::optional<std::uint32_t> SizeOfRawData;     // default: data.size()
  std::optional<std::uint32_t> PointerToRawData;  // default: where the builder puts `data`
};

// Builds a SectionDef in field order. Leaving the two optionals empty lets PeBuilder::build derive
// SizeOfRawData and PointerToRawData.
inline SectionDef section(std::string name, std::uint32_t VirtualAddress, std::uint32_t VirtualSize,
                             ByteVector data = {}, std::optional<std::uint32_t> SizeOfRawData = {},
                             std::optional<std::uint32_t> PointerToRawData = {}) {
  return {std::move(name), VirtualAddress, VirtualSize, std::move(data), SizeOfRawData, PointerToRawData};
}

struct DataDirectoryEntry {
  std::uint32_t VirtualAddress = 0;
  std::uint32_t Size = 0;
};

// These are indices into PeBuilder::directories, in the order of the optional header's data
// directory array.
constexpr std::size_t DIR_EXPORT = 0, DIR_IMPORT = 1, DIR_EXCEPTION = 3, DIR_CERTIFICATE = 4,
                      DIR_DEBUG = 6;

// Headers at 0x80, raw data from 0x400 on in 0x200 steps, the certificate table last.
struct PeBuilder {
  // The offset of the PE signature. build stores it at 0x3C, where a reader looks for e_lfanew.
  static constexpr std::uint32_t E_LFANEW = 0x80;
  // build starts from this many zero bytes, so the headers are zero-padded to 0x400. raw_offset
  // never returns less than this.
  static constexpr std::uint32_t FIRST_RAW_DATA = 0x400;

  bool pe32_plus = false;
  bool optional_header = true;
  std::uint16_t Machine = 0x14C;
  // When unset, build writes 0x10B or 0x20B to match pe32_plus. Setting it lets a case write a
  // mismatching or invalid magic.
  std::optional<std::uint16_t> Magic;
  // When set, this count is written instead of sections.size(). A case can then claim more
  // sections than the table holds.
  std::optional<std::uint16_t> NumberOfSections;
  std::uint32_t FileAlignment = 0x200;
  // This value is written verbatim. All 16 directory slots are written regardless of it.
  std::uint32_t NumberOfRvaAndSizes = 16;
  std::uint32_t PointerToSymbolTable = 0;
  std::uint32_t NumberOfSymbols = 0;
  std::array<DataDirectoryEntry, 16> directories{};
  std::vector<SectionDef> sections;
  // Appended at an 8-byte boundary; directory 4 points at it unless set already.
  std::optional<ByteVector> certificates;
  ByteVector tail;  // appended at the very end

  // 224 is the 96-byte fixed PE32 part plus 16 directories of 8 bytes; 240 is the 112-byte PE32+
  // part plus the same 128. With no optional header the size is 0, and the section table follows
  // the COFF header directly.
  std::uint16_t optional_header_size() const {
    if (!optional_header) return 0;
    return pe32_plus ? 240 : 224;
  }

  // Where the builder puts section i's raw data when no PointerToRawData is given.
  std::uint32_t raw_offset(std::size_t index) const {
    // The end of the section table rounded up to 0x200, but never below 0x400. With one PE32
    // section: 0x80 + 24 + 224 + 40 = 416, which rounds to 0x200, so 0x400 is used. Twenty-five
    // PE32 sections end at 1376, which gives 0x600.
    std::uint32_t at = std::max<std::uint32_t>(
        FIRST_RAW_DATA, (E_LFANEW + 24 + optional_header_size() +
                         40 * static_cast<std::uint32_t>(sections.size()) + 0x1FF) & ~0x1FFu);
    for (std::size_t i = 0; i < index; ++i) {
      // Each earlier section takes its data size rounded up to 0x200. SizeOfRawData and
      // PointerToRawData overrides are ignored here. A section with empty data takes no room, so
      // the next section shares its offset.
      at += (static_cast<std::uint32_t>(sections[i].data.size()) + 0x1FF) & ~0x1FFu;
    }
    return at;
  }

  // Returns the whole file. Fields not set below (timestamps, characteristics, entry point and the
  // like) stay zero.
  ByteVector build() const {
    ByteVector out(FIRST_RAW_DATA, 0);
    out[0] = 'M';
    out[1] = 'Z';
    put32(out, 0x3C, E_LFANEW);
    // The PE signature sits at e_lfanew, and the 20-byte COFF header follows it.
    put32(out, E_LFANEW, 0x00004550);
    const std::size_t coff = E_LFANEW + 4;
    // COFF header offsets: 0 Machine, 2 NumberOfSections, 8 PointerToSymbolTable, 12
    // NumberOfSymbols, 16 SizeOfOptionalHeader.
    put16(out, coff, Machine);
    put16(out, coff + 2, NumberOfSections.value_or(static_cast<std::uint16_t>(sections.size())));
    put32(out, coff + 8, PointerToSymbolTable);
    put32(out, coff + 12, NumberOfSymbols);
    // SizeOfOptionalHeader is 0 when optional_header is false, and the section table position at
    // 137 follows the same value.
    put16(out, coff + 16, optional_header_size());
    const std::size_t opt = coff + 20;
    if (optional_header) {
      put16(out, opt, Magic.value_or(pe32_plus ? 0x20B : 0x10B));
      put32(out, opt + 32, 0x1000);  // SectionAlignment
      put32(out, opt + 36, FileAlignment);
      // NumberOfRvaAndSizes is the last dword of the fixed part, and the 16 directory pairs follow
      // it. Both offsets depend on the header width.
      const std::size_t fixed = pe32_plus ? 112 : 96;
      put32(out, opt + fixed - 4, NumberOfRvaAndSizes);
      for (std::size_t i = 0; i < 16; ++i) {
        put32(out, opt + fixed + 8 * i, directories[i].VirtualAddress);
        put32(out, opt + fixed + 8 * i + 4, directories[i].Size);
      }
    }
    const std::size_t table = opt + optional_header_size();
    for (std::size_t i = 0; i < sections.size(); ++i) {
      const SectionDef& s = sections[i];
      const std::size_t h = table + 40 * i;
      // With many sections the table can run past the initial 0x400 bytes. For example, 26 PE32
      // sections end at 1416.
      if (out.size() < h + 40) out.resize(h + 40);
      // Names longer than 8 bytes are cut. Shorter ones stay NUL-padded because the buffer is
      // zero-initialised.
      for (std::size_t k = 0; k < s.name.size() && k < 8; ++k) out[h + k] = static_cast<std::uint8_t>(s.name[k]);
      put32(out, h + 8, s.VirtualSize);
      put32(out, h + 12, s.VirtualAddress);
      put32(out, h + 16, s.SizeOfRawData.value_or(static_cast<std::uint32_t>(s.data.size())));
      // The header may carry an overridden PointerToRawData. The data itself is still placed at
      // raw_offset(i) by the loop below, so the header and the actual placement can differ on
      // purpose.
      put32(out, h + 20, s.PointerToRawData.value_or(raw_offset(i)));
    }
    for (std::size_t i = 0; i < sections.size(); ++i) {
      const std::size_t at = raw_offset(i);
      // Padding to 0x200 keeps the next section's data at the offset raw_offset computes for it.
      const std::size_t padded = (sections[i].data.size() + 0x1FF) & ~std::size_t{0x1FF};
      if (out.size() < at + padded) out.resize(at + padded);
      std::copy(sections[i].data.begin(), sections[i].data.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    }
    if (certificates) {
      // Starts the certificate table on an 8-byte boundary.
      out.resize((out.size() + 7) & ~std::size_t{7});
      // Directory 4 is filled only if the case left it zero. Its VirtualAddress receives a file
      // offset (the current file length), not an RVA.
      if (optional_header && directories[DIR_CERTIFICATE].VirtualAddress == 0 &&
          directories[DIR_CERTIFICATE].Size == 0) {
        put32(out, opt + (pe32_plus ? 112 : 96) + 8 * DIR_CERTIFICATE, out.size());
        put32(out, opt + (pe32_plus ? 112 : 96) + 8 * DIR_CERTIFICATE + 4, certificates->size());
      }
      out.insert(out.end(), certificates->begin(), certificates->end());
    }
    // The tail goes after everything else, including certificates. long_name_image relies on this
    // to place a string table right after one raw block.
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  }
};

// One lookup entry: by name, by ordinal, or a raw value (e.g. a hint/name RVA in no section).
struct ImportEntryDef {
  // `kind` has no default initializer; the three helper functions below always set it.
  enum class Kind { name, ordinal, raw } kind;
  std::string name;
  // For raw entries this is written as is. For ordinal entries the top bit of the entry width is
  // added to it. For name entries it is replaced by the hint/name RVA.
  std::uint64_t value = 0;
};
inline ImportEntryDef by_name(std::string name) { return {ImportEntryDef::Kind::name, std::move(name)}; }
inline ImportEntryDef by_ordinal(std::uint16_t ordinal) { return {ImportEntryDef::Kind::ordinal, "", ordinal}; }
inline ImportEntryDef raw_entry(std::uint64_t value) { return {ImportEntryDef::Kind::raw, "", value}; }

struct ImportDllDef {
  std::string dll;
  std::vector<ImportEntryDef> entries;
  bool lookup_table = true;  // false: the import lookup table RVA is 0, the IAT stands in
};

struct ImportLayout {
  DataDirectoryEntry directory;
  // These hold one RVA per DLL, in the order of `dlls`. Tests use them to patch descriptors and
  // tables after layout.
  std::vector<std::uint32_t> descriptor_rvas, name_rvas, lookup_rvas, iat_rvas;
};

// Descriptors first, then per DLL its lookup table, IAT, hint/name records and name.
inline ImportLayout add_imports(Blob& blob, const std::vector<ImportDllDef>& dlls, bool pe32_plus) {
  // Lookup and IAT entries are 8 bytes in PE32+ and 4 bytes in PE32.
  const std::size_t width = pe32_plus ? 8 : 4;
  ImportLayout layout;
  // The descriptor array has 20 bytes per DLL plus a zeroed terminating descriptor. The directory
  // Size includes that terminator.
  layout.directory.VirtualAddress = blob.reserve(20 * (dlls.size() + 1));
  layout.directory.Size = static_cast<std::uint32_t>(20 * (dlls.size() + 1));
  for (std::size_t d = 0; d < dlls.size(); ++d) {
    const ImportDllDef& dll = dlls[d];
    // The lookup table and the IAT each get one extra zero entry as their terminator. Both are
    // 8-aligned.
    const std::uint32_t lookup = blob.reserve(width * (dll.entries.size() + 1), 8);
    const std::uint32_t iat = blob.reserve(width * (dll.entries.size() + 1), 8);
    for (std::size_t i = 0; i < dll.entries.size(); ++i) {
      const ImportEntryDef& e = dll.entries[i];
      std::uint64_t value = e.value;
      // The ordinal flag is bit 63 for PE32+ and bit 31 for PE32. Raw values are never altered, so
      // a raw value with bit 31 set is an ordinal only in PE32.
      if (e.kind == ImportEntryDef::Kind::ordinal) value |= std::uint64_t{1} << (8 * width - 1);
      if (e.kind == ImportEntryDef::Kind::name) {
        // Each hint/name record is a zero 2-byte hint at a 2-aligned RVA, followed directly by the
        // NUL-terminated name. The entry's value is the hint's RVA.
        value = blob.reserve(2, 2);
        blob.text(e.name, 1);
      }
      // The same value goes into the lookup table and the IAT, entry i of each.
      for (std::uint32_t table : {lookup, iat}) {
        if (width == 8) blob.set64(table + static_cast<std::uint32_t>(width * i), value);
        else blob.set32(table + static_cast<std::uint32_t>(width * i), value);
      }
    }
    // The DLL name follows its entries' hint/name records, 2-aligned.
    const std::uint32_t name = blob.text(dll.dll);
    const std::uint32_t descriptor = layout.directory.VirtualAddress + static_cast<std::uint32_t>(20 * d);
    // Descriptor offsets: 0 is the lookup table RVA (0 when lookup_table is false), 12 is the name
    // RVA, 16 is the IAT RVA. Offsets 4 and 8 stay zero.
    blob.set32(descriptor, dll.lookup_table ? lookup : 0);
    blob.set32(descriptor + 12, name);
    blob.set32(descriptor + 16, iat);
    layout.descriptor_rvas.push_back(descriptor);
    layout.name_rvas.push_back(name);
    layout.lookup_rvas.push_back(lookup);
    layout.iat_rvas.push_back(iat);
  }
  return layout;
}

struct ExportDef {
  std::vector<std::string> names;       // named exports with code addresses outside the table
  std::vector<std::string> forwarders;  // named exports whose address is this text
  std::uint32_t ordinal_only = 0;       // further address entries without a name
  std::uint32_t OrdinalBase = 1;
};

struct ExportLayout {
  DataDirectoryEntry directory;
  std::uint32_t address_table = 0, name_pointers = 0, ordinals = 0;
  std::vector<std::uint32_t> forwarder_rvas;
};

// Name pointer i uses ordinal-table entry i, which selects address-table entry i.
inline ExportLayout add_exports(Blob& blob, const ExportDef& wanted) {
  ExportLayout layout;
  // Names come first, then forwarders, and both have name pointers. The ordinal_only entries are
  // appended to the address table only.
  const std::uint32_t named = static_cast<std::uint32_t>(wanted.names.size() + wanted.forwarders.size());
  const std::uint32_t addresses = named + wanted.ordinal_only;
  // Layout is a 40-byte export directory, then the address table, name pointer table and ordinal
  // table, then the strings.
  const std::uint32_t dir = blob.reserve(40);
  layout.address_table = blob.reserve(4 * addresses);
  layout.name_pointers = blob.reserve(4 * named);
  layout.ordinals = blob.reserve(2 * named);
  // Directory offsets: 16 Base, 20 address entries, 24 name pointers, 28/32/36 the three table
  // RVAs. The DLL name RVA at 12 stays zero.
  blob.set32(dir + 16, wanted.OrdinalBase);
  blob.set32(dir + 20, addresses);
  blob.set32(dir + 24, named);
  blob.set32(dir + 28, layout.address_table);
  blob.set32(dir + 32, layout.name_pointers);
  blob.set32(dir + 36, layout.ordinals);
  std::uint32_t i = 0;
  for (const std::string& name : wanted.names) {
    blob.set32(layout.name_pointers + 4 * i, blob.text(name));
    blob.set16(layout.ordinals + 2 * i, i);
    // These placeholder code addresses, 0x7000 upward, lie outside the directory range that 269
    // computes for any blob ending below 0x7000. Lying outside that range is what separates them
    // from forwarders.
    blob.set32(layout.address_table + 4 * i, 0x7000 + i);
    ++i;
  }
  for (const std::string& target : wanted.forwarders) {
    // Forwarders get generated names from the running index. For example, the first forwarder
    // after ten names is called "fwd10".
    blob.set32(layout.name_pointers + 4 * i, blob.text("fwd" + std::to_string(i)));
    blob.set16(layout.ordinals + 2 * i, i);
    // The forwarder text's own RVA becomes the address entry. Because the directory Size is
    // computed afterwards, the text lies inside the export directory range.
    const std::uint32_t text = blob.text(target, 1);
    layout.forwarder_rvas.push_back(text);
    blob.set32(layout.address_table + 4 * i, text);
    ++i;
  }
  // Ordinal-only entries follow the named ones, with placeholder addresses from 0x7800 up.
  for (std::uint32_t k = 0; k < wanted.ordinal_only; ++k) blob.set32(layout.address_table + 4 * (i + k), 0x7800 + k);
  // The size runs from the directory to the blob's current end, so every name and forwarder text
  // falls within it.
  layout.directory = {dir, blob.end_rva() - dir};
  return layout;
}

// One attribute certificate entry: header and dwLength - 8 data bytes, padded to 8.
inline ByteVector certificate_entry(std::uint32_t dwLength, std::uint16_t wRevision = 0x0200,
                                    std::uint16_t wCertificateType = 2) {
  // The 8-byte header holds dwLength at 0, wRevision at 4 and wCertificateType at 6. dwLength
  // counts the header too.
  ByteVector entry(8, 0);
  put32(entry, 0, dwLength);
  put16(entry, 4, wRevision);
  put16(entry, 6, wCertificateType);
  // Fills with 0xA5 up to dwLength rounded to 8, but never below the 8-byte header. dwLength 13
  // gives 16 bytes; dwLength 0 gives just the header.
  entry.resize(std::max<std::size_t>(8, (dwLength + 7) & ~std::size_t{7}), 0xA5);
  return entry;
}

// A standard image: one section at VA 0x1000, file offset 0x400, holding `blob`.
inline PeBuilder image_with(const Blob& blob, bool pe32_plus = false) {
  PeBuilder b;
  b.pe32_plus = pe32_plus;
  // Machine is 0x8664 (AMD64) for PE32+ and 0x14C (i386) otherwise, so the machine matches the
  // header width.
  b.Machine = pe32_plus ? 0x8664 : 0x14C;
  SectionDef s;
  s.VirtualAddress = blob.rva();
  // VirtualSize equals the blob length, and SizeOfRawData defaults to the same. As the only
  // section, its data lands at file offset 0x400.
  s.VirtualSize = static_cast<std::uint32_t>(blob.bytes.size());
  s.data = blob.bytes;
  b.sections.push_back(s);
  return b;
}

}  // namespace vandrel::testing_support
