// Throughput of inspect_pe and inspect_elf over real images of this machine, read at startup.
//
// Each set is a list of files: the PE set from MinGW-w64's DLLs and the signed EFI images, the
// ELF sets from the system's libraries (64-bit, 32-bit and big-endian, mostly without a static
// symbol table) and from the detached debug files of libc6-dbg (large symbol tables). One
// iteration inspects every file of the set once; bytes per second count the files' sizes. A
// set whose files are missing is skipped with a message.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "elf_parser/elf_parser.h"
#include "pe_parser/pe_parser.h"

namespace vandrel {
namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

bool starts_with(const Bytes& bytes, std::initializer_list<std::uint8_t> magic) {
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// Regular files under `directories` whose names end with one of `suffixes` ("" for any)
// and that begin with `magic`; at most `limit` of them, in name order.
std::vector<Bytes> load(const std::vector<std::string>& directories,
                        const std::vector<std::string>& suffixes,
                        std::initializer_list<std::uint8_t> magic, std::size_t limit) {
  std::vector<fs::path> paths;
  for (const std::string& directory : directories) {
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(directory, error)) {
      if (!entry.is_regular_file() || entry.is_symlink()) continue;
      const std::string name = entry.path().filename().string();
      for (const std::string& suffix : suffixes) {
        if (name.ends_with(suffix)) {
          paths.push_back(entry.path());
          break;
        }
      }
    }
  }
  std::sort(paths.begin(), paths.end());
  std::vector<Bytes> files;
  for (const fs::path& path : paths) {
    if (files.size() == limit) break;
    std::ifstream in(path, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (starts_with(bytes, magic)) files.push_back(std::move(bytes));
  }
  return files;
}

const std::vector<Bytes>& pe_files() {
  static const std::vector<Bytes> files =
      load({"/usr/lib/gcc/x86_64-w64-mingw32", "/usr/lib/gcc/i686-w64-mingw32",
            "/usr/x86_64-w64-mingw32/lib", "/usr/lib/grub/x86_64-efi-signed", "/usr/lib/shim"},
           {".dll", ".efi", ".efi.signed"}, {0x4D, 0x5A}, 200);
  return files;
}

const std::vector<Bytes>& elf_library_files() {
  static const std::vector<Bytes> files =
      load({"/usr/lib/x86_64-linux-gnu", "/usr/lib32", "/usr/s390x-linux-gnu/lib",
            "/usr/powerpc-linux-gnu/lib"},
           {".so", ".o"}, {0x7F, 'E', 'L', 'F'}, 400);
  return files;
}

const std::vector<Bytes>& elf_debug_files() {
  static const std::vector<Bytes> files =
      load({"/usr/lib/debug/.build-id"}, {".debug"}, {0x7F, 'E', 'L', 'F'}, 400);
  return files;
}

template <typename Inspect>
void run(benchmark::State& state, const std::vector<Bytes>& files, Inspect inspect) {
  if (files.empty()) {
    state.SkipWithError("no input files on this machine");
    return;
  }
  std::size_t bytes = 0;
  for (const Bytes& file : files) bytes += file.size();
  std::size_t failures = 0;
  for (auto _ : state) {
    failures = 0;
    for (const Bytes& file : files) {
      auto inspection_or_err = inspect(file);
      if (!inspection_or_err) ++failures;
      benchmark::DoNotOptimize(inspection_or_err);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files.size()));
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["rejected"] = static_cast<double>(failures);
}

void BM_InspectPe(benchmark::State& state) {
  run(state, pe_files(), [](const Bytes& file) { return inspect_pe(file); });
}

void BM_InspectElfLibraries(benchmark::State& state) {
  run(state, elf_library_files(), [](const Bytes& file) { return inspect_elf(file); });
}

void BM_InspectElfDebugFiles(benchmark::State& state) {
  run(state, elf_debug_files(), [](const Bytes& file) { return inspect_elf(file); });
}

BENCHMARK(BM_InspectPe)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InspectElfLibraries)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InspectElfDebugFiles)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vandrel
