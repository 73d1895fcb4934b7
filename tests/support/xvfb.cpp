/*
 * Starts a private X server: it looks in /tmp for a display number with neither a lock file nor a
 * socket, launches Xvfb on it, and polls until the socket appears, the process ends or ten seconds
 * pass.
 */
#include "support/xvfb.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace fenra::test {

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Xvfb::Xvfb() {
  // A few tries: another test may take the same number between the check and the start.
  for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
    number_ = 0;
    // The process id spreads parallel tests over starting points 100 to 399, and each attempt
    // moves on by 13: pid 50 begins at 150, then at 163.
    for (int n = 100 + (::getpid() * 7 + attempt * 13) % 300; n < 1000; ++n) {
      if (!exists("/tmp/.X" + std::to_string(n) + "-lock") &&
          !exists("/tmp/.X11-unix/X" + std::to_string(n))) {
        number_ = n;
        break;
      }
    }
    if (number_ == 0) return;
    proc_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "Xvfb", display(), "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end && proc_->running()) {
      if (exists("/tmp/.X11-unix/X" + std::to_string(number_))) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

}  // namespace fenra::test
