/*
 * Starts programs with fork and execve, watches them and ends them with their whole process group.
 * The constructor returns once the exec has worked, and learns of a failure through a pipe. After
 * that, wait() only looks at the exit and keeps the code in exitCode_, while stop() reaps the
 * child and sets pid_ to -1. runProgram puts a temporary output file around one such child,
 * runCurl calls runProgram, and curlFetch calls runCurl and takes the reply apart.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "common/files.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace fenra::test {

namespace {

using namespace std::chrono_literals;

// Done before the fork because execve does not search PATH. A name with a slash is passed on
// unchecked, and a bad one shows up as a failed exec.
std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry means the current folder: "/a::/b" tries /a, then ".", then /b.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error("cannot run " + name + ": not found in PATH");
}

// Inherited entries named in the additions are dropped first, so the child does not see a name
// twice: "LANG=C" pushes out an inherited "LANG=en_US". Names are compared whole, up to the equals
// sign.
std::vector<std::string> mergedEnv(const std::vector<std::string>& additions) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& a : additions) replaced |= a.substr(0, a.find('=')) == name;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), additions.begin(), additions.end());
  return env;
}

// The pointers reach into the strings of texts, so that vector must stay alive and unchanged until
// the exec. execve finds the end of the list by the null.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, ProcessOptions options)
    : argv_(std::move(argv)), options_(std::move(options)) {
  if (argv_.empty()) throw std::runtime_error("ChildProcess: empty argument vector");
  // Everything the child needs is prepared here: after fork only async-signal-safe calls.
  std::string path = findProgram(argv_.front());
  std::vector<std::string> args = argv_;
  std::vector<std::string> env = mergedEnv(options_.env);
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(env);
  std::string out = options_.outputFile.empty() ? "/dev/null" : options_.outputFile;
  // Opened for appending, so an output file used for a second child keeps what the first one
  // wrote.
  int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (outFd < 0) {
    throw std::runtime_error("cannot open " + out + ": " + std::strerror(errno));
  }
  int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The child reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (nullFd < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(outFd);
    if (nullFd >= 0) ::close(nullFd);
    throw std::runtime_error(std::string("ChildProcess: ") + std::strerror(err));
  }
  pid_t parent = ::getpid();
  const char* workDir = options_.workDir.empty() ? nullptr : options_.workDir.c_str();

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after the prctl call. If the parent was gone
    // before that, the child already has another parent and leaves here.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(nullFd, 0);
    ::dup2(outFd, 1);
    ::dup2(outFd, 2);
    // Nothing else of the test goes with the program: a site's connection the program held
    // would stay open after the test's own end closed it, and its peer would never see the end.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // The range above is only marked close-on-exec, not closed, so report[1] still works for the
    // write below if chdir or execve fails.
    int err = 0;
    if (workDir && ::chdir(workDir) != 0) {
      err = errno;
    } else {
      ::execve(path.c_str(), argp.data(), envp.data());
      err = errno;
    }
    ssize_t ignored = ::write(report[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  // Kept before the closes can change errno. The parent must also give up its own write end of the
  // pipe, or the read below would not see the end of the data after a successful exec.
  int forkErr = errno;
  ::close(outFd);
  ::close(nullFd);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    throw std::runtime_error(std::string("fork: ") + std::strerror(forkErr));
  }
  ::setpgid(pid, pid);  // also here, so that a group kill right after start reaches the child
  pid_ = pid;
  int childErr = 0;
  ssize_t n;
  // Blocks until the exec is decided. No bytes means that the exec closed the pipe; a whole int is
  // the errno of a failed chdir or execve.
  do {
    n = ::read(report[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    // A constructor that throws gets no destructor call, so the child is reaped here.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    throw std::runtime_error("cannot run " + path + ": " + std::strerror(childErr));
  }
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() { return !wait(0ms).has_value(); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (exitCode_) return exitCode_;
  if (pid_ < 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Observed but not reaped: the pid (and so the process group) stays ours until stop().
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    // With WNOHANG, waitid also returns 0 when the child is still running and leaves si_pid at 0,
    // so the result alone does not tell.
    if (r == 0 && info.si_pid == pid_) {
      // An exit with 3 gives 3; a death by SIGKILL, signal 9, gives 137.
      exitCode_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
      return exitCode_;
    }
    if (r < 0 && errno != EINTR) {
      exitCode_ = -1;
      return exitCode_;
    }
    // Checked after the look, so a timeout of 0 still looks once, which running() relies on.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

// Ends the child in a fixed order: signal, grace, SIGKILL, a last kill of the group, then the
// reap. The reap must be last, since the unreaped child keeps the group id taken. A child already
// seen to exit skips the signal and the grace, and a second call returns the kept code.
int ChildProcess::stop(int signal, std::chrono::milliseconds grace) {
  if (pid_ < 0) return exitCode_.value_or(-1);
  if (!exitCode_) {
    ::kill(-pid_, signal);
    if (!wait(grace)) {
      ::kill(-pid_, SIGKILL);
      // Records the code, 137 when SIGKILL ended the child, as the status from the reap below is
      // not used.
      wait(std::chrono::hours(1));
    }
  }
  // Whatever the child started and left behind in its group goes too; the child is not reaped
  // yet, so the group id cannot belong to anyone else.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return exitCode_.value_or(-1);
}

// The probe is a real connection, closed at once, so the listening program sees a client that
// sends nothing.
bool portOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool ChildProcess::waitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Another program may hold the port while the child has failed to bind it and exited, so an
    // open port counts only with the child still running.
    if (portOpen(port)) return running();
    if (!running() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(3ms);
  }
}

// Reads the file from its start on each call, also while the child runs, and includes what it held
// before the child started.
std::string ChildProcess::output() const {
  if (options_.outputFile.empty()) return {};
  std::ifstream in(options_.outputFile, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces any outputFile in the options with a temporary file, which is removed on the normal
// path and on an exception.
ProgramResult runProgram(std::vector<std::string> argv, ProcessOptions options,
                         std::chrono::milliseconds timeout) {
  char name[] = "/tmp/fenra-run-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error(std::string("mkstemp: ") + std::strerror(errno));
  ::close(fd);
  options.outputFile = name;
  ProgramResult result;
  try {
    ChildProcess child(std::move(argv), options);
    auto code = child.wait(timeout);
    // Taken before stop(), so a timeout stays -1 and does not turn into the 137 of the kill that
    // follows.
    result.exitCode = code ? *code : -1;
    child.stop(SIGKILL, 0ms);
    result.output = child.output();
  } catch (...) {
    ::unlink(name);
    throw;
  }
  ::unlink(name);
  return result;
}

// The runner waits at least 60 seconds, or 10 more than curl's limit if that is longer: 20 gives
// 60, 100 gives 110.
ProgramResult runCurl(const std::vector<std::string>& args, int maxSeconds) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", std::to_string(maxSeconds)};
  argv.insert(argv.end(), args.begin(), args.end());
  // curl's own limit ends it first; the runner's is for a curl that hangs regardless.
  return runProgram(argv, {}, std::max<std::chrono::milliseconds>(60s, 1s * maxSeconds + 10s));
}

// Head and body go to files of their own, so the captured output holds just curl's messages and
// the status that -w adds on a new line. The files are read before the return, as the folder goes
// with dir.
CurlReply curlFetch(const std::vector<std::string>& args, int maxSeconds) {
  TempDir dir;
  std::vector<std::string> all = {"-o", dir.path() + "/body", "-D", dir.path() + "/head",
                                  "-w", "\n%{http_code}"};
  all.insert(all.end(), args.begin(), args.end());
  const auto r = runCurl(all, maxSeconds);
  CurlReply out;
  out.exitCode = r.exitCode;
  // The status is the last line: curl's own error message comes before it.
  const std::string_view code = std::string_view(r.output).substr(r.output.rfind('\n') + 1);
  // curl writes 000 when no answer came, which parses to 0. Text that is no number also ends as 0.
  if (std::from_chars(code.data(), code.data() + code.size(), out.status).ec != std::errc()) {
    out.status = 0;
  }
  out.headers = files::readFile(dir.path() + "/head").value_or("");
  out.body = files::readFile(dir.path() + "/body").value_or("");
  return out;
}

std::string lineAfter(const std::string& text, const std::string& label) {
  const std::size_t at = text.find(label);
  if (at == std::string::npos) return {};
  const std::size_t start = at + label.size();
  // Without a newline after the label the length is huge, and substr cuts it to what is left. In
  // "port=80\nok" the label "port=" gives "80".
  return text.substr(start, text.find('\n', start) - start);
}

std::string chromiumBinary() {
  // The order matters: the second path may be the wrapper script, so it is tried only when the
  // first is absent.
  for (const char* p : {"/usr/lib/chromium/chromium", "/usr/bin/chromium"}) {
    if (files::exists(p)) return p;
  }
  return {};
}

}  // namespace fenra::test
