// Shannon entropy of byte sequences, in bits per byte.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vandrel {

using ByteCounts = std::array<std::uint64_t, 256>;

// Adds the occurrences of every byte value in `bytes` to `counts`.
void count_bytes(std::span<const std::uint8_t> bytes, ByteCounts& counts);

// Entropy of a distribution given by its counts and their total; 0.0 when total is 0.
// Terms are summed in ascending byte value: -sum(p * log2(p)) with p = k / total.
double entropy_from_counts(const ByteCounts& counts, std::uint64_t total);

// Entropy of `bytes`, 0.0 to 8.0; 0.0 for an empty sequence.
double calculate_entropy(std::span<const std::uint8_t> bytes);

}  // namespace vandrel
