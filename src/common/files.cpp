/*
 * Wraps POSIX file calls so that failures come back as a Status or Result naming the call, the
 * path and the errno. Both file writers send their bytes through writeAll and close the descriptor
 * themselves whether or not that worked, keeping the first error. readPid builds on readFile with
 * a small size cap. The functions share no state, so calls depend on each other only through the
 * file system.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "common/crypto.hpp"
#include "common/text.hpp"

namespace fenra::files {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // write may accept only part of the data, so the loop drops what was taken and sends the rest;
    // a signal before any byte was written just repeats the call.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // A zero result alone is not enough: getpwuid_r also returns 0 when the user has no entry, and
  // then leaves found null.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    // pw_dir points into buf, so it has to be copied into the returned string before this frame
    // ends.
    return found->pw_dir;
  }
  return std::string();
}

std::string join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (out.empty()) return std::string(b);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

Status makeDirs(const std::string& path) {
  if (path.empty()) return fail(Error::fromErrno("mkdir", path, EINVAL));
  std::size_t pos = 0;
  for (;;) {
    // Searching from pos + 1 steps over a leading slash: "/a/b" gives "/a", then "/a/b" when no
    // slash is left and substr takes the whole path.
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), dirMode) != 0 && errno != EEXIST) {
      return fail(Error::fromErrno("mkdir", part, errno));
    }
    if (pos == std::string::npos) break;
  }
  struct stat st {};
  // mkdir reports EEXIST for a plain file too, so only this check tells whether the path ended up
  // as a folder. stat follows links, so a link to a folder passes.
  if (::stat(path.c_str(), &st) != 0) return fail(Error::fromErrno("mkdir", path, errno));
  if (!S_ISDIR(st.st_mode)) return fail(Error::fromErrno("mkdir", path, ENOTDIR));
  return {};
}

Result<std::string> readFile(const std::string& path, std::size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(Error::fromErrno("read", path, err));
    }
    if (n == 0) break;
    // Tested before appending, so out never grows past maxBytes; a file of exactly maxBytes is
    // accepted.
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) {
      ::close(fd);
      return fail(Error(format("read %s: file is larger than %d bytes", path, maxBytes)));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status writeFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, fileMode);
  if (fd < 0) return fail(Error::fromErrno("open", path, errno));
  Status st = writeAll(fd, data, path);
  // close can report a write error that came late; it counts only when writing had succeeded, so
  // an earlier error is not replaced.
  if (::close(fd) != 0 && st) st = fail(Error::fromErrno("close", path, errno));
  return st;
}

Status writeFileAtomic(const std::string& path, std::string_view data) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  // The temporary file sits in the target's own folder because rename cannot cross file systems:
  // "d/x" gives "d/.x.tmp-" plus random hex, and a bare "x" gives "./.x.tmp-" plus the same.
  const std::string tmp = dir + (slash == std::string::npos ? "/" : "") + "." +
                          (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp-" +
                          randomHex(6);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileMode);
  if (fd < 0) return fail(Error::fromErrno("open", tmp, errno));
  Status st = writeAll(fd, data, tmp);
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (st && ::fsync(fd) != 0) st = fail(Error::fromErrno("sync", tmp, errno));
  if (::close(fd) != 0 && st) st = fail(Error::fromErrno("close", tmp, errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) {
    st = fail(Error::fromErrno("rename", path, errno));
  }
  if (!st) ::unlink(tmp.c_str());
  return st;
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(Error::fromErrno("remove", path, errno));
  }
  return {};
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<pid_t> readPid(const std::string& path) {
  const auto text = readFile(path, 4096);
  if (!text) return std::nullopt;
  std::string_view t = trimSpace(*text);
  // from_chars takes no plus sign, so "+42" is stripped to "42"; a lone "+" is left to fail the
  // parse.
  if (t.size() > 1 && t.front() == '+') t.remove_prefix(1);
  long long v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
  // Checked while still a long long, since the cast to pid_t could turn a large number into a
  // different id.
  if (v <= 0 || v > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(v);
}

}  // namespace fenra::files
