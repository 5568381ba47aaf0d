// The one-byte and UTF-16LE scans, the set of distinct strings and the file-level entry point.
#include "string_extractor/string_extractor.h"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>

#include "file_analysis/file_io.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vandrel {
namespace {

constexpr bool is_printable(std::uint8_t byte) { return byte >= 0x20 && byte <= 0x7E; }

// The scans look at the buffer 64 bytes at a time, as bit masks: bit k of a block's mask stands
// for byte base + k. Both encodings are found in the same pass from the same two masks.
constexpr std::size_t BLOCK = 64;

struct BlockMasks {
  std::uint64_t printable = 0;  // the byte is 0x20..0x7E
  std::uint64_t zero = 0;       // the byte is 0x00
};

#if defined(__SSE2__)
BlockMasks full_block_masks(const std::uint8_t* block) {
  // Adding 0x60 moves 0x20..0x7E to 0x80..0xDE, the signed bytes below -33 (0xDF); every other
  // byte lands at -33 or above.
  const __m128i shift = _mm_set1_epi8(0x60);
  const __m128i limit = _mm_set1_epi8(-33);
  const __m128i zero = _mm_setzero_si128();
  BlockMasks masks;
  for (std::size_t chunk = 0; chunk < BLOCK / 16; ++chunk) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + chunk * 16));
    auto printable = static_cast<std::uint16_t>(
        _mm_movemask_epi8(_mm_cmpgt_epi8(limit, _mm_add_epi8(bytes, shift))));
    auto zeros = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero)));
    masks.printable |= std::uint64_t{printable} << (chunk * 16);
    masks.zero |= std::uint64_t{zeros} << (chunk * 16);
  }
  return masks;
}
#else
BlockMasks full_block_masks(const std::uint8_t* block) {
  BlockMasks masks;
  for (std::size_t k = 0; k < BLOCK; ++k) {
    masks.printable |= std::uint64_t{is_printable(block[k])} << k;
    masks.zero |= std::uint64_t{block[k] == 0} << k;
  }
  return masks;
}
#endif

// The masks of the block at `base`. Past the end of the buffer a byte is neither printable nor
// zero, so no run reaches past the end, and the last byte never starts a UTF-16LE code unit.
BlockMasks block_masks(std::span<const std::uint8_t> data, std::size_t base) {
  if (base >= data.size()) return {};
  const std::size_t left = data.size() - base;
  if (left >= BLOCK) return full_block_masks(data.data() + base);
  std::uint8_t block[BLOCK];
  std::memset(block, 0xFF, BLOCK);
  std::memcpy(block, data.data() + base, left);
  return full_block_masks(block);
}

// Turns a block's marks into runs: a start mark lies `lag` bytes after its run's first byte, an
// end mark on the byte after its last. Marks alternate, start first, across blocks.
template <typename Emit>
struct RunMarks {
  Emit& emit;
  std::size_t lag;
  bool open = false;
  std::size_t start = 0;

  void take(std::uint64_t marks, std::size_t base) {
    while (marks != 0) {
      const auto k = static_cast<std::size_t>(std::countr_zero(marks));
      marks &= marks - 1;
      if (open) {
        emit(start, base + k);
      } else {
        start = base + k - lag;
      }
      open = !open;
    }
  }
};

