// PE/COFF image parser.
#include "pe_parser/pe_image.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/lazy_bitmap.h"
#include "common/utf8.h"

namespace vandrel {
namespace {

constexpr std::uint64_t NONE = ~std::uint64_t{0};

constexpr std::uint32_t PE_SIGNATURE = 0x00004550;  // "PE\0\0"
constexpr std::uint16_t PE32_MAGIC = 0x10B;
constexpr std::uint16_t PE32_PLUS_MAGIC = 0x20B;
constexpr std::uint16_t MACHINE_AMD64 = 0x8664;
constexpr std::uint64_t DOS_AREA_SIZE = 128;  // the DOS header and the 64 bytes after it
constexpr std::uint64_t COFF_HEADER_SIZE = 20;
constexpr std::uint64_t SECTION_HEADER_SIZE = 40;
constexpr std::uint64_t IMPORT_DESCRIPTOR_SIZE = 20;
constexpr std::uint64_t EXPORT_DIRECTORY_SIZE = 40;
constexpr std::uint64_t DEBUG_ENTRY_SIZE = 28;
constexpr std::uint64_t EXCEPTION_ENTRY_SIZE = 12;
constexpr std::uint32_t MAX_DATA_DIRECTORIES = 16;
constexpr std::uint32_t IMAGE_DEBUG_TYPE_CODEVIEW = 2;

enum DataDirectoryIndex : std::size_t {
  EXPORT_TABLE = 0,
  IMPORT_TABLE = 1,
  EXCEPTION_TABLE = 3,
  CERTIFICATE_TABLE = 4,
  DEBUG_DIRECTORY = 6,
};

// Out of line: error texts are built on cold paths only.
[[gnu::noinline]] Error malformed(const std::string& what) {
  return Error{"Malformed entity: " + what};
}

[[gnu::noinline]] Error invalid_magic(std::uint16_t magic) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), HEX[magic & 0xF]);
    magic = static_cast<std::uint16_t>(magic >> 4);
  } while (magic != 0);
  return Error{"Invalid magic number: 0x" + digits};
}

[[gnu::noinline]] Error too_many_sections(std::uint64_t count) {
  return Error{"Buffer is too short for " + std::to_string(count) + " sections"};
}

std::uint64_t round_up(std::uint64_t x, std::uint64_t a) { return (x + a - 1) / a * a; }
std::uint64_t round_down(std::uint64_t x, std::uint64_t a) { return x / a * a; }

struct DataDirectory {
  std::uint32_t VirtualAddress = 0;
  std::uint32_t Size = 0;
  bool present() const { return VirtualAddress != 0 || Size != 0; }
};

struct Headers {
  std::uint16_t Machine = 0;
  std::uint16_t NumberOfSections = 0;
  std::uint32_t PointerToSymbolTable = 0;
  std::uint32_t NumberOfSymbols = 0;
  std::uint16_t SizeOfOptionalHeader = 0;
  bool has_optional_header = false;
  bool pe32_plus = false;
  std::uint32_t FileAlignment = 0;
  // Directories past NumberOfRvaAndSizes stay absent (all zero).
  std::array<DataDirectory, MAX_DATA_DIRECTORIES> directories{};
  std::uint64_t section_table_offset = 0;
};

