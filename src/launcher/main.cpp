// fenra-browser: lays out its folders, keeps one launcher per profile, asks once for consent,
// starts the bridge, prepares the browser's profile and runs the browser until it is closed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "clientflow/consent.hpp"
#include "clientflow/direct.hpp"
#include "clientflow/start.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "config/state_move.hpp"
#include "launcher/instance_lock.hpp"
#include "launcher/layout.hpp"
#include "launcher/leftover_browser.hpp"
#include "launcher/pid_file.hpp"
#include "launcher/platform.hpp"
#include "launcher/profile.hpp"
#include "launcher/stop_signals.hpp"

namespace {

using namespace fenra;
using namespace fenra::launcher;

constexpr std::string_view title = "Fenra Browser";

// A hand-over that has not passed its page on by then will not.
constexpr auto handOverLimit = std::chrono::seconds(30);

// A browser that ends with an error this soon after it was started did not really run.
constexpr auto diedAtOnce = std::chrono::seconds(10);

[[noreturn]] void fail(const std::string& message) {
  logging::line(message);
  platform::messageBox(title, message, platform::boxErrorOK);
  logging::close();
  std::_Exit(1);
}

// Warnings also go to standard error, so someone who started the launcher from a terminal sees
// refused sites as they happen.
void onWarning(const std::string& line) {
  const std::string text = "fenra-browser: " + line + "\n";
  [[maybe_unused]] const auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

// The browser's output of this run: where "chromium.log" stood when the browser started, and
// why it could not be opened (then the browser's output went nowhere).
struct BrowserOutput {
  int fd = -1;
  off_t start = 0;
  std::string problem;
};

BrowserOutput openBrowserOutput(const std::string& path) {
  BrowserOutput out;
  out.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, files::fileMode);
  if (out.fd < 0) {
    out.problem = Error::fromErrno("open", path, errno).message();
    return out;
  }
  struct stat st {};
  if (::fstat(out.fd, &st) == 0) out.start = st.st_size;
  return out;
}

// The last lines the browser wrote in this run, where it says why it would not run. Earlier
// runs' lines are not looked at: they would explain another failure.
std::string tailOf(const std::string& path, off_t from, std::size_t maxLines) {
  constexpr off_t window = 64 << 10;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && st.st_size > from) {
    const off_t at = std::max(from, st.st_size - window);
    text.resize(static_cast<std::size_t>(st.st_size - at));
    const ssize_t n = ::pread(fd, text.data(), text.size(), at);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  ::close(fd);
  const auto lines = splitOn(trimSpace(text), '\n');
  std::string out;
  for (std::size_t i = lines.size() > maxLines ? lines.size() - maxLines : 0; i < lines.size();
       ++i) {
    out += std::string(lines[i].substr(0, 300)) + "\n";
  }
  return std::string(trimSpace(out));
}

// When the browser could not be started or ended with an error at once, the user would see
// nothing at all: tell them why and what the browser said.
void afterBrowser(const std::optional<Error>& err, std::chrono::nanoseconds ran, const Layout& l,
                  const BrowserOutput& output) {
  if (!err || ran >= diedAtOnce) return;
  const std::string log = files::join(l.rootDir, chromiumLogName);
  std::string text = "The browser did not run: " + err->message() + "\n\n";
  if (output.fd < 0) {
    text += "Its output could not be written: " + output.problem;
  } else if (const std::string tail = tailOf(log, output.start, 5); !tail.empty()) {
    text += "Its output is in " + log + ":\n\n" + tail;
  } else {
    text += "It wrote nothing to " + log;
  }
  logging::line(text);
  platform::messageBox(title, text, platform::boxErrorOK);
}

void pin(const Layout& l, std::string_view marker, std::string_view id, bool atEnd,
         std::string_view what) {
  if (markerExists(l.rootDir, marker)) return;
  const std::string prefs = files::join(files::join(l.profileDir, "Default"), "Preferences");
  if (auto st = pinExtension(prefs, id, atEnd); !st) {
    logging::linef(std::string(what) + ": %v", st.error());
    return;
  }
  if (auto st = files::writeFile(files::join(l.rootDir, marker), ""); !st) {
    logging::linef("write the marker %s: %v", marker, st.error());
  }
}

constexpr std::string_view usage = "usage: fenra-browser [--help | --version]\n";

constexpr std::string_view help =
    "Opens sites of the zarn namespace in Chromium and proves each against the keys its owner\n"
    "published on the chain.\n"
    "\n"
    "Asks once for consent, starts the local bridge, runs the Chromium installed beside it with\n"
    "its own profile and stops the bridge when the browser is closed. A second start while the\n"
    "browser runs opens the check page https://check.fenra/ in it.\n"
    "\n"
    "Options:\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Environment:\n"
    "  ZARN_STATE_DIR            consent, settings and the device's authority, shared with\n"
    "                            fenra-bridge (default: the core folder below)\n"
    "  ZARN_CHAIN_RPC_URLS       comma-separated chain providers\n"
    "  ZARN_CHAIN_ZONE_REGISTRY  the registry contract's address\n"
    "  ZARN_ALLOW_LOCAL_ADDRESSES  1 opens sites whose address is this computer or a private\n"
    "                            network, for testing your own site; otherwise such names are\n"
    "                            refused\n"
    "  LOCALAPPDATA              the folder that holds \"Fenra Browser\" (default\n"
    "                            $XDG_DATA_HOME, else ~/.local/share; a folder found in\n"
    "                            $XDG_CACHE_HOME or ~/.cache is moved there)\n"
    "\n"
    "Files in that \"Fenra Browser\" folder:\n"
    "  core/          the state folder when ZARN_STATE_DIR is not set\n"
    "  profile/       the browser's profile\n"
    "  bridge.log     this run's log\n"
    "  chromium.log   the browser's output\n";

// The launcher takes no arguments of its own: anything but --help and --version is refused
// before a folder is touched, so a mistyped option never starts a browser.
std::optional<int> answerArguments(int argc, char** argv) {
  if (argc <= 1) return std::nullopt;
  const std::string_view arg = argv[1];
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    std::fputs(std::string(usage).c_str(), stdout);
    std::fputs(("\n" + std::string(help)).c_str(), stdout);
    return 0;
  }
  if (argc == 2 && arg == "--version") {
    std::fputs("fenra-browser " FENRA_VERSION "\n", stdout);
    return 0;
  }
  const std::string what = argc == 2 || (arg != "--help" && arg != "-h" && arg != "--version")
                               ? "unknown argument " + std::string(arg)
                               : std::string("takes one argument at most");
  std::fputs(("fenra-browser: " + what + "\n").c_str(), stderr);
  std::fputs(std::string(usage).c_str(), stderr);
  return 2;
}

