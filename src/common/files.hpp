// Files and folders with owner-only modes, and whole-file replacement by rename.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace fenra::files {

// Owns one descriptor and closes it when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

inline constexpr unsigned dirMode = 0700;
inline constexpr unsigned fileMode = 0600;

// Creates the folder and its missing parents with mode 0700. An existing folder is fine.
Status makeDirs(const std::string& path);

// Reads a whole file; more than maxBytes is an error (the file is not read further).
Result<std::string> readFile(const std::string& path, std::size_t maxBytes = 16u << 20);

// Creates or truncates the file with mode 0600 and writes the data.
Status writeFile(const std::string& path, std::string_view data);

// Writes the data to a temporary file beside the target and renames it over the target, so a
// reader sees the old file or the new one, never a part.
Status writeFileAtomic(const std::string& path, std::string_view data);

// Removes a file; a file that is already gone is not an error.
Status removeFile(const std::string& path);

bool exists(const std::string& path);

// The process id a pid file holds: decimal, white space around it allowed, greater than 0 and
// within the range of a process id. Nothing for a missing or unreadable file or anything else.
std::optional<pid_t> readPid(const std::string& path);

// The system's temporary folder: TMPDIR when set and not empty, else /tmp.
std::string tempDir();

// The user's home folder: HOME when set and not empty, else the account's entry; empty when
// neither says.
std::string homeDir();

// Joins two path pieces with one "/".
std::string join(std::string_view a, std::string_view b);

}  // namespace fenra::files
