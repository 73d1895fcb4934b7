#include "common/spawn.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/files.hpp"
#include "common/text.hpp"

extern char** environ;

namespace fenra {

namespace {

using namespace std::chrono_literals;

constexpr auto commandLimit = 60s;
// A tool that talks more than this is not telling us anything useful; the rest is read and
// dropped so the tool does not block on a full pipe.
constexpr std::size_t maxOutput = 1 << 20;

// The descriptor a program is handed as its 3: one of its own, numbered above 3, so that putting
// the output on 1 and 2 or the error pipe of a fork cannot close it first, and putting it on 3
// clears its close-on-exec flag.
constexpr int passedFd = 3;

// Each step gives 0 or an errno value; the first that fails ends the setup.
int setFileActions(posix_spawn_file_actions_t* actions, int outputFd, int passFd) {
  // The output before standard input, so that an output descriptor numbered 0 still reaches 1
  // and 2 before /dev/null takes its place.
  int err = 0;
  if (outputFd >= 0) {
    err = ::posix_spawn_file_actions_adddup2(actions, outputFd, 1);
    if (err == 0) err = ::posix_spawn_file_actions_adddup2(actions, outputFd, 2);
  } else {
    err = ::posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0);
    if (err == 0) err = ::posix_spawn_file_actions_adddup2(actions, 1, 2);
  }
  if (err == 0) err = ::posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
  if (err == 0 && passFd >= 0) err = ::posix_spawn_file_actions_adddup2(actions, passFd, passedFd);
  // Nothing else of ours reaches the program: Asio opens its sockets without close-on-exec, so
  // the bridge's listeners and connections would otherwise live on in the browser and the tools.
  const int firstClosed = passFd >= 0 ? passedFd + 1 : passedFd;
  if (err == 0) err = ::posix_spawn_file_actions_addclosefrom_np(actions, firstClosed);
  return err;
}

int setAttributes(posix_spawnattr_t* attr, const SpawnOptions& options) {
  sigset_t none;
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.ownGroup) flags |= POSIX_SPAWN_SETPGROUP;
  int err = ::posix_spawnattr_setflags(attr, flags);
  if (err == 0 && options.ownGroup) err = ::posix_spawnattr_setpgroup(attr, 0);
  if (err == 0) err = ::posix_spawnattr_setsigmask(attr, &none);
  if (err == 0) err = ::posix_spawnattr_setsigdefault(attr, &options.defaults);
  return err;
}

// This process's environment with the entries replaced or added; the strings stay owned by
// environ and by overrides.
std::vector<char*> environmentWith(const std::vector<std::string>& overrides) {
  std::vector<char*> out;
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view name = nameOf(*e);
    bool replaced = false;
    for (const auto& o : overrides) replaced = replaced || nameOf(o) == name;
    if (!replaced) out.push_back(*e);
  }
  for (const auto& o : overrides) out.push_back(const_cast<char*>(o.c_str()));
  out.push_back(nullptr);
  return out;
}

[[noreturn]] void childFailed(int errFd, int err) {
  [[maybe_unused]] const auto n = ::write(errFd, &err, sizeof err);
  ::_exit(127);
}

