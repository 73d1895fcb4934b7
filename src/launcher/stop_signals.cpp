#include "launcher/stop_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

namespace fenra::launcher::stop {

namespace {

std::atomic<bool> stopped{false};
std::atomic<pid_t> child{0};
std::atomic<int> wakeRead{-1};
std::atomic<int> wakeWrite{-1};

// Only async-signal-safe calls here: the flag, one byte into the pipe and the child's end.
void onSignal(int) {
  stopped.store(true);
  if (const int w = wakeWrite.load(); w >= 0) {
    const char c = 1;
    [[maybe_unused]] const auto n = ::write(w, &c, 1);
  }
  if (const pid_t p = child.load(); p > 0) ::kill(p, SIGTERM);
}

}  // namespace

void install() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead.store(fds[0]);
    wakeWrite.store(fds[1]);
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

bool requested() { return stopped.load(); }

int fd() { return wakeRead.load(); }

void watchChild(pid_t pid) {
  child.store(pid);
  // The handler reads the child after it sets the flag, and this reads the flag after it set
  // the child: one of the two ends it.
  if (pid > 0 && stopped.load()) ::kill(pid, SIGTERM);
}

}  // namespace fenra::launcher::stop
