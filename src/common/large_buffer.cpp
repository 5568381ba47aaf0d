// Huge-page-aligned anonymous mappings for large buffers.
#include "common/large_buffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace vandrel {
namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

std::size_t round_up_to_huge_page(std::size_t bytes) {
  return (bytes + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
}

class LargeBufferResource final : public std::pmr::memory_resource {
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    if (bytes >= LARGE_BUFFER) return map_large_buffer(bytes);  // 2 MiB aligned
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override {
    if (bytes >= LARGE_BUFFER) {
      unmap_large_buffer(block, bytes);
      return;
    }
    std::pmr::new_delete_resource()->deallocate(block, bytes, alignment);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

}  // namespace

std::pmr::memory_resource* large_buffer_resource() noexcept {
  static LargeBufferResource resource;
  return &resource;
}

void* map_large_buffer(std::size_t bytes) {
  if (bytes > std::numeric_limits<std::size_t>::max() - 2 * HUGE_PAGE) throw std::bad_alloc();
  const std::size_t length = round_up_to_huge_page(bytes);
  // Map one huge page more than needed and trim both ends, so that the buffer starts on a 2 MiB
  // boundary: only aligned 2 MiB ranges can be backed by huge pages.
  const std::size_t mapped = length + HUGE_PAGE;
  void* base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(base);
  const std::uintptr_t aligned = (start + HUGE_PAGE - 1) & ~std::uintptr_t{HUGE_PAGE - 1};
  if (aligned > start) ::munmap(base, aligned - start);
  const std::size_t tail = mapped - (aligned - start) - length;
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  // Only advice: without transparent huge pages (or with them switched off) the buffer simply
  // stays on small pages.
  (void)::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void unmap_large_buffer(void* buffer, std::size_t bytes) noexcept {
  ::munmap(buffer, round_up_to_huge_page(bytes));
}

}  // namespace vandrel
