// Lazily zeroed bitmaps: small ones on the heap, large ones mapped.
#include "common/lazy_bitmap.h"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace vandrel {
namespace {

// From this many words on the bitmap is mapped; below, clearing it costs less than two system
// calls.
constexpr std::size_t MAPPED_FROM_WORDS = 32 * 1024;  // 256 KiB, a 16 MiB range

bool is_mapped(std::size_t word_count) { return word_count >= MAPPED_FROM_WORDS; }

}  // namespace

LazyBitmap::LazyBitmap(std::size_t size) : word_count_(size / 64 + 1) {
  if (!is_mapped(word_count_)) {
    words_ = new std::uint64_t[word_count_]();
    return;
  }
  void* mapped = ::mmap(nullptr, word_count_ * sizeof(std::uint64_t), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  words_ = static_cast<std::uint64_t*>(mapped);
}

LazyBitmap::~LazyBitmap() { release(); }

LazyBitmap::LazyBitmap(LazyBitmap&& other) noexcept
    : words_(std::exchange(other.words_, nullptr)), word_count_(std::exchange(other.word_count_, 0)) {}

LazyBitmap& LazyBitmap::operator=(LazyBitmap&& other) noexcept {
  if (this != &other) {
    release();
    words_ = std::exchange(other.words_, nullptr);
    word_count_ = std::exchange(other.word_count_, 0);
  }
  return *this;
}

void LazyBitmap::release() noexcept {
  if (words_ == nullptr) return;
  if (is_mapped(word_count_)) {
    ::munmap(words_, word_count_ * sizeof(std::uint64_t));
  } else {
    delete[] words_;
  }
  words_ = nullptr;
}

}  // namespace vandrel