// The child's side of forkAndExec: only calls that are safe between fork and exec in a process
// with other threads. Reports a failure as its errno on errFd and ends.
[[noreturn]] void execChild(const std::string& program, char** argv, char** envp,
                            const SpawnOptions& options, int passFd, pid_t parent, int errFd) {
  // The error pipe may have the number the passed descriptor takes.
  if (passFd >= 0 && errFd <= passedFd) {
    errFd = ::fcntl(errFd, F_DUPFD_CLOEXEC, passedFd + 1);
    if (errFd < 0) ::_exit(127);
  }
  auto die = [errFd](int err) { childFailed(errFd, err); };
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) die(errno);
  // The parent may have ended before the signal was asked for.
  if (::getppid() != parent) ::_exit(127);
  if (options.ownGroup && ::setpgid(0, 0) != 0) die(errno);
  if (options.outputFd >= 0) {
    if (::dup2(options.outputFd, 1) < 0 || ::dup2(options.outputFd, 2) < 0) die(errno);
  } else {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) die(errno);
    if (null > 2) ::close(null);
  }
  const int in = ::open("/dev/null", O_RDONLY);
  if (in < 0 || ::dup2(in, 0) < 0) die(errno);
  if (in > 2) ::close(in);
  if (passFd >= 0 && ::dup2(passFd, passedFd) < 0) die(errno);
  // Everything else closes at exec; errFd stays open until then to report a failed exec.
  const unsigned firstClosed = passFd >= 0 ? passedFd + 1 : passedFd;
  if (::syscall(SYS_close_range, firstClosed, ~0U, CLOSE_RANGE_CLOEXEC) != 0) die(errno);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&options.defaults, sig) == 1) ::signal(sig, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (program.find('/') == std::string::npos) {
    ::execvpe(program.c_str(), argv, envp);
  } else {
    ::execve(program.c_str(), argv, envp);
  }
  childFailed(errFd, errno);
}

// posix_spawn cannot ask for the parent-death signal, so a program that must end with us is
// started with fork and exec.
Result<pid_t> forkAndExec(const std::string& program, char** argv, char** envp,
                          const SpawnOptions& options, int passFd) {
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return fail(Error::fromErrno("start", program, errno));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return fail(Error::fromErrno("start", program, err));
  }
  if (pid == 0) execChild(program, argv, envp, options, passFd, parent, errPipe[1]);
  ::close(errPipe[1]);
  int childErr = 0;
  ssize_t n = 0;
  do {
    n = ::read(errPipe[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (n != static_cast<ssize_t>(sizeof childErr)) return pid;  // the exec closed the pipe
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return fail(Error::fromErrno("start", program, childErr));
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return format("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return format("signal: %s", toLower(::strsignal(WTERMSIG(status))));
  return format("wait status %d", status);
}

// Waits for the child, killing its whole process group if the context ends first: poll wakes
// for the child's end (its pidfd), the context's end (the wake pipe) or the deadline. Only a
// kernel without pidfd_open (before 5.3) has it look again every 20 ms.
int reap(pid_t pid, const Context& ctx, int wakeFd, bool& killed) {
  const files::Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return 0;
    if (!killed) {
      pollfd p[2] = {{wakeFd, POLLIN, 0}, {exited.get(), POLLIN, 0}};
      const bool watched = exited.get() >= 0;
      (void)::poll(p, watched ? 2 : 1, watched ? pollTimeoutMs(ctx) : 20);
      if (ctx.done()) {
        ::kill(-pid, SIGKILL);
        killed = true;
      }
    }
  }
}

}  // namespace

Result<pid_t> spawnProcess(const std::string& program, const std::vector<std::string>& argv,
                           const SpawnOptions& options) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp = environmentWith(options.env);
  files::Fd passed;
  if (options.passFd >= 0) {
    passed = files::Fd(::fcntl(options.passFd, F_DUPFD_CLOEXEC, passedFd + 1));
    if (passed.get() < 0) return fail(Error::fromErrno("start", program, errno));
  }
  if (options.dieWithParent) {
    return forkAndExec(program, args.data(), envp.data(), options, passed.get());
  }

  posix_spawn_file_actions_t actions;
  int err = ::posix_spawn_file_actions_init(&actions);
  if (err != 0) return fail(Error::fromErrno("start", program, err));
  posix_spawnattr_t attr;
  err = ::posix_spawnattr_init(&attr);
  if (err != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return fail(Error::fromErrno("start", program, err));
  }
  err = setFileActions(&actions, options.outputFd, passed.get());
  if (err == 0) err = setAttributes(&attr, options);

  pid_t pid = -1;
  if (err == 0) {
    // A bare name is searched in PATH; a path is used as it is.
    const bool search = program.find('/') == std::string::npos;
    err = search ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, args.data(), envp.data())
                 : ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), envp.data());
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (err != 0) return fail(Error::fromErrno("start", program, err));
  return pid;
}

