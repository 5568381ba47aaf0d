// Memory for large working buffers: mapped on its own, 2 MiB aligned and offered to the kernel
// for transparent huge pages.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <memory_resource>
#include <new>

namespace vandrel {

// Buffers from this size on are mapped on their own, 2 MiB aligned, and offered to the kernel for
// transparent huge pages: filling a large buffer then takes one page fault per 2 MiB instead of
// one per 4 KiB, and the passes over it (or random probes into it) miss the TLB far less often.
inline constexpr std::size_t LARGE_BUFFER = std::size_t{4} << 20;

// Maps at least `bytes` bytes for a large buffer; throws std::bad_alloc when it cannot.
void* map_large_buffer(std::size_t bytes);
// Unmaps a buffer of `bytes` bytes obtained from map_large_buffer.
void unmap_large_buffer(void* buffer, std::size_t bytes) noexcept;

// std::allocator, except that allocations of LARGE_BUFFER bytes or more are mapped with
// map_large_buffer. Containers hand deallocate the size they allocated, so both sides agree on
// which kind a block is.
template <typename T>
struct LargeBufferAllocator {
  using value_type = T;

  LargeBufferAllocator() = default;
  template <typename U>
  LargeBufferAllocator(const LargeBufferAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    if (n * sizeof(T) >= LARGE_BUFFER) return static_cast<T*>(map_large_buffer(n * sizeof(T)));
    return std::allocator<T>{}.allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) >= LARGE_BUFFER) {
      unmap_large_buffer(p, n * sizeof(T));
      return;
    }
    std::allocator<T>{}.deallocate(p, n);
  }

  template <typename U>
  friend bool operator==(const LargeBufferAllocator&, const LargeBufferAllocator<U>&) noexcept {
    return true;
  }
};

// Serves blocks of LARGE_BUFFER bytes or more with map_large_buffer and smaller ones from the
// heap; for the chunks of a std::pmr arena. One process-wide instance, without state.
std::pmr::memory_resource* large_buffer_resource() noexcept;

}  // namespace vandrel