// Another launcher holds this profile. A browser it runs gets the check page; while it is still
// starting there is no browser of ours to give it to, and a browser started here would run
// without the bridge, so the user is only told.
//
// The hand-over process passes the page to the running browser and ends, within a second or two.
// Should that browser end first, the hand-over would go on as a browser of its own, without the
// bridge: it is watched while it runs and ended then (it ends with this launcher in any case).
int handOver(const InstanceLock& lock, const Layout& l) {
  if (const auto browser = lock.othersBrowser(l.profileDir)) {
    std::vector<std::string> args{l.browserExe, "--user-data-dir=" + l.profileDir, checkPageURL()};
    for (auto& a : platform::browserExtraArgs()) args.push_back(std::move(a));
    const auto pid = platform::startProcess(l.browserExe, args, -1, true);
    if (!pid) return 0;
    stop::watchChild(*pid);
    const pid_t watched[] = {*pid, *browser};
    const auto first = firstToEnd(
        watched, std::chrono::steady_clock::now() + handOverLimit,
        [&](pid_t p) { return p == *pid ? platform::ended(p) : !runsProfile(p, l.profileDir); });
    if (first == std::size_t{0}) (void)platform::ended(*pid);  // reaped
    if (first == std::size_t{1}) {
      (void)endProcess(*pid, std::chrono::seconds(5));
      platform::messageBox(title, "Fenra Browser was closed before it could open the page",
                           platform::boxInfoOK);
    }
    return 0;
  }
  platform::messageBox(title, "Fenra Browser is already starting", platform::boxInfoOK);
  return 0;
}

// A browser of this profile that outlived its launcher would take the new browser's pages and
// keep the old bridge's proxy address: it goes before this start runs its own.
void endLeftoverBrowser(const Layout& l) {
  const auto pid = leftoverBrowser(l.profileDir);
  if (!pid) return;
  logging::linef("this profile's browser (pid %d) runs without its launcher: ending it", *pid);
  if (!endProcess(*pid, std::chrono::seconds(10))) {
    logging::linef("the browser (pid %d) did not end", *pid);
  }
}

// Whether a stop signal came; if so, says at which step.
bool stopped(std::string_view when) {
  if (!stop::requested()) return false;
  logging::line("stopped by a signal " + std::string(when));
  return true;
}

// The folder the launcher was installed in, beside its browser.
std::string installDir() {
  const auto exe = platform::executablePath();
  if (!exe) fail("cannot find its own path: " + exe.error().message());
  const std::size_t slash = exe->rfind('/');
  return slash == std::string::npos ? "." : exe->substr(0, slash);
}

void makeFolders(const config::Client& cfg, const Layout& l) {
  for (const std::string& dir : {cfg.StateDir, l.profileDir}) {
    if (auto st = files::makeDirs(dir); !st) {
      fail("cannot create " + dir + ": " + st.error().message());
    }
  }
}

// This run's log and pid file; the pid file goes again when the run ends in order.
class RunFiles {
 public:
  RunFiles(const Layout& l, const InstanceLock& lock, const config::FolderMove& moved)
      : pidFile_(files::join(l.rootDir, pidFileName)) {
    if (!logging::toFile(files::join(l.rootDir, bridgeLogName))) logging::discard();
    if (!lock.problem().empty()) {
      logging::line("no lock against a second launcher: " + lock.problem());
    }
    (void)files::writeFile(pidFile_, std::to_string(::getpid()));
    if (!moved.line.empty()) logging::line(moved.line);
    if (moved.warning) onWarning(moved.line);
  }
  void close() const {
    (void)files::removeFile(pidFile_);
    logging::close();
  }