std::optional<std::size_t> firstToEnd(std::span<const pid_t> pids,
                                      std::chrono::steady_clock::time_point until,
                                      const std::function<bool(pid_t)>& gone) {
  std::vector<files::Fd> owned;
  std::vector<pollfd> fds;
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    owned.emplace_back(static_cast<int>(::syscall(SYS_pidfd_open, pids[i], 0)));
    if (owned.back().get() < 0 && errno == ESRCH && !first) first = i;
    fds.push_back({owned.back().get(), POLLIN, 0});  // poll skips a negative descriptor
  }
  const bool watched = std::ranges::all_of(fds, [](const pollfd& p) { return p.fd >= 0; });
  for (;;) {
    if (first) return first;
    for (std::size_t i = 0; i < pids.size(); ++i) {
      if (fds[i].fd < 0 && gone(pids[i])) return i;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const int ms = static_cast<int>(std::min<std::int64_t>(left.count(), watched ? INT_MAX : 50));
    if (::poll(fds.data(), fds.size(), ms) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) return i;
    }
  }
}

std::optional<std::string> lookPath(std::string_view name) {
  auto runnable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    const std::string p(name);
    return runnable(p) ? std::optional(p) : std::nullopt;
  }
  const char* env = std::getenv("PATH");
  for (const auto dir : splitOn(env != nullptr ? env : "", ':')) {
    const std::string p = files::join(dir.empty() ? "." : dir, name);
    if (runnable(p)) return p;
  }
  return std::nullopt;
}

RunOutput ExecRunner(const Context& ctx, const std::string& name,
                     const std::vector<std::string>& args) {
  return runProgram(ctx, name, args, {});
}

RunOutput runProgram(const Context& parent, const std::string& name,
                     const std::vector<std::string>& args, const RunOptions& with) {
  const Context ctx = parent.withTimeout(commandLimit);
  RunOutput out;
  auto failed = [&](const Error& runErr) {
    out.err = errorf("%s: %w: %s", name, runErr, trimSpace(out.output));
    return out;
  };
  if (auto e = ctx.err()) return failed(*e);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return failed(Error::fromErrno("pipe", "", errno));
  files::Fd readEnd(pipeFds[0]);
  files::Fd writeEnd(pipeFds[1]);
  int wakeFds[2];
  if (::pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return failed(Error::fromErrno("pipe", "", errno));
  }
  files::Fd wakeRead(wakeFds[0]);
  files::Fd wakeWrite(wakeFds[1]);

  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(name);
  argv.insert(argv.end(), args.begin(), args.end());
  // Its own process group, so that a tool that starts helpers is stopped with all of them; a
  // clean signal state, whatever this process blocks or ignores.
  SpawnOptions options;
  options.outputFd = writeEnd.get();
  options.ownGroup = true;
  options.passFd = with.passFd;
  sigfillset(&options.defaults);
  const auto started = spawnProcess(name, argv, options);
  writeEnd.reset();
  if (!started) {
    const int rc = started.error().sysErrno();
    if (rc == ENOENT) {
      return failed(Error(format("exec: %q: executable file not found in $PATH", name)));
    }
    return failed(Error::fromErrno("exec", name, rc));
  }
  const pid_t pid = *started;

  auto wake = ctx.onDone([fd = wakeWrite.get()] {
    const char c = 1;
    (void)!::write(fd, &c, 1);
  });
  bool killed = false;
  char buf[16384];
  for (;;) {
    pollfd fds[2] = {{readEnd.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
    // The deadline is this wait's to keep: poll wakes for it.
    const int n = ::poll(fds, 2, pollTimeoutMs(ctx));
    if (n < 0 && errno != EINTR) break;
    if (ctx.done()) {
      ::kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    if (n <= 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t got = ::read(readEnd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const std::size_t room = maxOutput - std::min(maxOutput, out.output.size());
    out.output.append(buf, std::min(room, static_cast<std::size_t>(got)));
  }
  readEnd.reset();
  const int status = reap(pid, ctx, wakeRead.get(), killed);
  wake.reset();
  if (killed) return failed(ctx.err().value_or(Error(kinds::DeadlineExceeded)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return failed(Error(exitText(status)));
  return out;
}

}  // namespace fenra
