// What /proc says about this process or another: its memory, for benchmarks and the checks
// that measure it, and its open descriptors, for the checks that nothing is left open.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace fenra::test {

// A KiB field of /proc/PID/status ("VmRSS", "VmHWM"); pid 0 is this process. -1 when absent.
long statusKiB(const std::string& field, pid_t pid = 0);

// CPU seconds (user and system) that the process and its children have used so far, by
// /proc/PID/stat: nginx's master and its workers, for a benchmark. 0 for a process gone.
double cpuSecondsWithChildren(pid_t pid);

// How many descriptors this process has open.
std::size_t openDescriptors();
// How many of them are sockets. A sanitizer that starts its symbolizer mid-run opens pipes of its
// own: counting only sockets leaves those out.
std::size_t openSockets();

// Samples a process's resident size (pid 0: this one) until finish(); the largest value seen.
class RssWatch {
 public:
  explicit RssWatch(pid_t pid = 0, std::chrono::milliseconds every = std::chrono::milliseconds(20));
  ~RssWatch();
  RssWatch(const RssWatch&) = delete;
  RssWatch& operator=(const RssWatch&) = delete;
  long finish();

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread t_;
};

}  // namespace fenra::test