Result<Headers> read_headers(const ByteReader& reader) {
  if (auto dos_or_err = reader.slice(0, DOS_AREA_SIZE); !dos_or_err) return dos_or_err.error();
  auto e_lfanew_or_err = reader.u32(0x3C);
  if (!e_lfanew_or_err) return e_lfanew_or_err.error();
  const std::uint64_t e_lfanew = *e_lfanew_or_err;

  auto nt_or_err = reader.slice(e_lfanew, 4 + COFF_HEADER_SIZE);
  if (!nt_or_err) return nt_or_err.error();
  const std::uint8_t* nt = nt_or_err->data();
  if (ByteReader::decode<std::uint32_t>(nt, ByteOrder::little) != PE_SIGNATURE) {
    return malformed("no PE signature at e_lfanew");
  }
  Headers h;
  const std::uint8_t* coff = nt + 4;
  h.Machine = ByteReader::decode<std::uint16_t>(coff + 0, ByteOrder::little);
  h.NumberOfSections = ByteReader::decode<std::uint16_t>(coff + 2, ByteOrder::little);
  h.PointerToSymbolTable = ByteReader::decode<std::uint32_t>(coff + 8, ByteOrder::little);
  h.NumberOfSymbols = ByteReader::decode<std::uint32_t>(coff + 12, ByteOrder::little);
  h.SizeOfOptionalHeader = ByteReader::decode<std::uint16_t>(coff + 16, ByteOrder::little);

  const std::uint64_t optional_offset = e_lfanew + 4 + COFF_HEADER_SIZE;
  h.section_table_offset = optional_offset + h.SizeOfOptionalHeader;
  if (h.SizeOfOptionalHeader == 0) return h;

  // The standard and Windows-specific fields are read whole whatever SizeOfOptionalHeader says;
  // it only places the section table.
  auto magic_or_err = reader.u16(optional_offset);
  if (!magic_or_err) return magic_or_err.error();
  if (*magic_or_err != PE32_MAGIC && *magic_or_err != PE32_PLUS_MAGIC) {
    return invalid_magic(*magic_or_err);
  }
  h.has_optional_header = true;
  h.pe32_plus = *magic_or_err == PE32_PLUS_MAGIC;
  const std::uint64_t fixed_size = h.pe32_plus ? 112 : 96;
  auto fixed_or_err = reader.slice(optional_offset, fixed_size);
  if (!fixed_or_err) return fixed_or_err.error();
  const std::uint8_t* fixed = fixed_or_err->data();
  h.FileAlignment = ByteReader::decode<std::uint32_t>(fixed + 36, ByteOrder::little);
  const std::uint32_t NumberOfRvaAndSizes =
      ByteReader::decode<std::uint32_t>(fixed + fixed_size - 4, ByteOrder::little);
  if (NumberOfRvaAndSizes > MAX_DATA_DIRECTORIES) {
    return malformed("NumberOfRvaAndSizes " + std::to_string(NumberOfRvaAndSizes) +
                     " exceeds 16 data directories");
  }
  auto directories_or_err = reader.slice(optional_offset + fixed_size, 8 * NumberOfRvaAndSizes);
  if (!directories_or_err) return directories_or_err.error();
  for (std::uint32_t i = 0; i < NumberOfRvaAndSizes; ++i) {
    const std::uint8_t* entry = directories_or_err->data() + 8 * i;
    h.directories[i].VirtualAddress = ByteReader::decode<std::uint32_t>(entry, ByteOrder::little);
    h.directories[i].Size = ByteReader::decode<std::uint32_t>(entry + 4, ByteOrder::little);
  }
  return h;
}

// Validates texts that run up to the next zero byte or the end of the file. Remembers every
// sequence boundary of a text found valid: by UTF-8's self-synchronisation a text starting at
// such a boundary is its valid suffix, so overlapping texts are decoded only once.
class TextChecker {
 public:
  explicit TextChecker(Bytes file) : file_(file) {}

  std::optional<Error> check(std::uint64_t offset) {
    if (offset >= file_.size()) return bad_offset_error(offset);
    if (valid_from_.empty()) valid_from_ = LazyBitmap(file_.size());
    std::uint64_t pos = offset;
    while (pos < file_.size() && file_[pos] != 0 && !valid_from_.test(pos)) {
      const std::size_t length = utf8_sequence_length(file_, pos);
      if (length == 0) return invalid_utf8_error(pos - offset);
      pos += length;
    }
    for (std::uint64_t p = offset; p < pos; p += utf8_sequence_length(file_, p)) {
      valid_from_.set(p);
    }
    return std::nullopt;
  }

