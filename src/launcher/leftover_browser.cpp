/*
 * Finds the browser process through the profile's lock link, then accepts it only if its command
 * line names the same profile, since the link can outlive its process and the pid can be reused.
 * endProcess works on a bare pid and does not check again whose it is, so the caller must have
 * proven that beforehand.
 */
#include "launcher/leftover_browser.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <filesystem>

#include "common/files.hpp"
#include "common/spawn.hpp"
#include "launcher/platform.hpp"

namespace fenra::launcher {

namespace {

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
  const pid_t watched[] = {pid};
  return firstToEnd(watched, std::chrono::steady_clock::now() + limit,
                    [](pid_t p) { return !platform::processAlive(p); })
      .has_value();
}

}  // namespace

bool runsProfile(pid_t pid, const std::string& profileDir) {
  if (!platform::processAlive(pid)) return false;
  const std::string profileArg = "--user-data-dir=" + profileDir;
  for (const auto& a : platform::commandLine(pid)) {
    // Compared whole, so a profile folder "profile" does not match "profile2".
    if (a == profileArg) return true;
  }
  return false;
}

std::optional<pid_t> leftoverBrowser(const std::string& profileDir) {
  // Chromium keeps the link "SingletonLock" -> "<host name>-<pid>" while it runs.
  std::error_code ec;
  const std::string target =
      std::filesystem::read_symlink(files::join(profileDir, "SingletonLock"), ec).string();
  if (ec) return std::nullopt;
  // The last dash, since host names may have their own: "my-pc-4321" gives "my-pc" and 4321.
  const std::size_t dash = target.rfind('-');
  if (dash == std::string::npos || target.substr(0, dash) != hostName()) return std::nullopt;
  const std::string_view digits = std::string_view(target).substr(dash + 1);
  pid_t pid = 0;
  const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (err != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  if (pid == ::getpid() || !runsProfile(pid, profileDir)) return std::nullopt;
  return pid;
}

bool endProcess(pid_t pid, std::chrono::milliseconds grace) {
  // ESRCH means it is gone already, which counts as ended; another error, such as EPERM, gives
  // false.
  if (::kill(pid, SIGTERM) != 0) return errno == ESRCH;
  if (endsWithin(pid, grace)) return true;
  ::kill(pid, SIGKILL);
  return endsWithin(pid, std::chrono::seconds(5));
}

}  // namespace fenra::launcher
