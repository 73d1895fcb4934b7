#include "support/proc_status.hpp"

#include <algorithm>
#include <fstream>

namespace fenra::test {

long statusKiB(const std::string& field, pid_t pid) {
  std::ifstream in("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/status");
  const std::string prefix = field + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

RssWatch::RssWatch(pid_t pid, std::chrono::milliseconds every)
    : t_([this, pid, every] {
        while (!stop_) {
          peak_ = std::max(peak_.load(), statusKiB("VmRSS", pid));
          std::this_thread::sleep_for(every);
        }
      }) {}

RssWatch::~RssWatch() {
  if (t_.joinable()) finish();
}

long RssWatch::finish() {
  stop_ = true;
  t_.join();
  return peak_;
}

}  // namespace fenra::test