// Calls ascii(start, end) for every one-byte run of at least MIN_STRING_LENGTH printable bytes
// and utf16le(start, end) for every UTF-16LE run of at least MIN_STRING_LENGTH code units
// 0x0020..0x007E, each in buffer order; a UTF-16LE run has its code units at start, start + 2,
// ..., end - 2.
//
// One-byte runs: q marks the bytes that close four printable bytes in a row. Each run of at least
// four printable bytes is exactly one unbroken stretch of q bits, from start + 3 to end - 1, so
// its first q bit gives its start and the byte after its last q bit (not printable) its end.
//
// UTF-16LE runs: a code unit passes at k when byte k is printable and byte k + 1 is 0x00. Such a
// byte k is nonzero, so no code unit passes at k - 1 or k + 1, and a byte-by-byte walk (two bytes
// on by a passing unit, one byte on otherwise) meets every passing unit: its runs are exactly the
// maximal chains k, k + 2, k + 4, ... of passing units. Units of one parity cannot pass while a
// chain of the other parity goes on, so the chains do not overlap. The same stretch rule as for
// one-byte runs applies, with a step of two.
template <typename Ascii, typename Utf16le>
void scan_runs(std::span<const std::uint8_t> data, Ascii&& ascii, Utf16le&& utf16le) {
  static_assert(MIN_STRING_LENGTH == 4, "the masks test runs of four");
  std::uint64_t prev_printable = 0, prev_q = 0, prev_unit = 0, prev_q16 = 0;
  RunMarks<Ascii> ascii_runs{ascii, 3};
  RunMarks<Utf16le> utf16le_runs{utf16le, 6};
  BlockMasks next = block_masks(data, 0);
  for (std::size_t base = 0; base < data.size(); base += BLOCK) {
    const BlockMasks cur = next;
    next = block_masks(data, base + BLOCK);

    const std::uint64_t p = cur.printable;
    const std::uint64_t q = p & ((p << 1) | (prev_printable >> 63)) &
                            ((p << 2) | (prev_printable >> 62)) &
                            ((p << 3) | (prev_printable >> 61));
    const std::uint64_t q_before = (q << 1) | (prev_q >> 63);
    ascii_runs.take((q & ~q_before) | (~p & q_before), base);

    const std::uint64_t unit = p & ((cur.zero >> 1) | (next.zero << 63));
    const std::uint64_t q16 = unit & ((unit << 2) | (prev_unit >> 62)) &
                              ((unit << 4) | (prev_unit >> 60)) & ((unit << 6) | (prev_unit >> 58));
    const std::uint64_t q16_before = (q16 << 2) | (prev_q16 >> 62);
    utf16le_runs.take((q16 & ~q16_before) | (~unit & q16_before), base);

    prev_printable = p;
    prev_q = q;
    prev_unit = unit;
    prev_q16 = q16;
  }
  // A run still open went on to the end of the last (full) block, which is the end of the buffer.
  if (ascii_runs.open) ascii(ascii_runs.start, data.size());
  if (utf16le_runs.open) {
    // The chain reached the end of the last block: walk it to where it stops.
    std::size_t end = utf16le_runs.start;
    while (end + 1 < data.size() && is_printable(data[end]) && data[end + 1] == 0) end += 2;
    utf16le(utf16le_runs.start, end);
  }
}

std::string_view view_of(std::span<const std::uint8_t> data, std::size_t start, std::size_t end) {
  return {reinterpret_cast<const char*>(data.data()) + start, end - start};
}

// The low bytes of the UTF-16LE run [start, end), written over `scratch`.
std::string_view low_bytes(std::span<const std::uint8_t> data, std::size_t start,
                           std::size_t end, std::string& scratch) {
  scratch.clear();
  for (std::size_t k = start; k < end; k += 2) scratch.push_back(static_cast<char>(data[k]));
  return scratch;
}

}  // namespace

static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == 8);

SeededStringHash::SeededStringHash() {
  std::random_device device;
  for (auto& byte : key_) byte = static_cast<unsigned char>(device());
}

SeededStringHash::SeededStringHash(std::uint64_t k0, std::uint64_t k1) {
  std::memcpy(key_.data(), &k0, sizeof k0);
  std::memcpy(key_.data() + sizeof k0, &k1, sizeof k1);
}

std::size_t SeededStringHash::operator()(std::string_view text) const noexcept {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                   key_.data());
  std::uint64_t hash;
  std::memcpy(&hash, out, sizeof hash);
  return static_cast<std::size_t>(hash);
}

StringArena::~StringArena() { release(); }

StringArena::StringArena(StringArena&& other) noexcept
    : blocks_(std::move(other.blocks_)), next_block_(other.next_block_) {
  other.blocks_.clear();
}

StringArena& StringArena::operator=(StringArena&& other) noexcept {
  if (this != &other) {
    release();
    blocks_ = std::move(other.blocks_);
    other.blocks_.clear();
    next_block_ = other.next_block_;
  }
  return *this;
}

void StringArena::release() noexcept {
  for (const Block& block : blocks_) {
    large_buffer_resource()->deallocate(block.data, block.size, alignof(std::max_align_t));
  }
  blocks_.clear();
}

