// The one-byte and UTF-16LE scans, the set of distinct strings and the file-level entry point.
#include "string_extractor/string_extractor.h"

#include <sodium.h>

#include <bit>
#include <cstring>
#include <random>

#include "file_analysis/file_io.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vandrel {
namespace {

constexpr std::size_t NO_POSITION = static_cast<std::size_t>(-1);

constexpr bool is_printable(std::uint8_t byte) { return byte >= 0x20 && byte <= 0x7E; }

// Both scans look at the buffer 64 positions at a time. A block's masks are computed from a
// window of WINDOW bytes starting at the block, because a run starting at the block's last
// position reaches past it: up to 3 bytes for a one-byte run of 4, up to 7 bytes for a UTF-16LE
// run of 4 code units.
constexpr std::size_t BLOCK = 64;
constexpr std::size_t WINDOW = 80;
using WindowBits = unsigned __int128;

// Bit k of `printable` is set when window byte k is printable, bit k of `zero` when it is 0x00.
struct WindowMasks {
  WindowBits printable = 0;
  WindowBits zero = 0;
};

WindowMasks window_masks(const std::uint8_t* window) {
  WindowMasks masks;
#if defined(__SSE2__)
  // Adding 0x60 moves 0x20..0x7E to 0x80..0xDE, the signed bytes below -33 (0xDF); every other
  // byte lands at -33 or above.
  const __m128i shift = _mm_set1_epi8(0x60);
  const __m128i limit = _mm_set1_epi8(-33);
  const __m128i zero = _mm_setzero_si128();
  for (std::size_t chunk = 0; chunk < WINDOW / 16; ++chunk) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + chunk * 16));
    auto printable = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_cmpgt_epi8(limit, _mm_add_epi8(bytes, shift))));
    auto zeros = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero)));
    masks.printable |= static_cast<WindowBits>(printable) << (chunk * 16);
    masks.zero |= static_cast<WindowBits>(zeros) << (chunk * 16);
  }
#else
  for (std::size_t k = 0; k < WINDOW; ++k) {
    masks.printable |= static_cast<WindowBits>(is_printable(window[k])) << k;
    masks.zero |= static_cast<WindowBits>(window[k] == 0) << k;
  }
#endif
  return masks;
}

// Positions k of the block where bytes k..k+3 are all printable.
std::uint64_t ascii_candidates(const WindowMasks& masks) {
  WindowBits p = masks.printable;
  return static_cast<std::uint64_t>(p & (p >> 1) & (p >> 2) & (p >> 3));
}

// Positions k of the block where the code units at k, k+2, k+4 and k+6 are all 0x0020..0x007E.
std::uint64_t utf16le_candidates(const WindowMasks& masks) {
  WindowBits unit = masks.printable & (masks.zero >> 1);
  return static_cast<std::uint64_t>(unit & (unit >> 2) & (unit >> 4) & (unit >> 6));
}

// Finds, block by block, the next position at or after a given one whose candidate bit is set,
// keeping the current block's mask between calls.
template <std::uint64_t (*Candidates)(const WindowMasks&)>
class CandidateCursor {
 public:
  explicit CandidateCursor(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t next(std::size_t from) {
    if (from >= data_.size()) return NO_POSITION;
    std::size_t base = from - from % BLOCK;
    if (base != base_) load(base);
    std::uint64_t bits = mask_ & (~std::uint64_t{0} << (from - base));
    while (bits == 0) {
      base += BLOCK;
      if (base >= data_.size()) return NO_POSITION;
      load(base);
      bits = mask_;
    }
    return base + static_cast<std::size_t>(std::countr_zero(bits));
  }

 private:
  void load(std::size_t base) {
    base_ = base;
    const std::size_t left = data_.size() - base;
    if (left >= WINDOW) {
      mask_ = Candidates(window_masks(data_.data() + base));
      return;
    }
    // Past the end, 0xFF: neither printable nor zero. A zero would complete a code unit whose
    // low byte is the buffer's last byte, which the UTF-16LE scan never reads as one.
    std::uint8_t window[WINDOW];
    std::memset(window, 0xFF, WINDOW);
    std::memcpy(window, data_.data() + base, left);
    mask_ = Candidates(window_masks(window));
  }

  std::span<const std::uint8_t> data_;
  std::size_t base_ = NO_POSITION;
  std::uint64_t mask_ = 0;
};

// The first position at or after `from` holding a byte that is not printable, or the size.
std::size_t end_of_printable(std::span<const std::uint8_t> data, std::size_t from) {
  const std::uint8_t* p = data.data();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i shift = _mm_set1_epi8(0x60);
  const __m128i limit = _mm_set1_epi8(-33);
  for (; i + 16 <= data.size(); i += 16) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    auto printable = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_cmpgt_epi8(limit, _mm_add_epi8(bytes, shift))));
    if (printable != 0xFFFF) return i + static_cast<std::size_t>(std::countr_one(printable));
  }
#endif
  while (i < data.size() && is_printable(p[i])) ++i;
  return i;
}

