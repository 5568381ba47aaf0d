// The machine's limits for the side-by-side runner: reads the files named on standard input (one
// path a line) the plainest way, open, read whole, close, and optionally counts their bytes
// with a four-table histogram. Prints one JSON line with the wall and CPU seconds of the work
// (process start and the reading of the list excluded), the bytes read and a checksum that
// keeps the compiler from dropping the counting.
//
//   read_limit read|entropy < paths
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
constexpr std::size_t LARGE = std::size_t{4} << 20;

// The same memory as the module takes for a file: fresh, uninitialised, 2 MiB aligned and
// offered for huge pages from 4 MiB on.
struct Buffer {
  std::uint8_t* data = nullptr;
  std::size_t length = 0;
  bool mapped = false;

  explicit Buffer(std::size_t size) {
    length = size == 0 ? 1 : size;
    if (length >= LARGE) {
      length = (length + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
      void* p = ::aligned_alloc(HUGE_PAGE, length);
      if (p == nullptr) std::abort();
      ::madvise(p, length, MADV_HUGEPAGE);
      data = static_cast<std::uint8_t*>(p);
      mapped = true;
    } else {
      data = static_cast<std::uint8_t*>(std::malloc(length));
      if (data == nullptr) std::abort();
    }
  }
  ~Buffer() { std::free(data); }
};

std::uint64_t four_table_checksum(const std::uint8_t* p, std::size_t n) {
  std::uint64_t tables[4][256] = {};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++tables[0][p[i]];
    ++tables[1][p[i + 1]];
    ++tables[2][p[i + 2]];
    ++tables[3][p[i + 3]];
  }
  for (; i < n; ++i) ++tables[0][p[i]];
  std::uint64_t checksum = 0;
  for (std::size_t v = 0; v < 256; ++v) {
    checksum += (tables[0][v] + tables[1][v] + tables[2][v] + tables[3][v]) * v;
  }
  return checksum;
}

double cpu_seconds() {
  timespec t;
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "read") != 0 && std::strcmp(argv[1], "entropy") != 0)) {
    std::fprintf(stderr, "usage: read_limit read|entropy < paths\n");
    return 2;
  }
  const bool count = std::strcmp(argv[1], "entropy") == 0;
  std::vector<std::string> paths;
  for (std::string line; std::getline(std::cin, line);) {
    if (!line.empty()) paths.push_back(line);
  }

  const auto wall_start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_seconds();
  std::uint64_t bytes = 0;
  std::uint64_t checksum = 0;
  for (const std::string& path : paths) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info;
    if (::fstat(fd, &info) != 0) {
      ::close(fd);
      continue;
    }
    Buffer buffer(static_cast<std::size_t>(info.st_size));
    std::size_t used = 0;
    while (used < static_cast<std::size_t>(info.st_size)) {
      const ssize_t got = ::read(fd, buffer.data + used, static_cast<std::size_t>(info.st_size) - used);
      if (got <= 0) break;
      used += static_cast<std::size_t>(got);
    }
    ::close(fd);
    bytes += used;
    checksum += count ? four_table_checksum(buffer.data, used) : buffer.data[used / 2];
  }
  const double cpu = cpu_seconds() - cpu_start;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  std::printf("{\"seconds\": %.6f, \"cpu\": %.6f, \"bytes\": %llu, \"files\": %zu, \"checksum\": %llu}\n",
              wall, cpu, static_cast<unsigned long long>(bytes), paths.size(),
              static_cast<unsigned long long>(checksum));
  return 0;
}
