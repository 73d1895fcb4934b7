// Temporary folders for tests, removed with everything in them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fenra::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sorted names in a folder (no "." or "..").
std::vector<std::string> listDir(const std::string& path);

}  // namespace fenra::test

namespace fenra {
std::vector<std::string_view> splitLines(std::string_view text);
}