 private:
  Bytes file_;
  LazyBitmap valid_from_;
};

// RVA to file offset through the section table. The first section in table order whose mapped
// range holds an RVA decides; ranges may overlap, so the address space is cut into segments at
// every range boundary and each segment keeps the lowest section index covering it.
class RvaMap {
 public:
  RvaMap(const std::vector<PeSectionHeader>& sections, std::uint32_t FileAlignment) {
    // FileAlignment zero or not a power of two: nothing maps.
    if (FileAlignment == 0 || (FileAlignment & (FileAlignment - 1)) != 0) return;
    struct Range {
      std::uint64_t start, end, base;
      std::size_t index;
    };
    std::vector<Range> ranges;
    std::vector<std::uint64_t> bounds;
    for (std::size_t i = 0; i < sections.size(); ++i) {
      const PeSectionHeader& s = sections[i];
      const std::uint64_t raw_start = round_down(s.PointerToRawData, 0x200);
      std::uint64_t length =
          round_up(std::uint64_t{s.PointerToRawData} + s.SizeOfRawData, FileAlignment) - raw_start;
      length = std::min(length, round_up(s.SizeOfRawData, 0x1000));
      if (s.VirtualSize != 0) length = std::min(length, round_up(s.VirtualSize, 0x1000));
      if (length == 0) continue;
      ranges.push_back({s.VirtualAddress, s.VirtualAddress + length, raw_start, i});
      bounds.push_back(ranges.back().start);
      bounds.push_back(ranges.back().end);
    }
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return a.start < b.start; });
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    // Active ranges by section index, lowest first; expired ones leave lazily.
    auto later = [&](std::size_t a, std::size_t b) { return ranges[a].index > ranges[b].index; };
    std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> active(later);
    std::size_t next = 0;
    for (std::uint64_t x : bounds) {
      while (next < ranges.size() && ranges[next].start == x) active.push(next++);
      while (!active.empty() && ranges[active.top()].end <= x) active.pop();
      const std::uint64_t owner = active.empty() ? NONE : active.top();
      if (owner != NONE) {
        segments_.push_back({x, ranges[owner].start, ranges[owner].base});
      } else {
        segments_.push_back({x, NONE, 0});
      }
    }
  }

  std::optional<std::uint64_t> map(std::uint64_t rva) const {
    auto it = std::upper_bound(segments_.begin(), segments_.end(), rva,
                               [](std::uint64_t v, const Segment& s) { return v < s.start; });
    if (it == segments_.begin()) return std::nullopt;
    --it;
    if (it->VirtualAddress == NONE) return std::nullopt;
    return rva - it->VirtualAddress + it->raw_start;
  }

 private:
  struct Segment {
    std::uint64_t start;
    std::uint64_t VirtualAddress;  // of the owning section; NONE in a gap
    std::uint64_t raw_start;
  };
  std::vector<Segment> segments_;
};