const char* StringArena::add(std::string_view text) {
  unsigned char length[10];
  std::size_t header = 0;
  for (std::uint64_t n = text.size(); ; n >>= 7) {
    length[header++] = static_cast<unsigned char>((n & 0x7F) | (n > 0x7F ? 0x80 : 0));
    if (n <= 0x7F) break;
  }
  const std::size_t need = header + text.size();
  if (blocks_.empty() || blocks_.back().size - blocks_.back().used < need) {
    const std::size_t size = std::max(next_block_, need);
    blocks_.reserve(blocks_.size() + 1);
    char* data = static_cast<char*>(
        large_buffer_resource()->allocate(size, alignof(std::max_align_t)));
    blocks_.push_back({data, size, 0});
    // Each block doubles the room, up to 64 MiB a block.
    next_block_ = std::min<std::size_t>(std::max(size, next_block_) * 2, std::size_t{64} << 20);
  }
  Block& block = blocks_.back();
  char* record = block.data + block.used;
  std::memcpy(record, length, header);
  std::memcpy(record + header, text.data(), text.size());
  block.used += need;
  return record;
}

std::string_view StringArena::text_of(const char* record) {
  std::uint64_t size = 0;
  unsigned shift = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(record);
  for (;; shift += 7) {
    const unsigned char byte = *p++;
    size |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) break;
  }
  return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(size)};
}

namespace {

// Strings of real files average about 20 to 30 bytes; a record adds a byte of length.
constexpr std::size_t TYPICAL_RECORD_BYTES = 32;

}  // namespace

UniqueStrings::UniqueStrings() : set_(0, RecordHash{hash_}) {}

void UniqueStrings::reserve(std::size_t count) {
  set_.reserve(count);
  if (size_ == 0) arena_.plan_next_block(std::max<std::size_t>(64 * 1024, count * TYPICAL_RECORD_BYTES));
}

bool UniqueStrings::insert(const Entry& entry) {
  bool added = false;
  set_.lazy_emplace(entry, [&](const auto& construct) {
    construct(arena_.add(entry.text));
    ++size_;
    added = true;
  });
  return added;
}

std::vector<std::string> extract_ascii_strings(std::span<const std::uint8_t> data) {
  std::vector<std::string> strings;
  scan_runs(
      data,
      [&](std::size_t start, std::size_t end) { strings.emplace_back(view_of(data, start, end)); },
      [](std::size_t, std::size_t) {});
  return strings;
}

std::vector<std::string> extract_utf16le_strings(std::span<const std::uint8_t> data) {
  std::vector<std::string> strings;
  std::string scratch;
  scan_runs(data, [](std::size_t, std::size_t) {},
            [&](std::size_t start, std::size_t end) {
              strings.emplace_back(low_bytes(data, start, end, scratch));
            });
  return strings;
}

UniqueStrings collect_unique_strings(std::span<const std::uint8_t> data) {
  // Inserting while scanning, both encodings in one pass, gives the same set as inserting the
  // two lists in turn, without holding one string per duplicate run.
  UniqueStrings unique;
  // Real files hold a distinct string every few hundred bytes; starting at room for one per 256
  // bytes saves most rounds of growth and their copies. Large tables and lists are mapped (huge
  // pages), so a file with few strings only pays for the table's control bytes and the pages its
  // strings land on.
  unique.reserve(data.size() / 256);

  // Most lookups miss the cache, and each needs only its own run: the one-byte runs, which view
  // the buffer and so stay valid, are hashed and prefetched PIPELINE_DEPTH runs before they are
  // inserted. UTF-16LE runs are rare and view a reused scratch buffer: inserted at once.
  constexpr std::size_t PIPELINE_DEPTH = 8;
  UniqueStrings::Entry pending[PIPELINE_DEPTH];
  std::size_t queued = 0;
  std::string scratch;
  scan_runs(
      data,
      [&](std::size_t start, std::size_t end) {
        UniqueStrings::Entry& slot = pending[queued++ % PIPELINE_DEPTH];
        if (queued > PIPELINE_DEPTH) unique.insert(slot);
        slot = unique.entry(view_of(data, start, end));
        unique.prefetch(slot);
      },
      [&](std::size_t start, std::size_t end) {
        unique.insert(low_bytes(data, start, end, scratch));
      });
  const std::size_t first = queued > PIPELINE_DEPTH ? queued - PIPELINE_DEPTH : 0;
  for (std::size_t k = first; k < queued; ++k) unique.insert(pending[k % PIPELINE_DEPTH]);
  return unique;
}

Result<StringAnalysisResult> extract_strings(const std::string& path) {
  auto buffer_or_err = read_whole_file(path);
  if (!buffer_or_err) return buffer_or_err.error();
  const FileBuffer& buffer = *buffer_or_err;
  UniqueStrings unique = collect_unique_strings(buffer);
  return classify_strings(unique);
}

}  // namespace vandrel
