// Entropy, type detection, the whole-file read and analyze_path's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "file_analysis/entropy.h"
#include "file_analysis/file_analysis.h"
#include "file_analysis/file_io.h"
#include "test_files.h"

namespace vandrel {
namespace {

using testing_support::TempFile;
using ByteVector = std::vector<std::uint8_t>;

// Appends the values 0 to distinct-1 in order, `times` times over, so each value appears exactly
// `times` times. For example, (4, 3) gives twelve bytes, each value with p = 1/4.
ByteVector repeated_values(int distinct, int times) {
  ByteVector bytes;
  for (int t = 0; t < times; ++t) {
    for (int v = 0; v < distinct; ++v) bytes.push_back(static_cast<std::uint8_t>(v));
  }
  return bytes;
}

// Each case has equal counts over a power-of-two number of values, so the expected result is
// exact: 2 values give 1 bit, 4 give 2 and 256 give 8. The empty input and a single repeated value
// give 0 at any length.
TEST(Entropy, ExactValues) {
  EXPECT_EQ(calculate_entropy({}), 0.0);
  EXPECT_EQ(calculate_entropy(ByteVector(1, 0x41)), 0.0);
  EXPECT_EQ(calculate_entropy(ByteVector(100003, 0xFF)), 0.0);
  EXPECT_EQ(calculate_entropy(repeated_values(2, 7)), 1.0);
  EXPECT_EQ(calculate_entropy(repeated_values(4, 3)), 2.0);
  EXPECT_EQ(calculate_entropy(repeated_values(256, 1)), 8.0);
  EXPECT_EQ(calculate_entropy(repeated_values(256, 37)), 8.0);
}

// The 10007 bytes take 19 values. Shuffling moves only their positions, so exact equality shows
// the result depends on the counts alone. The bounds keep it above 4 and at most log2(19), about
// 4.25, which is the uniform maximum.
TEST(Entropy, DependsOnlyOnTheCounts) {
  std::mt19937 rng(7);
  ByteVector bytes(10007);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() % 19);
  const double before = calculate_entropy(bytes);
  std::shuffle(bytes.begin(), bytes.end(), rng);
  EXPECT_EQ(calculate_entropy(bytes), before);  // terms are summed in byte-value order
  EXPECT_GT(before, 4.0);
  EXPECT_LT(before, std::log2(19.0) + 1e-12);
}

// Small buffers and large ones are counted differently; both must give each byte's exact count,
// whatever the length modulo the word size and whatever the content.
TEST(Entropy, CountsEveryByteExactlyAtAnySize) {
  // The sizes cover empty, less than a word, an odd size past 4 KiB, and 1 MiB exactly or with
  // remainders of 5 and 3.
  std::mt19937 rng(11);
  for (std::size_t size : {std::size_t{0}, std::size_t{7}, std::size_t{4099}, std::size_t{1} << 20,
                           (std::size_t{1} << 20) + 5, (std::size_t{3} << 20) + 3}) {
    // Content 0 is random. Content 1 is all zeros, so one counter takes every hit. Content 2 puts
    // 0xCC at every third byte and values 0 to 3 elsewhere.
    for (int content = 0; content < 3; ++content) {
      ByteVector bytes(size);
      for (std::size_t k = 0; k < size; ++k) {
        bytes[k] = content == 0   ? static_cast<std::uint8_t>(rng())
                   : content == 1 ? std::uint8_t{0}
                                  : static_cast<std::uint8_t>(k % 3 == 0 ? 0xCC : rng() % 4);
      }
      // The reference counts one byte at a time, with no fast path to share a fault with.
      ByteCounts expected = {};
      for (std::uint8_t b : bytes) ++expected[b];
      expected[0x41] += 9;  // counts are added to what is there
      ByteCounts counts = {};
      // Counter 0x41 is preset to 9 and also raised by 9 in the reference, so a count_bytes that
      // cleared the array first would fail.
      counts[0x41] = 9;
      count_bytes(bytes, counts);
      ASSERT_EQ(counts, expected) << "size " << size << ", content " << content;
    }
  }
}

// The sum of -p * log2(p) over the counts in ascending byte value, with nothing shared between
// terms: small counts recur and may be worked out once, but the result must not move a bit.
TEST(Entropy, FromCountsIsTheTermByTermSum) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 2000; ++round) {
    ByteCounts counts = {};
    // Rounds cycle through a limit of 4, 70 and 2^20. The small limits make equal counts recur
    // often, which tests any reuse of a worked-out term.
    const std::uint64_t limit = round % 3 == 0 ? 4 : round % 3 == 1 ? 70 : 1u << 20;
    std::uint64_t total = 0;
    for (auto& k : counts) {
      // One count in four is forced to zero, and the others can also come out zero.
      k = rng() % 4 == 0 ? 0 : rng() % limit;
      total += k;
    }
    double expected = 0.0;
    for (std::uint64_t k : counts) {
      // Zero counts are skipped, because p = 0 would give 0 * log2(0), which is NaN.
      if (k == 0) continue;
      const double p = static_cast<double>(k) / static_cast<double>(total);
      expected -= p * std::log2(p);
    }
    // If every count is zero, the total is 0 and the expected result is 0.0 rather than a division
    // by zero.
    ASSERT_EQ(entropy_from_counts(counts, total), total == 0 ? 0.0 : expected) << round;
  }
}