Result<std::vector<PeSectionHeader>> read_sections(const ByteReader& reader, const Headers& h,
                                                   TextChecker& texts) {
  if (h.NumberOfSections > reader.size() / SECTION_HEADER_SIZE) {
    return too_many_sections(h.NumberOfSections);
  }
  auto table_or_err =
      reader.slice(h.section_table_offset, SECTION_HEADER_SIZE * h.NumberOfSections);
  if (!table_or_err) return table_or_err.error();
  const std::uint64_t string_table =
      std::uint64_t{h.PointerToSymbolTable} + std::uint64_t{h.NumberOfSymbols} * 18;

  std::vector<PeSectionHeader> sections(h.NumberOfSections);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const std::uint8_t* raw = table_or_err->data() + SECTION_HEADER_SIZE * i;
    PeSectionHeader& s = sections[i];
    s.VirtualSize = ByteReader::decode<std::uint32_t>(raw + 8, ByteOrder::little);
    s.VirtualAddress = ByteReader::decode<std::uint32_t>(raw + 12, ByteOrder::little);
    s.SizeOfRawData = ByteReader::decode<std::uint32_t>(raw + 16, ByteOrder::little);
    s.PointerToRawData = ByteReader::decode<std::uint32_t>(raw + 20, ByteOrder::little);

    // Long names live in the COFF string table: "/" and a decimal offset, or "//" and an
    // offset in base-64 digits (most significant first).
    const std::string_view name(reinterpret_cast<const char*>(raw), strnlen(reinterpret_cast<const char*>(raw), 8));
    if (name.size() < 2 || name[0] != '/') continue;
    std::uint64_t offset = 0;
    bool long_name = true;
    if (name[1] == '/') {
      if (name.size() == 2) continue;
      for (char c : name.substr(2)) {
        std::uint64_t digit;
        if (c >= 'A' && c <= 'Z') digit = static_cast<std::uint64_t>(c - 'A');
        else if (c >= 'a' && c <= 'z') digit = static_cast<std::uint64_t>(c - 'a') + 26;
        else if (c >= '0' && c <= '9') digit = static_cast<std::uint64_t>(c - '0') + 52;
        else if (c == '+') digit = 62;
        else if (c == '/') digit = 63;
        else { long_name = false; break; }
        offset = offset * 64 + digit;
      }
    } else {
      for (char c : name.substr(1)) {
        if (c < '0' || c > '9') { long_name = false; break; }
        offset = offset * 10 + static_cast<std::uint64_t>(c - '0');
      }
    }
    if (!long_name) continue;
    if (auto error = texts.check(string_table + offset)) return *error;
  }
  return sections;
}

class ImportReader {
 public:
  ImportReader(const ByteReader& reader, const RvaMap& rvas, TextChecker& texts, bool pe32_plus,
               std::span<const std::string_view> watched, PeImage& image)
      : reader_(reader), rvas_(rvas), texts_(texts), watched_(watched), image_(image),
        width_(pe32_plus ? 8 : 4), hit_cap_(reader.size() / 4) {}

  std::optional<Error> read(const DataDirectory& directory) {
    const auto table = rvas_.map(directory.VirtualAddress);
    if (!table) return malformed("import table RVA does not map to the file");
    for (std::uint64_t at = *table;; at += IMPORT_DESCRIPTOR_SIZE) {
      auto descriptor_or_err = reader_.slice(at, IMPORT_DESCRIPTOR_SIZE);
      if (!descriptor_or_err) return descriptor_or_err.error();
      const std::uint8_t* d = descriptor_or_err->data();
      if (std::all_of(d, d + IMPORT_DESCRIPTOR_SIZE, [](std::uint8_t b) { return b == 0; })) break;
      const std::uint32_t lookup_rva = ByteReader::decode<std::uint32_t>(d, ByteOrder::little);
      const std::uint32_t name_rva = ByteReader::decode<std::uint32_t>(d + 12, ByteOrder::little);
      const std::uint32_t iat_rva = ByteReader::decode<std::uint32_t>(d + 16, ByteOrder::little);

      const auto name = rvas_.map(name_rva);
      if (!name) return malformed("import DLL name RVA does not map to the file");
      if (auto error = texts_.check(*name)) return error;
      const auto iat = rvas_.map(iat_rva);
      if (!iat) return malformed("import address table RVA does not map to the file");
      const auto lookup = rvas_.map(lookup_rva);
      if (auto error = read_lookup_list(lookup ? *lookup : *iat)) return error;
      if (auto error = check_address_table(*iat)) return error;
    }
    return std::nullopt;
  }

 private:
  // What a lookup list yields from one entry to its end: entries kept and the first watched hit.
  struct Suffix {
    std::uint64_t kept = 0;
    std::uint64_t first_hit = NONE;  // entry offset
  };
  struct Hit {
    std::uint8_t watched_index;
    std::uint64_t next_hit;
  };

