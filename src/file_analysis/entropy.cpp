// Byte histogram and entropy.
#include "file_analysis/entropy.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace vandrel {

namespace {

// From this size on, counting byte pairs pays for the pair table's setup and fold.
constexpr std::size_t PAIR_COUNTING_FROM = std::size_t{1} << 20;
// A pair counter gains at most four per 8 bytes, so no counter of a block this long can
// overflow 32 bits.
constexpr std::size_t PAIR_BLOCK = std::size_t{1} << 32;
constexpr std::size_t PAIRS = std::size_t{1} << 16;

// Below PAIR_COUNTING_FROM bytes, so 32-bit counters cannot overflow.
void count_with_four_tables(const std::uint8_t* p, std::size_t n, ByteCounts& counts) {
  // Four tables break the store-to-load dependency when the same value repeats; four bytes are
  // taken per load.
  std::uint32_t partial[4][256] = {};
  std::uint32_t zero_words = 0;  // only counted, as in count_by_pairs
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    std::uint32_t word;
    std::memcpy(&word, p + i, sizeof word);
    if (word == 0) {
      ++zero_words;
      continue;
    }
    ++partial[0][word & 0xFF];
    ++partial[1][(word >> 8) & 0xFF];
    ++partial[2][(word >> 16) & 0xFF];
    ++partial[3][word >> 24];
  }
  for (; i < n; ++i) ++partial[0][p[i]];
  counts[0] += std::uint64_t{4} * zero_words;
  for (std::size_t v = 0; v < 256; ++v) {
    counts[v] += std::uint64_t{partial[0][v]} + partial[1][v] + partial[2][v] + partial[3][v];
  }
}

// Counts the 16-bit pairs of each 8-byte word in one table (256 KiB, held in L2), then adds
// every pair's count to both of its bytes: half as many increments as counting bytes, and the
// long runs of zeros and padding in executables cost no more than any other content.
void count_by_pairs(const std::uint8_t* p, std::size_t n, ByteCounts& counts) {
  auto pairs = std::make_unique<std::uint32_t[]>(PAIRS);
  // Zero words, common in executables' padding and tables, are only counted.
  std::uint64_t zero_words = 0;
  std::size_t i = 0;
  while (n - i >= 8) {
    const std::size_t block_end = i + std::min(n - i, PAIR_BLOCK) / 8 * 8;
    for (; i < block_end; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      if (word == 0) {
        ++zero_words;
        continue;
      }
      ++pairs[word & 0xFFFF];
      ++pairs[(word >> 16) & 0xFFFF];
      ++pairs[(word >> 32) & 0xFFFF];
      ++pairs[word >> 48];
    }
    // Row by row, so that both sums run down contiguous counters (and vectorise).
    ByteCounts low = {};
    for (std::size_t high = 0; high < 256; ++high) {
      const std::uint32_t* row = pairs.get() + high * 256;
      std::uint64_t row_sum = 0;
      for (std::size_t v = 0; v < 256; ++v) {
        row_sum += row[v];
        low[v] += row[v];
      }
      counts[high] += row_sum;
    }
    for (std::size_t v = 0; v < 256; ++v) counts[v] += low[v];
    if (n - i >= 8) std::fill_n(pairs.get(), PAIRS, 0u);
  }
  counts[0] += 8 * zero_words;
  for (; i < n; ++i) ++counts[p[i]];
}

}  // namespace

void count_bytes(std::span<const std::uint8_t> bytes, ByteCounts& counts) {
  static_assert(PAIR_COUNTING_FROM <= std::size_t{1} << 32);
  if (bytes.size() >= PAIR_COUNTING_FROM) {
    count_by_pairs(bytes.data(), bytes.size(), counts);
  } else {
    count_with_four_tables(bytes.data(), bytes.size(), counts);
  }
}

double entropy_from_counts(const ByteCounts& counts, std::uint64_t total) {
  if (total == 0) return 0.0;
  const double n = static_cast<double>(total);
  auto term = [n](std::uint64_t k) {
    const double p = static_cast<double>(k) / n;
    return p * std::log2(p);
  };
  // Short inputs repeat a few small counts over and over: each small count's term is worked out
  // once. The terms and their order are unchanged, so is the sum, bit for bit.
  constexpr std::uint64_t REMEMBERED = 64;
  std::array<double, REMEMBERED> remembered;
  std::uint64_t known = 0;  // bit k: the term of count k is in remembered[k]
  double sum = 0.0;
  for (std::uint64_t k : counts) {
    if (k == 0) continue;
    if (k >= REMEMBERED) {
      sum -= term(k);
      continue;
    }
    if (!(known >> k & 1)) {
      remembered[k] = term(k);
      known |= std::uint64_t{1} << k;
    }
    sum -= remembered[k];
  }
  return sum;
}

double calculate_entropy(std::span<const std::uint8_t> bytes) {
  ByteCounts counts = {};
  count_bytes(bytes, counts);
  return entropy_from_counts(counts, bytes.size());
}

}  // namespace vandrel
