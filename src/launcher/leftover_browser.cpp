#include "launcher/leftover_browser.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <filesystem>
#include <thread>

#include "common/files.hpp"
#include "launcher/platform.hpp"

namespace fenra::launcher {

namespace {

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

template <typename Cond>
bool within(std::chrono::milliseconds limit, Cond&& cond) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace

bool runsProfile(pid_t pid, const std::string& profileDir) {
  if (!platform::processAlive(pid)) return false;
  const std::string profileArg = "--user-data-dir=" + profileDir;
  for (const auto& a : platform::commandLine(pid)) {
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
  auto gone = [pid] { return !platform::processAlive(pid); };
  if (::kill(pid, SIGTERM) != 0) return errno == ESRCH;
  if (within(grace, gone)) return true;
  ::kill(pid, SIGKILL);
  return within(std::chrono::seconds(5), gone);
}

}  // namespace fenra::launcher
