// ByteReader bounds, byte orders and failure texts; Result branches.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "common/byte_reader.h"
#include "common/lazy_bitmap.h"
#include "common/utf8.h"

namespace vandrel {
namespace {

// Eight distinct bytes, so each decoded value shows which byte landed in which position; offset 8
// is the end of the buffer.
const std::vector<std::uint8_t> kBytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

TEST(ByteReader, DecodesBothByteOrders) {
  ByteReader little(kBytes, ByteOrder::little);
  ByteReader big(kBytes, ByteOrder::big);
  // In little order the first byte is the low one, so bytes 01 02 give 0x0201; in big order the
  // first byte is the high one, giving 0x0102. The u32 and u64 cases follow the same rule over
  // four and eight bytes.
  EXPECT_EQ(*little.u16(0), 0x0201);
  EXPECT_EQ(*big.u16(0), 0x0102);
  EXPECT_EQ(*little.u32(4), 0x08070605u);
  EXPECT_EQ(*big.u32(4), 0x05060708u);
  EXPECT_EQ(*little.u64(0), 0x0807060504030201ull);
  EXPECT_EQ(*big.u64(0), 0x0102030405060708ull);
  EXPECT_EQ(*little.u8(7), 0x08);
}

// One rejected slice request: the offset, the length and the exact error text the reader must
// produce for them.
struct OutOfRange {
  std::uint64_t offset;
  std::uint64_t size;
  const char* message;
};

class ByteReaderOutOfRange : public testing::TestWithParam<OutOfRange> {};

// The expected texts take two forms: "bad offset N" when the offset itself lies past the 8-byte
// end, otherwise "type is too big (size) for remaining", where remaining is 8 minus the offset.
TEST_P(ByteReaderOutOfRange, FailsWithTheReadersText) {
  ByteReader reader(kBytes);
  auto slice_or_err = reader.slice(GetParam().offset, GetParam().size);
  ASSERT_FALSE(slice_or_err);
  EXPECT_EQ(slice_or_err.error().message, GetParam().message);
}

// Offset 9 is past the end; 6 + 4 needs 4 bytes with 2 left; offset 8 is a valid position that
// leaves 0; a maximal size at 4 must be reported as too big instead of wrapping to a small sum; a
// maximal offset fails the offset check before any size arithmetic.
INSTANTIATE_TEST_SUITE_P(
    Cases, ByteReaderOutOfRange,
    testing::Values(OutOfRange{9, 0, "bad offset 9"}, OutOfRange{6, 4, "type is too big (4) for 2"},
                    OutOfRange{8, 1, "type is too big (1) for 0"},
                    // Offset plus size would wrap in 64 bits.
                    OutOfRange{4, std::numeric_limits<std::uint64_t>::max(),
                               "type is too big (18446744073709551615) for 4"},
                    OutOfRange{std::numeric_limits<std::uint64_t>::max(), 1,
                               "bad offset 18446744073709551615"}));

// An offset equal to the buffer size is a valid position, so a zero-length slice there succeeds.
// Integer reads report overruns with the same two texts as slice.
TEST(ByteReader, SliceAtTheEndIsEmptyAndIntegerReadsPastItFail) {
  ByteReader reader(kBytes);
  auto empty_or_err = reader.slice(8, 0);
  ASSERT_TRUE(empty_or_err);
  EXPECT_TRUE(empty_or_err->empty());
  EXPECT_EQ(reader.u32(6).error().message, "type is too big (4) for 2");
  EXPECT_EQ(reader.u64(100).error().message, "bad offset 100");
}

// A Result holds either a value or an Error, and reading the branch it does not hold throws
// InternalFault.
TEST(Result, WrongBranchAccessIsAnInternalFault) {
  Result<int> value(7);
  Result<int> error(Error{"no"});
  EXPECT_TRUE(value);
  EXPECT_EQ(*value, 7);
  EXPECT_FALSE(error);
  EXPECT_EQ(error.error().message, "no");
  EXPECT_THROW((void)value.error(), InternalFault);
  EXPECT_THROW((void)*error, InternalFault);
}

// The validator steps over ASCII a word at a time: a bad or good multi-byte sequence must be
// seen wherever it falls in a word, and the count is the valid bytes before it.
TEST(Utf8ValidPrefix, FindsTheFirstBadSequenceAtAnyOffset) {
  // Each bad sequence is appended straight after valid text, so the expected count is exactly the
  // length of that valid text.
  const std::vector<std::vector<std::uint8_t>> bad = {
      {0x80}, {0xC3, 0x28}, {0xC0, 0x80}, {0xED, 0xA0, 0x80}, {0xF4, 0x90, 0x80, 0x80}, {0xE2, 0x82}};
  const std::vector<std::uint8_t> good = {0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80};
  // Twenty leading-ASCII lengths shift the multi-byte run through every start position modulo any
  // word size up to 16 bytes.
  for (std::size_t offset = 0; offset < 20; ++offset) {
    std::vector<std::uint8_t> text(offset, 'a');
    text.insert(text.end(), good.begin(), good.end());
    // Trailing ASCII after the good run keeps the validator stepping after it has handled the
    // multi-byte bytes.
    text.insert(text.end(), 11, 'b');
    EXPECT_EQ(utf8_valid_prefix(text), text.size()) << offset;
    for (const auto& sequence : bad) {
      std::vector<std::uint8_t> broken = text;
      broken.insert(broken.end(), sequence.begin(), sequence.end());
      // Valid ASCII after the bad sequence means the count can only come out right if the
      // validator stops at the bad bytes, not at the end of the input.
      broken.insert(broken.end(), 9, 'c');
      EXPECT_EQ(utf8_valid_prefix(broken), text.size()) << offset;
    }
  }
}

// Small bitmaps live on the heap, large ones are mapped; both start clear and keep their bits
// through a move.
TEST(LazyBitmap, StartsClearAndKeepsEveryBitSet) {
  // One bitmap of a few bits, one just past 4096 bits and one of 64 Mi bits.
  for (std::size_t size : {std::size_t{7}, std::size_t{4097}, std::size_t{64} << 20}) {
    LazyBitmap bits(size);
    ASSERT_FALSE(bits.empty());
    // The first bit, the last bit and two inside. Bit 1 is never among them (size 7 gives {0, 2,
    // 4, 6}), so the final check shows that unmarked bits stay clear.
    const std::vector<std::size_t> marked = {0, size / 3, size / 2 + 1, size - 1};
    for (std::size_t position : marked) EXPECT_FALSE(bits.test(position));
    for (std::size_t position : marked) bits.set(position);
    LazyBitmap moved = std::move(bits);
    // After the move the source reports empty, and the bits can only be found in the target.
    EXPECT_TRUE(bits.empty());
    for (std::size_t position : marked) EXPECT_TRUE(moved.test(position)) << size;
    EXPECT_FALSE(moved.test(1));
  }
}

}  // namespace
}  // namespace vandrel
