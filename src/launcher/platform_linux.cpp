#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "launcher/platform.hpp"

namespace fenra::launcher::platform {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

bool onPath(const std::string& program) {
  const std::string path = env("PATH");  // the pieces below point into it
  for (const auto dir : splitOn(path, ':')) {
    if (dir.empty()) continue;
    if (::access(files::join(dir, program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// zenity's answer: yes, no, or the box could not be shown.
int zenityBox(std::string_view title, std::string_view text, int type) {
  if (env("DISPLAY").empty() && env("WAYLAND_DISPLAY").empty()) return answerNone;
  if (!onPath("zenity")) return answerNone;
  const bool question = type == boxYesNoInfo;
  std::vector<std::string> args{"zenity",
                                question ? "--question" : "--error",
                                "--title=" + std::string(title),
                                "--text=" + std::string(text),
                                "--no-markup",
                                "--width=560"};
  if (question) {
    args.emplace_back("--ok-label=Yes");
    args.emplace_back("--cancel-label=No");
  }
  auto pid = startProcess("zenity", args, -1);
  if (!pid) return answerNone;
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return answerNone;
  // 0: OK or Yes; 1: No or the window closed; anything else: zenity could not show it.
  if (WEXITSTATUS(status) == 0) return question ? answerYes : answerOK;
  if (WEXITSTATUS(status) == 1) return question ? answerNo : answerOK;
  return answerNone;
}

bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The controlling terminal, or -1 when the launcher has none.
int openTerminal() { return ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC); }

int terminalBox(std::string_view title, std::string_view text, int type) {
  const int fd = openTerminal();
  if (fd < 0) return answerNone;
  const bool question = type == boxYesNoInfo;
  std::string out = "\n" + std::string(title) + "\n\n" + std::string(text) + "\n\n";
  if (question) out += "Type yes to agree, anything else to decline: ";
  if (!writeAll(fd, out)) {
    ::close(fd);
    return answerNone;
  }
  if (!question) {
    ::close(fd);
    return answerOK;
  }
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n' || line.size() > 256) break;
    line += c;
  }
  ::close(fd);
  const std::string answer = toLower(trimSpace(line));
  return answer == "yes" || answer == "y" ? answerYes : answerNo;
}

// True when standard error is the controlling terminal, so the terminal shows it already.
bool stderrIsTerminal() {
  struct stat errSt {
  }, ttySt{};
  const int fd = openTerminal();
  if (fd < 0) return false;
  const bool same = ::isatty(STDERR_FILENO) != 0 && ::fstat(STDERR_FILENO, &errSt) == 0 &&
                    ::fstat(fd, &ttySt) == 0 && errSt.st_rdev == ttySt.st_rdev;
  ::close(fd);
  return same;
}

}  // namespace

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(Error::fromErrno("readlink", "/proc/self/exe", errno));
  std::string path(buf, static_cast<std::size_t>(n));
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    path = real;
    std::free(real);
  }
  return path;
}

std::string localAppData() { return config::localAppData(); }

std::string uiLang() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (std::string v = env(name); !v.empty()) return languageOf(v);
  }
  return "en";
}

bool processAlive(pid_t pid) {
  if (pid <= 0) return false;
  const auto stat = files::readFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return false;
  // "pid (name) S ...": the name may hold anything, so the state follows the last ")".
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  const char state = (*stat)[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

int messageBox(std::string_view title, std::string_view text, int type) {
  if (type == boxErrorOK) {
    const bool shown = stderrIsTerminal();
    writeAll(STDERR_FILENO, std::string(title) + ": " + std::string(text) + "\n");
    if (int a = zenityBox(title, text, type); a != answerNone) return a;
    if (shown) return answerOK;
    return terminalBox(title, text, type);
  }
  if (int a = zenityBox(title, text, type); a != answerNone) return a;
  if (int a = terminalBox(title, text, type); a != answerNone) return a;
  logging::line("no display and no terminal to ask the user: taken as no");
  return answerNone;
}

std::vector<std::string> browserExtraArgs() {
  std::vector<std::string> args;
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  args.emplace_back("--disable-background-networking");
  return args;
}

Result<pid_t> startProcess(const std::string& program, const std::vector<std::string>& args,
                           int outputFd) {
  SpawnOptions options{.outputFd = outputFd, .ownGroup = false, .defaults = {}};
  sigemptyset(&options.defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) {
    sigaddset(&options.defaults, sig);
  }
  return spawnProcess(program, args, options);
}

Status waitProcess(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(Error::fromErrno("wait", "", errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return fail(Error(format("exit status %d", WEXITSTATUS(status))));
  }
  if (WIFSIGNALED(status)) {
    return fail(Error(format("signal: %s", ::strsignal(WTERMSIG(status)))));
  }
  return fail(Error(format("wait status %d", status)));
}

}  // namespace fenra::launcher::platform
