// Throughput of the string scans, the distinct-string set and the classification.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "string_extractor/string_extractor.h"

namespace vandrel {
namespace {

// Bytes shaped like a mix of machine code, data and text: random bytes, zero padding,
// identifiers and words (some recurring, some not), log-like lines and a little UTF-16LE text.
std::vector<std::uint8_t> make_input(std::size_t size) {
  static const char* const WORDS[] = {"GetProcAddress", "LoadLibraryA", "kernel32.dll", "error",
                                      "http://example.org/update", "C:\\Windows\\System32",
                                      "SOFTWARE\\Microsoft", "/usr/lib/libc.so.6", "payload",
                                      "192.168.10.20", "QUJDREVGR0hJSktMTU5PUA==", "main"};
  // The fixed seed gives the same bytes on every run, and since generation only stops and
  // truncates at the end, the 1 MiB input is the first MiB of the 64 MiB one.
  std::mt19937_64 rng(42);
  std::vector<std::uint8_t> out;
  // One chunk can overshoot the size by less than 200 bytes, the longest being a 199-byte random
  // run, so the extra 256 avoid a final reallocation.
  out.reserve(size + 256);
  while (out.size() < size) {
    // Out of ten draws, five add a random run, one adds zero padding, two add a NUL-ended word,
    // one adds a unique identifier and one adds a UTF-16LE word.
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
        for (int k = static_cast<int>(rng() % 200); k > 0; --k) out.push_back(rng() & 0xFF);
        break;
      case 5:
        out.insert(out.end(), rng() % 64, 0);
        break;
      case 6:
      case 7: {
        // A recurring word ended by NUL, as a C string sits in a data section.
        std::string word = WORDS[rng() % std::size(WORDS)];
        out.insert(out.end(), word.begin(), word.end());
        out.push_back(0);
        break;
      }
      case 8: {
        // An identifier seen once: distinct strings grow with the input.
        std::string word = "sym_" + std::to_string(rng() % 1000000) + "_v" + std::to_string(rng() % 100);
        out.insert(out.end(), word.begin(), word.end());
        out.push_back('\n');
        break;
      }
      default: {
        // Each character is followed by a zero byte, and the word ends with a two-byte zero
        // terminator.
        std::string word = WORDS[rng() % std::size(WORDS)];
        for (char c : word) {
          out.push_back(static_cast<std::uint8_t>(c));
          out.push_back(0);
        }
        out.push_back(0);
        out.push_back(0);
      }
    }
  }
  // Drops the overshoot so that bytes processed match the argument; the last string may be cut.
  out.resize(size);
  return out;
}

// Holds one input, and a request for a different size rebuilds it, so benchmarks asking for the
// same size share it.
const std::vector<std::uint8_t>& input(std::size_t size) {
  static std::vector<std::uint8_t> cached;
  if (cached.size() != size) cached = make_input(size);
  return cached;
}

void BM_ExtractAsciiStrings(benchmark::State& state) {
  const auto& data = input(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(extract_ascii_strings(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_ExtractUtf16leStrings(benchmark::State& state) {
  const auto& data = input(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(extract_utf16le_strings(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_CollectUniqueStrings(benchmark::State& state) {
  const auto& data = input(static_cast<std::size_t>(state.range(0)));
  std::size_t distinct = 0;
  for (auto _ : state) {
    // Only the size of the last iteration's set is kept, and it is reported as the distinct
    // counter.
    UniqueStrings unique = collect_unique_strings(data);
    distinct = unique.size();
    benchmark::DoNotOptimize(distinct);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["distinct"] = static_cast<double>(distinct);
}

void BM_ClassifyStrings(benchmark::State& state) {
  const auto& data = input(static_cast<std::size_t>(state.range(0)));
  // The set is built once outside the loop, so only classification is timed, and bytes processed
  // count the text of the distinct strings rather than the input.
  const UniqueStrings unique = collect_unique_strings(data);
  std::size_t text_bytes = 0;
  unique.for_each([&](std::string_view text) { text_bytes += text.size(); });
  for (auto _ : state) benchmark::DoNotOptimize(classify_strings(unique));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text_bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * unique.size()));
}

constexpr std::int64_t MIB = 1 << 20;

BENCHMARK(BM_ExtractAsciiStrings)->Arg(MIB)->Arg(64 * MIB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractUtf16leStrings)->Arg(MIB)->Arg(64 * MIB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollectUniqueStrings)->Arg(MIB)->Arg(64 * MIB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClassifyStrings)->Arg(MIB)->Arg(64 * MIB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vandrel