  Result<std::uint64_t> entry_at(std::uint64_t offset) const {
    if (width_ == 8) return reader_.u64(offset);
    auto entry_or_err = reader_.u32(offset);
    if (!entry_or_err) return entry_or_err.error();
    return std::uint64_t{*entry_or_err};
  }

  // Lists are memoised per entry offset: a list that starts inside one already read, as
  // several descriptors may share, costs nothing more to count.
  std::optional<Error> read_lookup_list(std::uint64_t start) {
    struct Visited {
      std::uint64_t offset;
      bool kept;
      int hit;
    };
    std::vector<Visited> path;
    Suffix tail;
    std::uint64_t at = start;
    for (;; at += width_) {
      if (auto known = suffixes_.find(at); known != suffixes_.end()) {
        tail = known->second;
        break;
      }
      auto entry_or_err = entry_at(at);
      if (!entry_or_err) return entry_or_err.error();
      const std::uint64_t entry = *entry_or_err;
      if (entry == 0) {
        suffixes_[at] = tail;
        break;
      }
      const std::uint64_t ordinal_flag = std::uint64_t{1} << (width_ * 8 - 1);
      if (entry & ordinal_flag) {
        path.push_back({at, true, -1});
        continue;
      }
      // A hint/name RVA that maps nowhere drops the entry.
      const auto hint_name = rvas_.map(entry & 0x7FFFFFFF);
      if (!hint_name) {
        path.push_back({at, false, -1});
        continue;
      }
      if (auto hint_or_err = reader_.u16(*hint_name); !hint_or_err) return hint_or_err.error();
      const std::uint64_t name = *hint_name + 2;
      if (name < reader_.size()) {
        if (auto error = texts_.check(name)) return error;
      }
      path.push_back({at, true, watched_index(name)});
    }
    for (auto v = path.rbegin(); v != path.rend(); ++v) {
      Suffix here{tail.kept + (v->kept ? 1 : 0), tail.first_hit};
      if (v->hit >= 0) {
        hits_[v->offset] = {static_cast<std::uint8_t>(v->hit), tail.first_hit};
        here.first_hit = v->offset;
      }
      suffixes_[v->offset] = here;
      tail = here;
    }
    image_.import_count += tail.kept;
    for (std::uint64_t h = tail.first_hit;
         h != NONE && image_.watched_import_hits.size() < hit_cap_;) {
      const Hit& hit = hits_.at(h);
      image_.watched_import_hits.push_back(hit.watched_index);
      h = hit.next_hit;
    }
    return std::nullopt;
  }

  // The name at `offset` (up to a zero byte or the end of the file) compared whole. Watched
  // names are short, so a bounded prefix decides.
  int watched_index(std::uint64_t offset) const {
    const Bytes file = reader_.data();
    if (offset >= file.size()) return -1;
    const char* text = reinterpret_cast<const char*>(file.data() + offset);
    const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(file.size() - offset, 64));
    const std::string_view name(text, strnlen(text, limit));
    for (std::size_t i = 0; i < watched_.size(); ++i) {
      if (name == watched_[i]) return static_cast<int>(i);
    }
    return -1;
  }

  // The import address table must reach its zero entry; entries already walked are known to.
  std::optional<Error> check_address_table(std::uint64_t start) {
    if (iat_checked_.empty()) iat_checked_ = LazyBitmap(reader_.size());
    std::uint64_t at = start;
    for (;; at += width_) {
      if (at < reader_.size() && iat_checked_.test(at)) break;
      auto entry_or_err = entry_at(at);
      if (!entry_or_err) return entry_or_err.error();
      if (*entry_or_err == 0) break;
    }
    for (std::uint64_t p = start; p < at; p += width_) iat_checked_.set(p);
    iat_checked_.set(at);
    return std::nullopt;
  }

  const ByteReader& reader_;
  const RvaMap& rvas_;
  TextChecker& texts_;
  std::span<const std::string_view> watched_;
  PeImage& image_;
  std::uint64_t width_;
  std::uint64_t hit_cap_;
  std::unordered_map<std::uint64_t, Suffix> suffixes_;
  std::unordered_map<std::uint64_t, Hit> hits_;
  LazyBitmap iat_checked_;
};