TEST(Entropy, ZeroExtensionThroughCounts) {
  // Every byte value twice, then 0xE00 zeros: what a section of 0x200 raw bytes and a VirtualSize
  // of 0x1000 is measured over.
  ByteVector raw = repeated_values(256, 2);
  ByteVector extended = raw;
  // The explicitly zero-filled 0x1000-byte buffer is the reference for the count-based shortcut.
  extended.resize(0x1000, 0);
  ByteCounts counts = {};
  count_bytes(raw, counts);
  // Adding 0xE00 to the zero counter stands for the zero tail without allocating it. Value 0 then
  // has 3586 of 4096 bytes (p ≈ 0.875), and the other 255 values have p = 1/2048 each. Summed,
  // this gives about 1.369 + 0.168 ≈ 1.54.
  counts[0] += 0xE00;
  EXPECT_EQ(entropy_from_counts(counts, 0x1000), calculate_entropy(extended));
  EXPECT_NEAR(calculate_entropy(extended), 1.54, 0.005);
}

// The name becomes the test's suffix through the naming lambda.
struct Detection {
  const char* name;
  ByteVector contents;
  FileType type;
};

class DetectFileType : public testing::TestWithParam<Detection> {};

TEST_P(DetectFileType, FromTheFirstFourBytes) {
  TempFile file(GetParam().contents);
  EXPECT_EQ(detect_file_type(file.path()), GetParam().type);
}

// Fewer than four bytes give unknown even when the prefix matches. Given four bytes, MZ wins on
// its first two whatever follows, and the magic check is case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Cases, DetectFileType,
    testing::Values(Detection{"Empty", {}, FileType::unknown},
                    Detection{"TwoBytesMZ", {0x4D, 0x5A}, FileType::unknown},
                    Detection{"ThreeBytesElf", {0x7F, 0x45, 0x4C}, FileType::unknown},
                    Detection{"FourBytesMZ", {0x4D, 0x5A, 0x00, 0x00}, FileType::pe},
                    Detection{"MZThenElfBytes", {0x4D, 0x5A, 0x7F, 0x45}, FileType::pe},
                    Detection{"Elf", {0x7F, 0x45, 0x4C, 0x46}, FileType::elf},
                    Detection{"LowercaseMz", {0x6D, 0x7A, 0x00, 0x00}, FileType::unknown},
                    Detection{"Text", {'h', 'e', 'l', 'l', 'o'}, FileType::unknown}),
    [](const auto& info) { return std::string(info.param.name); });

