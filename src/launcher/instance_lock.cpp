/*
 * Tries once for the lock; the outcome, held in owned_ and problem_, decides what the other
 * methods do. An owner writes its pid and later its browser's through browserRuns, while a start
 * that was refused reads that record through othersBrowser and checks it against the running
 * processes. The object must live as long as the launcher runs, since closing the descriptor
 * releases the lock.
 */
#include "launcher/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "launcher/leftover_browser.hpp"
#include "launcher/platform.hpp"

namespace fenra::launcher {

namespace {

std::optional<pid_t> parsePid(std::string_view t) {
  pid_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

InstanceLock InstanceLock::take(const std::string& rootDir) {
  InstanceLock l;
  l.path_ = files::join(rootDir, lockFileName);
  l.fd_ = ::open(l.path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, files::fileMode);
  // A lock file that may not be written still locks; its record then stays empty.
  if (l.fd_ < 0) l.fd_ = ::open(l.path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (l.fd_ < 0) {
    l.owned_ = true;
    l.problem_ = Error::fromErrno("open", l.path_, errno).message();
    return l;
  }
  int rc = 0;
  do {
    rc = ::flock(l.fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // With EWOULDBLOCK another launcher holds the lock: owned_ stays false and problem_ empty.
  if (rc == 0) {
    l.owned_ = true;
    l.record(std::to_string(::getpid()));
  } else if (errno != EWOULDBLOCK) {
    l.owned_ = true;
    l.problem_ = Error::fromErrno("lock", l.path_, errno).message();
  }
  return l;
}

// The source gives up its descriptor, or its destructor would close it and release the lock.
InstanceLock::InstanceLock(InstanceLock&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(std::exchange(o.fd_, -1)),
      owned_(o.owned_),
      problem_(std::move(o.problem_)) {}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

// "<launcher pid>" while starting, "<launcher pid> <browser pid>" while the browser runs.
void InstanceLock::record(const std::string& text) {
  if (fd_ < 0 || !owned_) return;
  // Emptied first, since a shorter text would leave old digits: "12" written over "12 345" would
  // still read as "12 345".
  if (::ftruncate(fd_, 0) != 0) return;
  [[maybe_unused]] const auto n = ::pwrite(fd_, text.data(), text.size(), 0);
}

void InstanceLock::browserRuns(pid_t browser) {
  std::string text = std::to_string(::getpid());
  if (browser > 0) text += " " + std::to_string(browser);
  record(text);
}

std::optional<pid_t> InstanceLock::othersBrowser(const std::string& profileDir) const {
  if (owned_) return std::nullopt;
  const auto text = files::readFile(path_, 256);
  if (!text) return std::nullopt;
  const auto f = fields(*text);
  // One number means that launcher runs no browser at the moment.
  if (f.size() != 2) return std::nullopt;
  const auto launcher = parsePid(f[0]);
  const auto browser = parsePid(f[1]);
  if (!launcher || !browser || platform::parentOf(*browser) != *launcher) return std::nullopt;
  if (!runsProfile(*browser, profileDir)) return std::nullopt;
  return browser;
}

}  // namespace fenra::launcher