// Decides, for forwarder texts at the given file offsets (sorted, distinct, inside the file),
// whether each is valid UTF-8 up to its zero byte, has a '.' that is not its last character,
// and, when the part after the first '.' starts with '#', continues with decimal digits to its
// end. One right-to-left sweep over the span the texts cover, so overlapping texts cost no more
// than the bytes under them.
std::vector<bool> check_forwarders(Bytes file, const std::vector<std::uint64_t>& offsets) {
  std::vector<bool> good(offsets.size());
  if (offsets.empty()) return good;
  std::uint64_t end = offsets.back();
  while (end < file.size() && file[end] != 0) ++end;
  std::uint64_t z = end;              // the current text's terminator (or the end of the file)
  unsigned valid_after = 1;           // bit k: the text from (position + 1 + k) to z is valid
  std::uint64_t first_dot = NONE;     // first '.' at or after the position
  std::uint64_t last_nondigit = NONE; // last byte before z that is not a decimal digit
  std::size_t query = offsets.size();
  while (query > 0 && offsets[query - 1] >= end) --query;  // an empty text: no '.'
  for (std::uint64_t p = end; p-- > offsets.front();) {
    const std::uint8_t b = file[p];
    bool valid_here = false;
    if (b == 0) {
      z = p;
      valid_after = 1;
      first_dot = last_nondigit = NONE;
    } else {
      const std::size_t length = utf8_sequence_length(file, p);
      valid_here = length != 0 && ((valid_after >> (length - 1)) & 1);
      valid_after = ((valid_after << 1) | (valid_here ? 1 : 0)) & 0x1F;
      if (b == '.') first_dot = p;
      if ((b < '0' || b > '9') && last_nondigit == NONE) last_nondigit = p;
    }
    while (query > 0 && offsets[query - 1] == p) {
      --query;
      bool ok = b != 0 && valid_here && first_dot != NONE && first_dot + 1 < z;
      if (ok && file[first_dot + 1] == '#') ok = first_dot + 2 < z && last_nondigit == first_dot + 1;
      good[query] = ok;
    }
  }
  return good;
}

