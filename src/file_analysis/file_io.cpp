// POSIX implementation of type detection and the whole-file read.
#include "file_analysis/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vandrel {
namespace {

// A path holding a NUL would be cut short by open(2) and name a different file: refuse it the way
// the system refuses an invalid name.
int open_read_only(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads up to `size` bytes, retrying interrupted reads. Returns the count, 0 at end of file, or
// -1 with errno set.
ssize_t read_some(int fd, std::uint8_t* out, std::size_t size) {
  ssize_t got;
  do {
    got = ::read(fd, out, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

Error os_error(int code) { return Error{os_error_text(code)}; }

}  // namespace

std::string_view file_type_name(FileType type) {
  switch (type) {
    case FileType::pe:
      return "PE";
    case FileType::elf:
      return "ELF";
    case FileType::unknown:
      return "Unknown";
  }
  return "Unknown";
}

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not point into `buffer`.
  const char* description = ::strerror_r(code, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(code) + ")";
}

FileType detect_file_type(const std::string& path) {
  FileDescriptor file(open_read_only(path));
  if (file.get() < 0) return FileType::unknown;
  std::uint8_t magic[4];
  std::size_t filled = 0;
  while (filled < sizeof magic) {
    ssize_t got = read_some(file.get(), magic + filled, sizeof magic - filled);
    if (got <= 0) return FileType::unknown;
    filled += static_cast<std::size_t>(got);
  }
  if (magic[0] == 0x4D && magic[1] == 0x5A) return FileType::pe;
  if (magic[0] == 0x7F && magic[1] == 0x45 && magic[2] == 0x4C && magic[3] == 0x46) {
    return FileType::elf;
  }
  return FileType::unknown;
}

Result<FileBuffer> read_whole_file(const std::string& path) {
  FileDescriptor file(open_read_only(path));
  if (file.get() < 0) return os_error(errno);

  struct stat info;
  std::size_t capacity = 0;
  if (::fstat(file.get(), &info) == 0 && info.st_size > 0) {
    capacity = static_cast<std::size_t>(info.st_size);
  }

  try {
    FileBuffer buffer;
    buffer.resize(capacity);
    std::size_t used = 0;
    for (;;) {
      if (used == buffer.size()) {
        // Full: probe for end of file before growing, so that a file whose size was reported
        // correctly is never copied.
        std::uint8_t probe[4096];
        ssize_t got = read_some(file.get(), probe, sizeof probe);
        if (got < 0) return os_error(errno);
        if (got == 0) break;
        buffer.resize(used + std::max<std::size_t>(used, static_cast<std::size_t>(got)));
        std::memcpy(buffer.data() + used, probe, static_cast<std::size_t>(got));
        used += static_cast<std::size_t>(got);
        continue;
      }
      ssize_t got = read_some(file.get(), buffer.data() + used, buffer.size() - used);
      if (got < 0) return os_error(errno);
      if (got == 0) break;
      used += static_cast<std::size_t>(got);
    }
    buffer.resize(used);
    return buffer;
  } catch (const std::bad_alloc&) {
    return Error{std::string(OUT_OF_MEMORY_MESSAGE)};
  } catch (const std::length_error&) {
    return Error{std::string(OUT_OF_MEMORY_MESSAGE)};
  }
}

}  // namespace vandrel
