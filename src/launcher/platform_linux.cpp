#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "clientflow/consent.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "launcher/platform.hpp"
#include "launcher/stop_signals.hpp"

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

// What asking through one channel gave: an answer, or answerNone and why nobody could answer.
struct Asked {
  int answer = answerNone;
  std::string why;
};

// Dialogs run in the C.UTF-8 locale, which every system has, with the text already translated:
// GTK ends at once in a locale that is named but not installed (ru_RU.UTF-8 where only C.UTF-8
// is generated), and nobody would be asked at all.
const std::vector<std::string> dialogLocale{"LC_ALL=C.UTF-8", "LANG=C.UTF-8", "LANGUAGE="};

std::string statusText(int status) {
  if (WIFEXITED(status)) return format("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return format("signal %s", ::strsignal(WTERMSIG(status)));
  return format("wait status %d", status);
}

// zenity's answer: yes, no, or the box could not be shown.
Asked zenityBox(std::string_view title, std::string_view text, int type) {
  if (env("DISPLAY").empty() && env("WAYLAND_DISPLAY").empty()) return {answerNone, "no display"};
  if (!onPath("zenity")) return {answerNone, "zenity is not installed"};
  const bool question = type == boxYesNoInfo;
  std::vector<std::string> args{"zenity",
                                question             ? "--question"
                                : type == boxErrorOK ? "--error"
                                                     : "--info",
                                "--title=" + std::string(title),
                                "--text=" + std::string(text),
                                "--no-markup",
                                "--width=560"};
  if (question) {
    const auto words = clientflow::ConsentAnswersFor(uiLang());
    args.push_back("--ok-label=" + std::string(words.yes));
    args.push_back("--cancel-label=" + std::string(words.no));
  }
  // The dialog ends with the launcher, also when the launcher is killed.
  SpawnOptions options;
  sigfillset(&options.defaults);
  options.dieWithParent = true;
  options.env = dialogLocale;
  // What zenity says, kept to tell a display it could not open (exit status 1, as for "No")
  // from an answer.
  const int said = ::memfd_create("zenity-output", MFD_CLOEXEC);
  options.outputFd = said;
  auto pid = spawnProcess("zenity", args, options);
  if (!pid) {
    if (said >= 0) ::close(said);
    return {answerNone, "zenity did not start: " + pid.error().message()};
  }
  stop::watchChild(*pid);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  stop::watchChild(0);
  std::string output(4096, '\0');
  const ssize_t n = said >= 0 ? ::pread(said, output.data(), output.size(), 0) : -1;
  output.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (said >= 0) ::close(said);
  if (stop::requested()) return {answerNone, "stopped by a signal"};
  if (output.find("cannot open display") != std::string::npos) {
    return {answerNone, "zenity could not open the display " + env("DISPLAY")};
  }
  // 0: OK or Yes; 1: No or the window closed; anything else: zenity could not show it.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {question ? answerYes : answerOK, ""};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1) return {question ? answerNo : answerOK, ""};
  return {answerNone, "the zenity dialog ended with " + statusText(status)};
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

// One line typed on the terminal, at most 256 bytes; none when the terminal closed or a stop
// came first.
std::optional<std::string> readLine(int fd) {
  std::string line;
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop::fd(), POLLIN, 0}};
    const int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || stop::requested()) return std::nullopt;
    char c = 0;
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n' || line.size() > 256) return line;
    line += c;
  }
}

