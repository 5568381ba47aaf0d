// Temporary files for tests that go through the file system.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vandrel::testing_support {

// A file in a fresh temporary directory, removed with its directory at scope exit.
class TempFile {
 public:
  explicit TempFile(const std::vector<std::uint8_t>& contents) {
    char dir_template[] = "/tmp/vandrel-test-XXXXXX";
    dir_ = ::mkdtemp(dir_template);
    path_ = dir_ + "/file";
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    if (!contents.empty()) std::fwrite(contents.data(), 1, contents.size(), f);
    std::fclose(f);
  }
  explicit TempFile(const std::string& text) : TempFile(std::vector<std::uint8_t>(text.begin(), text.end())) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace vandrel::testing_support