// Paths that cannot be opened give unknown rather than an error.
TEST(DetectFileType, UnopenablePathsAreUnknown) {
  TempFile file(ByteVector{0x7F, 0x45, 0x4C, 0x46});
  EXPECT_EQ(detect_file_type(file.path() + ".missing"), FileType::unknown);
  EXPECT_EQ(detect_file_type(file.dir()), FileType::unknown);
  // Cut at the NUL, this path would name the ELF file itself.
  EXPECT_EQ(detect_file_type(file.path() + std::string("\0x", 2)), FileType::unknown);
}

TEST(ReadWholeFile, ReadsEverythingAndReportsOsErrors) {
  // The pattern i * 7 wraps modulo 256, so bytes that are dropped or misordered across chunks
  // change the comparison.
  ByteVector contents(3 * 1024 * 1024 + 17);
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<std::uint8_t>(i * 7);
  TempFile file(contents);
  auto buffer_or_err = read_whole_file(file.path());
  ASSERT_TRUE(buffer_or_err);
  EXPECT_TRUE(std::equal(buffer_or_err->begin(), buffer_or_err->end(), contents.begin(),
                         contents.end()));

  // Error messages are the OS description followed by the errno: 2, 21 and 22 here.
  EXPECT_EQ(read_whole_file(file.path() + ".missing").error().message,
            "No such file or directory (os error 2)");
  EXPECT_EQ(read_whole_file(file.dir()).error().message, "Is a directory (os error 21)");
  EXPECT_EQ(read_whole_file(file.path() + std::string("\0", 1)).error().message,
            "Invalid argument (os error 22)");
}

TEST(ReadWholeFile, GrowsPastTheReportedSize) {
  // Files under /proc report a size of 0 but have contents.
  auto buffer_or_err = read_whole_file("/proc/self/maps");
  ASSERT_TRUE(buffer_or_err);
  EXPECT_GT(buffer_or_err->size(), 0u);
}

struct Refusal {
  const char* name;
  ByteVector contents;
  ExceptionKind exception;
};

class AnalyzePathRefusal : public testing::TestWithParam<Refusal> {};

// Only value_error refusals carry a fixed message, so runtime_error messages are not checked.
TEST_P(AnalyzePathRefusal, NamesTheException) {
  TempFile file(GetParam().contents);
  auto record_or_err = analyze_path(file.path());
  ASSERT_FALSE(record_or_err);
  EXPECT_EQ(record_or_err.error().exception, GetParam().exception);
  if (GetParam().exception == ExceptionKind::value_error) {
    EXPECT_EQ(record_or_err.error().message, "Unsupported file type");
  }
}

// Empty and text files have no known magic and give value_error. Four recognised magic bytes with
// nothing after them pass detection, but analysis then fails with runtime_error.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnalyzePathRefusal,
    testing::Values(Refusal{"Empty", {}, ExceptionKind::value_error},
                    Refusal{"Text", {'t', 'e', 'x', 't', '\n'}, ExceptionKind::value_error},
                    Refusal{"ShortMZ", {0x4D, 0x5A, 0x00, 0x00}, ExceptionKind::runtime_error},
                    Refusal{"CutElf", {0x7F, 0x45, 0x4C, 0x46}, ExceptionKind::runtime_error}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AnalyzePath, MissingFileIsUnsupported) {
  // A missing path gives the unsupported-type value_error, not an OS error, just as detection
  // returns unknown for unopenable paths.
  auto record_or_err = analyze_path("/nonexistent/vandrel/file");
  ASSERT_FALSE(record_or_err);
  EXPECT_EQ(record_or_err.error().exception, ExceptionKind::value_error);
  EXPECT_EQ(record_or_err.error().message, "Unsupported file type");
}

}  // namespace
}  // namespace vandrel
