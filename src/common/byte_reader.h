// ByteReader: bounds-checked reads of fixed-width integers and sub-spans from a byte span.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "common/result.h"

namespace vandrel {

enum class ByteOrder { little, big };

using Bytes = std::span<const std::uint8_t>;

// The two failure texts of every out-of-range read; the image parsers pass them on unchanged.
Error bad_offset_error(std::uint64_t offset);
Error too_big_error(std::uint64_t wanted, std::uint64_t available);

// Reads never leave the span. Offsets and sizes are 64-bit so that sums of 32-bit file fields
// cannot wrap; every check compares against what is left instead of adding first.
class ByteReader {
 public:
  explicit ByteReader(Bytes data, ByteOrder order = ByteOrder::little)
      : data_(data), order_(order) {}

  Bytes data() const { return data_; }
  std::uint64_t size() const { return data_.size(); }
  ByteOrder order() const { return order_; }

  // True when [offset, offset + size) lies inside the data.
  bool contains(std::uint64_t offset, std::uint64_t size) const {
    return offset <= data_.size() && size <= data_.size() - offset;
  }

  Result<Bytes> slice(std::uint64_t offset, std::uint64_t size) const {
    if (offset > data_.size()) return bad_offset_error(offset);
    if (size > data_.size() - offset) return too_big_error(size, data_.size() - offset);
    return data_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
  }

  Result<std::uint8_t> u8(std::uint64_t offset) const { return read<std::uint8_t>(offset); }
  Result<std::uint16_t> u16(std::uint64_t offset) const { return read<std::uint16_t>(offset); }
  Result<std::uint32_t> u32(std::uint64_t offset) const { return read<std::uint32_t>(offset); }
  Result<std::uint64_t> u64(std::uint64_t offset) const { return read<std::uint64_t>(offset); }

  // Unchecked decode for callers that have already sliced the bytes they read from.
  template <typename T>
  static T decode(const std::uint8_t* p, ByteOrder order) {
    T value = 0;
    if (order == ByteOrder::little) {
      for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<T>((value << 8) | p[i]);
    } else {
      for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | p[i]);
    }
    return value;
  }

  template <typename T>
  Result<T> read(std::uint64_t offset) const {
    if (offset > data_.size()) return bad_offset_error(offset);
    if (sizeof(T) > data_.size() - offset) return too_big_error(sizeof(T), data_.size() - offset);
    return decode<T>(data_.data() + offset, order_);
  }

 private:
  Bytes data_;
  ByteOrder order_;
};

// Checked a * b for counts times entry sizes.
inline bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

}  // namespace vandrel
