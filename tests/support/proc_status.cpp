/*
 * Reads memory, CPU time and descriptors out of Linux's /proc, parsing its text anew on each call
 * and caching nothing. The CPU sum and the descriptor counts walk a folder entry by entry and
 * leave the reading or judging of one entry to a helper. RssWatch polls statusKiB from a thread of
 * its own and shares two atomics with its owner: the stop flag goes in, the peak comes out.
 */
#include "support/proc_status.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace fenra::test {

long statusKiB(const std::string& field, pid_t pid) {
  std::ifstream in("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/status");
  const std::string prefix = field + ":";
  for (std::string line; std::getline(in, line);) {
    // stol skips the blanks and stops at the unit: "VmRSS:   1234 kB" gives 1234.
    if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

namespace {

// utime + stime of /proc/PID/stat, and its parent; false when it cannot be read.
bool cpuAndParent(const std::string& pid, double& seconds, pid_t& parent) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');  // the program's name may hold spaces and parentheses
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  long long ppid = 0;
  fields >> state >> ppid;
  std::string skip;
  for (int i = 0; i < 9; ++i) fields >> skip;  // pgrp .. cmajflt
  long long utime = 0;
  long long stime = 0;
  if (!(fields >> utime >> stime)) return false;
  // Both counts are clock ticks: at 100 a second, 250 + 50 make 3.0 seconds.
  seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  parent = static_cast<pid_t>(ppid);
  return true;
}

}  // namespace

double cpuSecondsWithChildren(pid_t pid) {
  double sum = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    double seconds = 0;
    pid_t parent = 0;
    // A process may end between the listing and this read; it is then left out of the sum.
    if (!cpuAndParent(e->d_name, seconds, parent)) continue;
    if (std::to_string(pid) == e->d_name || parent == pid) sum += seconds;
  }
  ::closedir(d);
  return sum;
}

namespace {

// The entries of /proc/self/fd that pass the check, the folder's own descriptor left out.
std::size_t countDescriptors(const std::function<bool(const std::string& path)>& counts) {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) throw std::runtime_error("cannot list /proc/self/fd");
  const std::string own = std::to_string(::dirfd(d));
  std::size_t n = 0;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.' || e->d_name == own) continue;
    n += counts(std::string("/proc/self/fd/") + e->d_name);
  }
  ::closedir(d);
  return n;
}

}  // namespace

std::size_t openDescriptors() {
  return countDescriptors([](const std::string&) { return true; });
}

std::size_t openSockets() {
  return countDescriptors([](const std::string& path) {
    // readlink adds no terminator; the zeroed last byte ends the text.
    char target[64] = {};
    return ::readlink(path.c_str(), target, sizeof target - 1) > 0 &&
           std::string_view(target).starts_with("socket:");
  });
}

RssWatch::RssWatch(pid_t pid, std::chrono::milliseconds every)
    : t_([this, pid, every] {
        while (!stop_) {
          // Only this thread writes peak_, so the load and the store need not be one step. A -1
          // for a process gone cannot lower the peak, which starts at 0.
          peak_ = std::max(peak_.load(), statusKiB("VmRSS", pid));
          std::this_thread::sleep_for(every);
        }
      }) {}

RssWatch::~RssWatch() {
  if (t_.joinable()) finish();
}

// Takes up to one sampling interval, as the thread sees the flag only after its sleep. The join
// comes before the read, so the last sample counts. The thread can be joined once, which is why
// the destructor asks first.
long RssWatch::finish() {
  stop_ = true;
  t_.join();
  return peak_;
}

}  // namespace fenra::test