// Named exports. No fault here fails the parse: it empties the table or drops the entry.
std::uint64_t count_named_exports(const ByteReader& reader, const RvaMap& rvas,
                                  const DataDirectory& directory) {
  const auto table = rvas.map(directory.VirtualAddress);
  if (!table) return 0;
  auto table_or_err = reader.slice(*table, EXPORT_DIRECTORY_SIZE);
  if (!table_or_err) return 0;
  const std::uint8_t* t = table_or_err->data();
  const std::uint32_t AddressTableEntries = ByteReader::decode<std::uint32_t>(t + 20, ByteOrder::little);
  const std::uint32_t NumberOfNamePointers = ByteReader::decode<std::uint32_t>(t + 24, ByteOrder::little);
  const std::uint32_t ExportAddressTableRva = ByteReader::decode<std::uint32_t>(t + 28, ByteOrder::little);
  const std::uint32_t NamePointerRva = ByteReader::decode<std::uint32_t>(t + 32, ByteOrder::little);
  const std::uint32_t OrdinalTableRva = ByteReader::decode<std::uint32_t>(t + 36, ByteOrder::little);
  if (NumberOfNamePointers > reader.size() || AddressTableEntries > reader.size()) return 0;

  // A table whose RVA does not map is empty; one that reaches the end of the file ends there.
  struct Table {
    std::uint64_t offset = 0, count = 0;
  };
  auto table_at = [&](std::uint32_t rva, std::uint64_t declared, std::uint64_t width) {
    const auto offset = rvas.map(rva);
    if (!offset || *offset >= reader.size()) return Table{};
    return Table{*offset, std::min(declared, (reader.size() - *offset) / width)};
  };
  const Table names = table_at(NamePointerRva, NumberOfNamePointers, 4);
  const Table ordinals = table_at(OrdinalTableRva, NumberOfNamePointers, 2);
  const Table addresses = table_at(ExportAddressTableRva, AddressTableEntries, 4);

  const Bytes file = reader.data();
  const std::uint64_t range_start = directory.VirtualAddress;
  const std::uint64_t range_end = range_start + directory.Size;
  std::uint64_t count = 0;
  std::vector<std::uint64_t> forwarders;
  for (std::uint64_t i = 0; i < std::min(names.count, ordinals.count); ++i) {
    // The ordinal table holds zero-based indexes; Ordinal Base does not enter.
    const std::uint64_t index =
        ByteReader::decode<std::uint16_t>(file.data() + ordinals.offset + 2 * i, ByteOrder::little);
    if (index >= addresses.count) continue;
    const std::uint64_t address = ByteReader::decode<std::uint32_t>(
        file.data() + addresses.offset + 4 * index, ByteOrder::little);
    if (address < range_start || address >= range_end) {
      ++count;
      continue;
    }
    const auto text = rvas.map(address);
    if (text && *text < file.size()) forwarders.push_back(*text);
  }
  std::vector<std::uint64_t> distinct = forwarders;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  const std::vector<bool> good = check_forwarders(file, distinct);
  for (std::uint64_t offset : forwarders) {
    const auto at = std::lower_bound(distinct.begin(), distinct.end(), offset) - distinct.begin();
    if (good[static_cast<std::size_t>(at)]) ++count;
  }
  return count;
}

// Every debug directory entry must be readable, and a CodeView record must hold at least the
// fixed part of its format (RSDS: signature, GUID, age; NB10: signature, offset, time, age).
std::optional<Error> check_debug_directory(const ByteReader& reader, const RvaMap& rvas,
                                           const DataDirectory& directory) {
  const auto table = rvas.map(directory.VirtualAddress);
  if (!table) return malformed("debug directory RVA does not map to the file");
  const std::uint64_t entries = directory.Size / DEBUG_ENTRY_SIZE;
  for (std::uint64_t i = 0; i < entries; ++i) {
    auto entry_or_err = reader.slice(*table + DEBUG_ENTRY_SIZE * i, DEBUG_ENTRY_SIZE);
    if (!entry_or_err) return entry_or_err.error();
    const std::uint8_t* e = entry_or_err->data();
    const std::uint32_t Type = ByteReader::decode<std::uint32_t>(e + 12, ByteOrder::little);
    const std::uint32_t SizeOfData = ByteReader::decode<std::uint32_t>(e + 16, ByteOrder::little);
    const std::uint32_t PointerToRawData = ByteReader::decode<std::uint32_t>(e + 24, ByteOrder::little);
    if (Type != IMAGE_DEBUG_TYPE_CODEVIEW) continue;
    if (SizeOfData < 4) return malformed("CodeView record smaller than its signature");
    auto record_or_err = reader.slice(PointerToRawData, SizeOfData);
    if (!record_or_err) return record_or_err.error();
    const std::uint8_t* r = record_or_err->data();
    std::uint32_t minimum = 4;
    if (std::memcmp(r, "RSDS", 4) == 0) minimum = 24;
    if (std::memcmp(r, "NB10", 4) == 0) minimum = 16;
    if (SizeOfData < minimum) {
      return malformed("CodeView record of " + std::to_string(SizeOfData) +
                       " bytes is shorter than its fixed part");
    }
  }
  return std::nullopt;
}

