// File intake: type detection from the first bytes and the one whole-file read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace vandrel {

// Buffers from this size on are mapped on their own, 2 MiB aligned, and offered to the kernel for
// transparent huge pages: reading a large file into fresh memory then takes one page fault per
// 2 MiB instead of one per 4 KiB, and the passes over the bytes miss the TLB far less often.
inline constexpr std::size_t LARGE_FILE_BUFFER = std::size_t{4} << 20;

// Maps at least `bytes` bytes for a large buffer; throws std::bad_alloc when it cannot.
void* map_large_buffer(std::size_t bytes);
// Unmaps a buffer of `bytes` bytes obtained from map_large_buffer.
void unmap_large_buffer(void* buffer, std::size_t bytes) noexcept;

// Leaves new elements uninitialised on resize: the buffer is about to be overwritten by read(2),
// and zeroing a large buffer first costs more than reading the file. Large buffers are mapped
// (see LARGE_FILE_BUFFER); the vector hands deallocate the capacity it allocated, so both sides
// agree on which kind a buffer is.
template <typename T>
struct DefaultInitAllocator {
  using value_type = T;

  DefaultInitAllocator() = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    if (n * sizeof(T) >= LARGE_FILE_BUFFER) return static_cast<T*>(map_large_buffer(n * sizeof(T)));
    return std::allocator<T>{}.allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) >= LARGE_FILE_BUFFER) {
      unmap_large_buffer(p, n * sizeof(T));
      return;
    }
    std::allocator<T>{}.deallocate(p, n);
  }

  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  template <typename U>
  friend bool operator==(const DefaultInitAllocator&, const DefaultInitAllocator<U>&) noexcept {
    return true;
  }
};

using FileBuffer = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

inline constexpr std::string_view OUT_OF_MEMORY_MESSAGE = "out of memory";

enum class FileType { pe, elf, unknown };

// "PE", "ELF" or "Unknown".
std::string_view file_type_name(FileType type);

// The system's description of errno value `code`, then " (os error <code>)".
std::string os_error_text(int code);

// Opens `path`, reads its first four bytes and closes it: PE when they start with "MZ", ELF when
// they are 0x7F 'E' 'L' 'F', otherwise (also when the file cannot be opened or is shorter than four
// bytes) unknown. Never fails.
FileType detect_file_type(const std::string& path);

// Reads the whole file at `path` into one buffer. The file's current size is only the initial
// capacity; there is no upper limit. Fails with the operating-system error text, or with
// "out of memory" when the contents cannot be held.
Result<FileBuffer> read_whole_file(const std::string& path);

}  // namespace vandrel