 private:
  std::string pidFile_;
};

// Asks once for consent to open zarn sites directly; whether the start goes on.
bool consented(const config::Client& cfg) {
  if (clientflow::DirectOn(cfg.StateDir)) return true;
  std::string text;
  for (const auto& p : clientflow::BrowserConsent(platform::uiLang())) {
    if (!text.empty()) text += "\n\n";
    text += p;
  }
  const int answer = platform::messageBox(title, text, platform::boxYesNoInfo);
  if (stopped("during the consent question")) return false;
  if (answer != platform::answerYes) {
    logging::line("no consent to open zarn sites directly: nothing started");
    return false;
  }
  if (auto st = clientflow::SetDirect(cfg.StateDir, true); !st) {
    fail("cannot record the consent: " + st.error().message());
  }
  return true;
}

void logBridgeLine(bool warn, const std::string& line) {
  if (warn) {
    logging::line("zarn-internet WARN: " + line);
    onWarning(line);
  } else {
    logging::line("zarn-internet: " + line);
  }
}

clientflow::BrowserBridge startBridge(const Layout& l, const config::Client& cfg) {
  auto bridge = clientflow::StartFenraBrowserBridge(l.browserExe, logBridgeLine, cfg);
  if (!bridge) fail("The Fenra Internet bridge did not start: " + bridge.error().message());
  logging::linef("bridge up: PAC %s", bridge->pac);
  return std::move(*bridge);
}

// The toolbar buttons, once per user.
void pinButtons(const Layout& l) {
  pin(l, toolbarMarker, toolbarExtensionId, false, "pin the toolbar button");
  if (!l.webStoreDir.empty()) {
    pin(l, webStoreMarker, webStoreExtensionId, true, "pin Chromium Web Store");
  }
}

std::vector<std::string> browserCommand(const Layout& l, const clientflow::BrowserBridge& bridge) {
  std::vector<std::string> args{l.browserExe};
  for (auto& a : chromiumArgs(bridge.pac, bridge.keyDigests, startURLs(l.profileDir), l)) {
    args.push_back(std::move(a));
  }
  for (auto& a : platform::browserExtraArgs()) args.push_back(std::move(a));
  return args;
}

// Runs the browser until it is closed; it ends with the launcher, however the launcher ends, so
// no browser of ours ever runs without its bridge. Why it could not run or ended badly, if so.
std::optional<Error> runBrowser(const Layout& l, const std::vector<std::string>& args,
                                const BrowserOutput& output, InstanceLock& lock) {
  std::optional<Error> runErr;
  if (auto pid = platform::startProcess(l.browserExe, args, output.fd, true); !pid) {
    runErr = pid.error();
  } else {
    stop::watchChild(*pid);
    lock.browserRuns(*pid);
    if (auto st = platform::waitProcess(*pid); !st) runErr = st.error();
    lock.browserRuns(0);
    stop::watchChild(0);
  }
  if (runErr) logging::linef("chromium: %v", *runErr);
  return runErr;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto answered = answerArguments(argc, argv)) return *answered;
  // A closed standard error must not end the launcher while the browser runs; children get the
  // default back when they start.
  ::signal(SIGPIPE, SIG_IGN);
  // SIGTERM, SIGINT and SIGHUP from here on end the launcher in order, at whatever step.
  stop::install();

  const std::string installedIn = installDir();
  // A folder left at the old place in the cache folder moves first, so that its consent,
  // authority and profile are the ones this start finds.
  const config::FolderMove moved = config::moveOldLauncherFolder();
  const Layout l = layout(installedIn, platform::localAppData());
  // The bridge's state (consent, settings, the device's authority) is the folder fenra-bridge
  // uses too: the core folder unless ZARN_STATE_DIR names another.
  const config::Client cfg = config::DirectFromEnv();
  makeFolders(cfg, l);
  // One launcher per profile, proven by the lock it holds for its whole run.
  InstanceLock lock = InstanceLock::take(l.rootDir);
  if (!lock.owned()) return handOver(lock, l);
  const RunFiles run(l, lock, moved);
  endLeftoverBrowser(l);
  if (!consented(cfg)) {
    run.close();
    return 0;
  }

  clientflow::BrowserBridge bridge = startBridge(l, cfg);
  pinButtons(l);
  const std::vector<std::string> args = browserCommand(l, bridge);
  const BrowserOutput output = openBrowserOutput(files::join(l.rootDir, chromiumLogName));
  const auto started = std::chrono::steady_clock::now();
  std::optional<Error> runErr;
  if (!stopped("before the browser ran")) runErr = runBrowser(l, args, output, lock);
  afterBrowser(runErr, std::chrono::steady_clock::now() - started, l, output);

  if (output.fd >= 0) ::close(output.fd);
  bridge.service->Stop();
  run.close();
  return 0;
}