std::optional<Error> check_exception_table(const ByteReader& reader, const RvaMap& rvas,
                                           const DataDirectory& directory) {
  if (directory.Size % EXCEPTION_ENTRY_SIZE != 0) {
    return malformed("exception table size " + std::to_string(directory.Size) +
                     " is not a multiple of 12");
  }
  const auto table = rvas.map(directory.VirtualAddress);
  if (!table) return malformed("exception table RVA does not map to the file");
  if (auto table_or_err = reader.slice(*table, directory.Size); !table_or_err) {
    return table_or_err.error();
  }
  return std::nullopt;
}

// The certificate table's address is a file offset, not an RVA. Entries are 8-byte aligned
// in the file; each advances by at least its 8-byte header, so the walk is bounded.
std::optional<Error> check_certificates(const ByteReader& reader, const DataDirectory& directory) {
  const std::uint64_t start = directory.VirtualAddress;
  if (auto range_or_err = reader.slice(start, directory.Size); !range_or_err) {
    return range_or_err.error();
  }
  const std::uint64_t end = start + directory.Size;
  for (std::uint64_t at = start; at < end;) {
    auto header_or_err = reader.slice(at, 8);
    if (!header_or_err) return header_or_err.error();
    const std::uint8_t* h = header_or_err->data();
    const std::uint32_t dwLength = ByteReader::decode<std::uint32_t>(h, ByteOrder::little);
    const std::uint16_t wRevision = ByteReader::decode<std::uint16_t>(h + 4, ByteOrder::little);
    const std::uint16_t wCertificateType = ByteReader::decode<std::uint16_t>(h + 6, ByteOrder::little);
    const std::uint64_t data_size = dwLength < 8 ? 0 : dwLength - 8;
    if (auto data_or_err = reader.slice(at + 8, data_size); !data_or_err) return data_or_err.error();
    if (wRevision != 0x0100 && wRevision != 0x0200) {
      return malformed("attribute certificate revision " + std::to_string(wRevision));
    }
    if (wCertificateType < 1 || wCertificateType > 4) {
      return malformed("attribute certificate type " + std::to_string(wCertificateType));
    }
    at = round_up(at + 8 + data_size, 8);
  }
  return std::nullopt;
}

}  // namespace

Result<PeImage> parse_pe_image(Bytes file, std::span<const std::string_view> watched_imports) {
  const ByteReader reader(file);
  auto headers_or_err = read_headers(reader);
  if (!headers_or_err) return headers_or_err.error();
  const Headers& h = *headers_or_err;

  TextChecker texts(file);
  auto sections_or_err = read_sections(reader, h, texts);
  if (!sections_or_err) return sections_or_err.error();
  PeImage image;
  image.sections = std::move(*sections_or_err);
  if (!h.has_optional_header) return image;

  const RvaMap rvas(image.sections, h.FileAlignment);
  if (h.directories[IMPORT_TABLE].present()) {
    ImportReader imports(reader, rvas, texts, h.pe32_plus, watched_imports, image);
    if (auto error = imports.read(h.directories[IMPORT_TABLE])) return *error;
  }
  if (h.directories[EXPORT_TABLE].present()) {
    image.export_count = count_named_exports(reader, rvas, h.directories[EXPORT_TABLE]);
  }
  if (h.directories[DEBUG_DIRECTORY].present()) {
    if (auto error = check_debug_directory(reader, rvas, h.directories[DEBUG_DIRECTORY])) {
      return *error;
    }
  }
  if (h.Machine == MACHINE_AMD64 && h.directories[EXCEPTION_TABLE].present()) {
    if (auto error = check_exception_table(reader, rvas, h.directories[EXCEPTION_TABLE])) {
      return *error;
    }
  }
  if (h.directories[CERTIFICATE_TABLE].present()) {
    if (auto error = check_certificates(reader, h.directories[CERTIFICATE_TABLE])) return *error;
  }
  return image;
}

}  // namespace vandrel
