// One launcher per profile. The launcher holds an exclusive lock on "launcher.lock" in its
// folder for as long as it runs; the kernel drops the lock when the process ends, however it
// ends, so a held lock proves a live launcher of this profile where a pid file only names a
// process that may be anything by now. The file also says which browser that launcher runs, so
// that a second start hands its page only to that browser.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace fenra::launcher {

inline constexpr std::string_view lockFileName = "launcher.lock";

class InstanceLock {
 public:
  // Tries to take the lock of the profile whose launcher folder is rootDir (which must exist).
  static InstanceLock take(const std::string& rootDir);
  InstanceLock(InstanceLock&& o) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

  // This launcher holds the lock, or nobody could (see problem): it is this profile's launcher.
  bool owned() const { return owned_; }
  // Why the lock could not be taken although no other launcher holds it (a folder that cannot
  // be written, say); empty otherwise. Such a start goes on, unguarded.
  const std::string& problem() const { return problem_; }

  // Another launcher holds the lock: the browser it runs, when that process still runs, is that
  // launcher's child and has this profile on its command line. None while that launcher is
  // still starting (asking for consent, starting the bridge).
  std::optional<pid_t> othersBrowser(const std::string& profileDir) const;

  // Records the browser this launcher now runs (0: none any more), for a second start.
  void browserRuns(pid_t browser);

 private:
  InstanceLock() = default;
  void record(const std::string& text);

  std::string path_;
  int fd_ = -1;
  bool owned_ = false;
  std::string problem_;
};

}  // namespace fenra::launcher
