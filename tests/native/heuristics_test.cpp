// Threat scores, bit for bit, at every step boundary.
#include <gtest/gtest.h>

#include <cmath>

#include "heuristics/heuristics.h"

namespace vandrel {
namespace {

struct ScoreCase {
  double entropy;
  std::uint64_t names;
  std::uint64_t third;  // sections (PE) or symbol count (ELF)
  double expected;
};

class PeScore : public testing::TestWithParam<ScoreCase> {};
class ElfScore : public testing::TestWithParam<ScoreCase> {};

TEST_P(PeScore, IsBitExact) {
  const ScoreCase& c = GetParam();
  EXPECT_EQ(calculate_pe_threat_score(c.entropy, c.names, c.third), c.expected);
}

TEST_P(ElfScore, IsBitExact) {
  const ScoreCase& c = GetParam();
  EXPECT_EQ(calculate_elf_threat_score(c.entropy, c.names, c.third), c.expected);
}

const double kAbove68 = std::nextafter(6.8, 8.0);
const double kAbove72 = std::nextafter(7.2, 8.0);

INSTANTIATE_TEST_SUITE_P(
    Steps, PeScore,
    testing::Values(
        ScoreCase{7.9, 1, 4, 67.5}, ScoreCase{5.0, 0, 5, 11.25},
        // 6.8 falls to the proportional row; left to right it lands one step below 15.3.
        ScoreCase{6.8, 0, 5, std::nextafter(15.3, 0.0)}, ScoreCase{kAbove68, 0, 5, 24.0},
        ScoreCase{7.2, 0, 5, 24.0}, ScoreCase{7.5, 0, 5, 42.0}, ScoreCase{7.8, 0, 5, 51.0},
        ScoreCase{8.0, 0, 5, 60.0}, ScoreCase{0.0, 0, 5, 0.0},
        // Import steps.
        ScoreCase{0.0, 2, 5, 15.0}, ScoreCase{0.0, 3, 5, 21.0}, ScoreCase{0.0, 4, 5, 21.0},
        ScoreCase{0.0, 5, 5, 30.0}, ScoreCase{0.0, 1000, 5, 30.0},
        // Section steps.
        ScoreCase{0.0, 0, 0, 8.0}, ScoreCase{0.0, 0, 1, 6.0}, ScoreCase{0.0, 0, 2, 4.0},
        ScoreCase{0.0, 0, 3, 0.0}, ScoreCase{0.0, 0, 10, 0.0}, ScoreCase{0.0, 0, 11, 2.0},
        ScoreCase{0.0, 0, 15, 2.0}, ScoreCase{0.0, 0, 16, 5.0},
        ScoreCase{0.0, 0, UINT64_MAX, 5.0},
        // The highest reachable score.
        ScoreCase{8.0, 9, 0, 98.0}));

INSTANTIATE_TEST_SUITE_P(
    Steps, ElfScore,
    testing::Values(ScoreCase{7.6, 3, 0, 73.5}, ScoreCase{7.2, 0, 1, 22.5},
                    ScoreCase{kAbove72, 0, 1, 35.0}, ScoreCase{7.5, 0, 1, 35.0},
                    ScoreCase{7.8, 0, 1, 42.5}, ScoreCase{7.9, 0, 1, 50.0},
                    ScoreCase{6.9, 0, 1, 6.9 * 0.125 * 50.0 * 0.5}, ScoreCase{0.0, 0, 0, 10.0},
                    ScoreCase{0.0, 1, 7, 7.5}, ScoreCase{0.0, 2, 7, 15.0},
                    ScoreCase{0.0, 4, 7, 21.0}, ScoreCase{0.0, 6, 7, 30.0},
                    ScoreCase{8.0, 9, 0, 90.0}));

TEST(PeScore, MultiplicationOrderMatters) {
  // E * 0.125 * 30.0 * 0.6 differs from E * 2.25 in the last bit for many E; the score must
  // follow the left-to-right product.
  int differing = 0;
  for (int i = 1; i < 6800; ++i) {
    const double e = i / 1000.0;
    const double expected = e * 0.125 * 30.0 * 0.6 + 0.0 + 0.0;
    EXPECT_EQ(calculate_pe_threat_score(e, 0, 5), expected);
    if (e * 2.25 != expected) ++differing;
  }
  EXPECT_GT(differing, 0);
}

}  // namespace
}  // namespace vandrel