// Calls emit(view) for every one-byte run of at least MIN_STRING_LENGTH printable bytes, in
// buffer order; the view points into `data`.
//
// The first candidate at or after the end of the previous run is always the start of a run: had
// the byte before it been printable, that byte would have been a candidate first.
template <typename Emit>
void for_each_ascii_run(std::span<const std::uint8_t> data, Emit&& emit) {
  static_assert(MIN_STRING_LENGTH == 4, "the candidate masks test runs of four");
  CandidateCursor<ascii_candidates> cursor(data);
  std::size_t from = 0;
  for (std::size_t start; (start = cursor.next(from)) != NO_POSITION;) {
    std::size_t end = end_of_printable(data, start + MIN_STRING_LENGTH);
    emit(std::string_view(reinterpret_cast<const char*>(data.data()) + start, end - start));
    from = end;
  }
}

// Calls emit(view) for every UTF-16LE run of at least MIN_STRING_LENGTH code units 0x0020..0x007E,
// in buffer order; the view holds the low bytes and points into `scratch`, reused between runs.
//
// A code unit that passes at k has a printable, hence nonzero, byte at k and 0x00 at k + 1, so no
// code unit passes at k - 1 or k + 1. A byte-by-byte walk therefore meets every passing code unit,
// and its runs are exactly the maximal chains k, k + 2, k + 4, ... of passing code units. The
// first candidate at or after where the previous chain failed starts a chain: the unit two bytes
// before it would otherwise have been a candidate first, and the unit one byte before cannot
// pass. The last byte never starts a code unit, as in the byte-by-byte walk that stops at n - 1.
template <typename Emit>
void for_each_utf16le_run(std::span<const std::uint8_t> data, std::string& scratch, Emit&& emit) {
  static_assert(MIN_STRING_LENGTH == 4, "the candidate masks test runs of four");
  const std::uint8_t* p = data.data();
  const std::size_t n = data.size();
  CandidateCursor<utf16le_candidates> cursor(data);
  std::size_t from = 0;
  for (std::size_t start; (start = cursor.next(from)) != NO_POSITION;) {
    scratch.clear();
    std::size_t i = start;
    for (; i + 1 < n && is_printable(p[i]) && p[i + 1] == 0; i += 2) {
      scratch.push_back(static_cast<char>(p[i]));
    }
    emit(std::string_view(scratch));
    from = i;
  }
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

UniqueStrings::UniqueStrings()
    : arena_(std::make_unique<std::pmr::monotonic_buffer_resource>(64 * 1024)) {}

bool UniqueStrings::insert(const Entry& entry) {
  bool added = false;
  set_.lazy_emplace(entry, [&](const auto& construct) {
    char* copy = static_cast<char*>(arena_->allocate(entry.text.size(), 1));
    std::memcpy(copy, entry.text.data(), entry.text.size());
    construct(Entry{std::string_view(copy, entry.text.size()), entry.hash});
    added_.emplace_back(copy, entry.text.size());
    added = true;
  });
  return added;
}

std::vector<std::string> extract_ascii_strings(std::span<const std::uint8_t> data) {
  std::vector<std::string> strings;
  for_each_ascii_run(data, [&](std::string_view run) { strings.emplace_back(run); });
  return strings;
}

std::vector<std::string> extract_utf16le_strings(std::span<const std::uint8_t> data) {
  std::vector<std::string> strings;
  std::string scratch;
  for_each_utf16le_run(data, scratch, [&](std::string_view run) { strings.emplace_back(run); });
  return strings;
}

UniqueStrings collect_unique_strings(std::span<const std::uint8_t> data) {
  // Inserting while scanning gives the same set as inserting the two lists in turn, without
  // holding one string per duplicate run.
  UniqueStrings unique;
  // Real files hold a distinct string every few hundred bytes; starting at one per KiB saves the
  // first rounds of growth and costs a file of one repeated string about 25 bytes per KiB.
  unique.reserve(data.size() / 1024);

  // Most lookups miss the cache, and each needs only its own run: the one-byte runs, which view
  // the buffer and so stay valid, are hashed and prefetched PIPELINE_DEPTH runs before they are
  // inserted.
  constexpr std::size_t PIPELINE_DEPTH = 8;
  UniqueStrings::Entry pending[PIPELINE_DEPTH];
  std::size_t queued = 0;
  for_each_ascii_run(data, [&](std::string_view run) {
    UniqueStrings::Entry& slot = pending[queued++ % PIPELINE_DEPTH];
    if (queued > PIPELINE_DEPTH) unique.insert(slot);
    slot = unique.entry(run);
    unique.prefetch(slot);
  });
  const std::size_t first = queued > PIPELINE_DEPTH ? queued - PIPELINE_DEPTH : 0;
  for (std::size_t k = first; k < queued; ++k) unique.insert(pending[k % PIPELINE_DEPTH]);

  // UTF-16LE runs are rare and view a reused scratch buffer: inserted at once.
  std::string scratch;
  for_each_utf16le_run(data, scratch, [&](std::string_view run) { unique.insert(run); });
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
