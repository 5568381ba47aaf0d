// PE inspection: counts, suspicious imports and section entropies from the parsed image.
#include "pe_parser/pe_parser.h"

#include <algorithm>
#include <utility>

#include "file_analysis/entropy.h"
#include "pe_parser/pe_image.h"

namespace vandrel {
namespace {

// Byte counts of file ranges. Ranges are counted directly while their total stays near the
// file size; past that (many sections over the same bytes) counts come from cumulative
// checkpoints every CHECKPOINT_SPACING bytes, so no range costs more than two spacings.
class RangeCounter {
 public:
  static constexpr std::uint64_t CHECKPOINT_SPACING = 4096;

  RangeCounter(Bytes file, std::uint64_t total_range_length) : file_(file) {
    if (total_range_length <= 4 * file.size() + (1 << 20)) return;
    const std::size_t checkpoints = file.size() / CHECKPOINT_SPACING + 1;
    cumulative_.resize(checkpoints);
    ByteCounts running = {};
    for (std::size_t k = 0; k < checkpoints; ++k) {
      cumulative_[k] = running;
      const std::uint64_t begin = k * CHECKPOINT_SPACING;
      count_bytes(file.subspan(begin, std::min<std::uint64_t>(CHECKPOINT_SPACING, file.size() - begin)),
                  running);
    }
  }

  // Adds the counts of [begin, end) to `counts`; the range lies inside the file.
  void add(std::uint64_t begin, std::uint64_t end, ByteCounts& counts) const {
    if (cumulative_.empty()) {
      count_bytes(file_.subspan(begin, end - begin), counts);
      return;
    }
    const ByteCounts upper = prefix(end);
    const ByteCounts lower = prefix(begin);
    for (std::size_t v = 0; v < 256; ++v) counts[v] += upper[v] - lower[v];
  }

 private:
  ByteCounts prefix(std::uint64_t end) const {
    const std::uint64_t k = end / CHECKPOINT_SPACING;
    ByteCounts counts = cumulative_[k];
    const std::uint64_t from = k * CHECKPOINT_SPACING;
    count_bytes(file_.subspan(from, end - from), counts);
    return counts;
  }

  Bytes file_;
  std::vector<ByteCounts> cumulative_;
};

}  // namespace

Result<PeInspection> inspect_pe(std::span<const std::uint8_t> file) {
  auto image_or_err = parse_pe_image(file, SUSPICIOUS_PE_IMPORTS);
  if (!image_or_err) return image_or_err.error();
  const PeImage& image = *image_or_err;

  PeInspection result;
  result.import_count = image.import_count;
  result.export_count = image.export_count;
  result.section_count = image.sections.size();
  result.suspicious_imports.reserve(image.watched_import_hits.size());
  for (std::uint8_t index : image.watched_import_hits) {
    result.suspicious_imports.emplace_back(SUSPICIOUS_PE_IMPORTS[index]);
  }

  // PointerToRawData is taken as stored here, without the RVA mapping's rounding.
  auto inside = [&](const PeSectionHeader& s) {
    return std::uint64_t{s.PointerToRawData} + s.SizeOfRawData <= file.size();
  };
  std::uint64_t total = 0;
  for (const PeSectionHeader& s : image.sections) {
    if (inside(s)) total += s.SizeOfRawData;
  }
  const RangeCounter counter(file, total);

  // A linker lays the sections out one after another. When their raw data do not overlap, their
  // counts and those of the gaps between them add up to the whole file's, and every byte of the
  // file is read once; otherwise the whole file is counted on its own.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const PeSectionHeader& s : image.sections) {
    if (inside(s) && s.SizeOfRawData > 0) {
      ranges.emplace_back(s.PointerToRawData, std::uint64_t{s.PointerToRawData} + s.SizeOfRawData);
    }
  }
  std::sort(ranges.begin(), ranges.end());
  const bool disjoint =
      std::adjacent_find(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) {
        return b.first < a.second;
      }) == ranges.end();

  for (const PeSectionHeader& s : image.sections) {
    if (!inside(s)) continue;
    ByteCounts counts = {};
    counter.add(s.PointerToRawData, std::uint64_t{s.PointerToRawData} + s.SizeOfRawData, counts);
    if (disjoint) {
      for (std::size_t v = 0; v < 256; ++v) result.file_byte_counts[v] += counts[v];
    }
    // A VirtualSize beyond the raw data is zero-filled: only the zero count and the length grow.
    std::uint64_t length = s.SizeOfRawData;
    if (s.VirtualSize > s.SizeOfRawData) {
      counts[0] += s.VirtualSize - s.SizeOfRawData;
      length = s.VirtualSize;
    }
    result.section_entropies.push_back(entropy_from_counts(counts, length));
  }

  if (disjoint) {
    std::uint64_t counted_to = 0;
    for (const auto& [begin, end] : ranges) {
      count_bytes(file.subspan(counted_to, begin - counted_to), result.file_byte_counts);
      counted_to = end;
    }
    count_bytes(file.subspan(counted_to), result.file_byte_counts);
  } else {
    count_bytes(file, result.file_byte_counts);
  }
  return result;
}

}  // namespace vandrel
