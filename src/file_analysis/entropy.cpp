// Byte histogram and entropy.
#include "file_analysis/entropy.h"

#include <cmath>

namespace vandrel {

void count_bytes(std::span<const std::uint8_t> bytes, ByteCounts& counts) {
  // Four tables break the store-to-load dependency when the same value repeats.
  ByteCounts partial[4] = {};
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++partial[0][p[i]];
    ++partial[1][p[i + 1]];
    ++partial[2][p[i + 2]];
    ++partial[3][p[i + 3]];
  }
  for (; i < n; ++i) ++partial[0][p[i]];
  for (std::size_t v = 0; v < 256; ++v) {
    counts[v] += partial[0][v] + partial[1][v] + partial[2][v] + partial[3][v];
  }
}

double entropy_from_counts(const ByteCounts& counts, std::uint64_t total) {
  if (total == 0) return 0.0;
  const double n = static_cast<double>(total);
  double sum = 0.0;
  for (std::uint64_t k : counts) {
    if (k == 0) continue;
    const double p = static_cast<double>(k) / n;
    sum -= p * std::log2(p);
  }
  return sum;
}

double calculate_entropy(std::span<const std::uint8_t> bytes) {
  ByteCounts counts = {};
  count_bytes(bytes, counts);
  return entropy_from_counts(counts, bytes.size());
}

}  // namespace vandrel
