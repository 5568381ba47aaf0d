// A bitmap over a large range whose memory is only paid for where bits are touched.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vandrel {

// One bit per position of [0, size), all clear at first. A large bitmap is an anonymous mapping,
// which the kernel backs with zeroed pages on first touch: marking a few positions of a big file
// costs the pages holding those bits, not a clear of one bit per byte of the file.
class LazyBitmap {
 public:
  LazyBitmap() = default;
  // Throws std::bad_alloc when the memory cannot be had.
  explicit LazyBitmap(std::size_t size);
  ~LazyBitmap();
  LazyBitmap(LazyBitmap&& other) noexcept;
  LazyBitmap& operator=(LazyBitmap&& other) noexcept;
  LazyBitmap(const LazyBitmap&) = delete;
  LazyBitmap& operator=(const LazyBitmap&) = delete;

  bool empty() const { return words_ == nullptr; }
  // `position` must be below the size.
  bool test(std::size_t position) const { return (words_[position / 64] >> (position % 64)) & 1; }
  void set(std::size_t position) { words_[position / 64] |= std::uint64_t{1} << (position % 64); }

 private:
  void release() noexcept;

  std::uint64_t* words_ = nullptr;
  std::size_t word_count_ = 0;
};

}  // namespace vandrel
