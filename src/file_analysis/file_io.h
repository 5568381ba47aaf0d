// File intake: type detection from the first bytes and the one whole-file read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/large_buffer.h"
#include "common/result.h"

namespace vandrel {

// Leaves new elements uninitialised on resize: the buffer is about to be overwritten by read(2),
// and zeroing a large buffer first costs more than reading the file. Large buffers are mapped for
// huge pages (see LARGE_BUFFER).
template <typename T>
struct DefaultInitAllocator : LargeBufferAllocator<T> {
  DefaultInitAllocator() = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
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
