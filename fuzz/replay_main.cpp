// Replays fuzz inputs without libFuzzer: each argument is a file, or a folder whose files are
// replayed. Lets the harnesses build with any compiler and run their corpus under ctest.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool replay_file(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    return false;
  }
  std::vector<std::uint8_t> contents;
  std::uint8_t chunk[65536];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    contents.insert(contents.end(), chunk, chunk + got);
  }
  std::fclose(file);
  // A heap buffer of exactly the input's size, so that any read past its end is caught by the
  // sanitizers instead of landing in spare capacity.
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[contents.size()]);
  std::copy(contents.begin(), contents.end(), exact.get());
  LLVMFuzzerTestOneInput(exact.get(), contents.size());
  return true;
}

bool replay(const std::string& path, int& count) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    std::fprintf(stderr, "cannot stat %s\n", path.c_str());
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    ++count;
    return replay_file(path);
  }
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  bool ok = true;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    ok = replay(path + "/" + name, count) && ok;
  }
  ::closedir(dir);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool ok = true;
  int count = 0;
  for (int i = 1; i < argc; ++i) ok = replay(argv[i], count) && ok;
  std::printf("replayed %d inputs\n", count);
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
