// Throughput of calculate_entropy against a plain four-table byte histogram, the limit it is held to.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "file_analysis/entropy.h"

namespace vandrel {
namespace {

// The reference: four 64-bit tables filled in turn, summed at the end. Nothing else is done, so
// an entropy computation over the same bytes that is as fast has no cost beyond the counting.
std::uint64_t four_table_histogram(const std::vector<std::uint8_t>& data) {
  std::array<std::uint64_t, 256> tables[4] = {};
  const std::uint8_t* p = data.data();
  const std::size_t n = data.size();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++tables[0][p[i]];
    ++tables[1][p[i + 1]];
    ++tables[2][p[i + 2]];
    ++tables[3][p[i + 3]];
  }
  for (; i < n; ++i) ++tables[0][p[i]];
  std::uint64_t checksum = 0;
  for (std::size_t v = 0; v < 256; ++v) {
    checksum += (tables[0][v] + tables[1][v] + tables[2][v] + tables[3][v]) * v;
  }
  return checksum;
}

enum Content : std::int64_t { RANDOM, TEXT, ZEROS };

// Random bytes (compressed or enciphered data), English-like text (few distinct values, many
// repeats) and one repeated value (padding), the worst case for a single table.
std::vector<std::uint8_t> make_input(std::size_t size, Content content) {
  std::vector<std::uint8_t> out(size);
  std::mt19937_64 rng(7);
  static const char TEXT_SAMPLE[] = "the quick brown fox jumps over the lazy dog; 0123456789\n";
  for (std::size_t i = 0; i < size; ++i) {
    switch (content) {
      case RANDOM:
        out[i] = static_cast<std::uint8_t>(rng());
        break;
      case TEXT:
        out[i] = static_cast<std::uint8_t>(TEXT_SAMPLE[rng() % (sizeof TEXT_SAMPLE - 1)]);
        break;
      case ZEROS:
        out[i] = 0;
        break;
    }
  }
  return out;
}

const std::vector<std::uint8_t>& input(std::size_t size, Content content) {
  static std::vector<std::uint8_t> cached[3];
  if (cached[content].size() != size) cached[content] = make_input(size, content);
  return cached[content];
}

void BM_FourTableHistogram(benchmark::State& state) {
  const auto& data = input(static_cast<std::size_t>(state.range(0)),
                           static_cast<Content>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(four_table_histogram(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_CalculateEntropy(benchmark::State& state) {
  const auto& data = input(static_cast<std::size_t>(state.range(0)),
                           static_cast<Content>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(calculate_entropy(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

constexpr std::int64_t KIB = 1 << 10;
constexpr std::int64_t MIB = 1 << 20;

// 4 KiB: a small section, where the fixed cost of the tables and the logarithms shows; 1 MiB: in
// cache; 64 MiB: a large file from memory.
void sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t content : {RANDOM, TEXT, ZEROS}) {
    for (std::int64_t size : {4 * KIB, MIB, 64 * MIB}) b->Args({size, content});
  }
  b->ArgNames({"bytes", "content"});
}

BENCHMARK(BM_FourTableHistogram)->Apply(sizes);
BENCHMARK(BM_CalculateEntropy)->Apply(sizes);

}  // namespace
}  // namespace vandrel