Asked terminalBox(std::string_view title, std::string_view text, int type) {
  const int fd = openTerminal();
  if (fd < 0) return {answerNone, "no terminal"};
  const bool question = type == boxYesNoInfo;
  const auto words = clientflow::ConsentAnswersFor(uiLang());
  std::string out = "\n" + std::string(title) + "\n\n" + std::string(text) + "\n\n";
  if (question) out += std::string(words.typeToAgree);
  if (!writeAll(fd, out)) {
    ::close(fd);
    return {answerNone, "the terminal could not be written"};
  }
  if (!question) {
    ::close(fd);
    return {answerOK, ""};
  }
  const auto line = readLine(fd);
  ::close(fd);
  if (stop::requested()) return {answerNone, "stopped by a signal"};
  const std::string answer = toLower(trimSpace(line.value_or("")));
  const bool yes = answer == "yes" || answer == "y" || answer == words.typedYes;
  return {yes ? answerYes : answerNo, ""};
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

namespace {

// The fields of /proc/<pid>/stat after the name, state first; empty when it cannot be read. The
// name may hold anything, spaces and ")" included, so the fields follow the last ")".
std::vector<std::string> statFields(pid_t pid) {
  std::vector<std::string> out;
  if (pid <= 0) return out;
  const auto stat = files::readFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return out;
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return out;
  for (const auto f : fields(std::string_view(*stat).substr(close + 1))) out.emplace_back(f);
  return out;
}

}  // namespace

bool processAlive(pid_t pid) {
  const auto f = statFields(pid);
  if (f.empty() || f[0].empty()) return false;
  const char state = f[0][0];
  return state != 'Z' && state != 'X' && state != 'x';
}

pid_t parentOf(pid_t pid) {
  const auto f = statFields(pid);
  if (f.size() < 2) return 0;
  pid_t ppid = 0;
  const auto [end, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), ppid);
  return ec == std::errc() && end == f[1].data() + f[1].size() ? ppid : 0;
}

std::vector<std::string> commandLine(pid_t pid) {
  std::vector<std::string> out;
  const auto raw = files::readFile("/proc/" + std::to_string(pid) + "/cmdline", 1 << 20);
  if (!raw) return out;
  for (const auto piece : splitOn(*raw, '\0')) {
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

int messageBox(std::string_view title, std::string_view text, int type) {
  if (stop::requested()) return answerNone;
  if (type != boxYesNoInfo) {
    const bool shown = stderrIsTerminal();
    writeAll(STDERR_FILENO, std::string(title) + ": " + std::string(text) + "\n");
    const Asked dialog = zenityBox(title, text, type);
    if (dialog.answer != answerNone || stop::requested()) return dialog.answer;
    if (shown) return answerOK;
    return terminalBox(title, text, type).answer;
  }
  // A display nobody looks at (an X server of a script's own) would hide the question.
  const bool onTerminal = env("FENRA_ASK_ON_TERMINAL") == "1";
  const Asked dialog =
      onTerminal ? Asked{answerNone, "FENRA_ASK_ON_TERMINAL=1"} : zenityBox(title, text, type);
  if (dialog.answer != answerNone || stop::requested()) return dialog.answer;
  const Asked terminal = terminalBox(title, text, type);
  if (stop::requested()) return answerNone;
  if (terminal.answer != answerNone) {
    if (dialog.why != "no display" && !onTerminal) {
      logging::line("the question could not be shown as a dialog (" + dialog.why +
                    "): asked on the terminal");
    }
    return terminal.answer;
  }
  if (dialog.why == "no display" && terminal.why == "no terminal") {
    logging::line("no display and no terminal to ask the user: taken as no");
  } else {
    logging::line("nobody could be asked (" + dialog.why + "; " + terminal.why + "): taken as no");
  }
  return answerNone;
}

std::vector<std::string> browserExtraArgs() {
  std::vector<std::string> args;
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  args.emplace_back("--disable-background-networking");
  return args;
}

Result<pid_t> startProcess(const std::string& program, const std::vector<std::string>& args,
                           int outputFd, bool endsWithLauncher) {
  SpawnOptions options;
  options.outputFd = outputFd;
  options.dieWithParent = endsWithLauncher;
  sigemptyset(&options.defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) {
    sigaddset(&options.defaults, sig);
  }
  return spawnProcess(program, args, options);
}

bool ended(pid_t pid) {
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r != 0;  // reaped now, or no such child any more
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
