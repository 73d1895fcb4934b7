// fenra-browser: lays out its folders, keeps one launcher per profile, asks once for consent,
// starts the bridge, prepares the browser's profile and runs the browser until it is closed.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>

#include "clientflow/consent.hpp"
#include "clientflow/direct.hpp"
#include "clientflow/start.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "launcher/layout.hpp"
#include "launcher/pid_file.hpp"
#include "launcher/platform.hpp"
#include "launcher/profile.hpp"

namespace {

using namespace fenra;
using namespace fenra::launcher;

constexpr std::string_view title = "Fenra Browser";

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

// The last lines the browser wrote, where it says why it would not run.
std::string tailOf(const std::string& path, std::size_t maxLines) {
  const auto text = files::readFile(path, 64u << 20);
  if (!text) return {};
  const auto lines = splitOn(trimSpace(*text), '\n');
  std::string out;
  for (std::size_t i = lines.size() > maxLines ? lines.size() - maxLines : 0; i < lines.size();
       ++i) {
    out += std::string(lines[i].substr(0, 300)) + "\n";
  }
  return std::string(trimSpace(out));
}

// When the browser could not be started or ended with an error at once, the user would see
// nothing at all: tell them why and where the browser's own output is.
void afterBrowser(const std::optional<Error>& err, std::chrono::nanoseconds ran, const Layout& l) {
  if (!err || ran >= diedAtOnce) return;
  const std::string log = files::join(l.rootDir, chromiumLogName);
  std::string text = "The browser did not run: " + err->message() + "\n\nIts output is in " + log;
  if (const std::string tail = tailOf(log, 5); !tail.empty()) text += ":\n\n" + tail;
  logging::line(text);
  platform::messageBox(title, text, platform::boxErrorOK);
}

// The running browser, for the signal handler: ending the launcher ends the browser first, and
// the launcher then cleans up as after any other browser exit.
std::atomic<pid_t> browserPid{0};

void forwardSignal(int sig) {
  const pid_t pid = browserPid.load();
  if (pid > 0) ::kill(pid, sig);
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

}  // namespace

int main() {
  // A closed standard error must not end the launcher while the browser runs; children get the
  // default back when they start.
  ::signal(SIGPIPE, SIG_IGN);

  // 1. Folders.
  const auto exe = platform::executablePath();
  if (!exe) fail("cannot find its own path: " + exe.error().message());
  const std::size_t slash = exe->rfind('/');
  const std::string installDir = slash == std::string::npos ? "." : exe->substr(0, slash);
  const Layout l = layout(installDir, platform::localAppData());

  // 2.
  for (const std::string& dir : {l.coreDir, l.profileDir}) {
    if (auto st = files::makeDirs(dir); !st) {
      fail("cannot create " + dir + ": " + st.error().message());
    }
  }

  // 3. Another launcher owns the profile: its browser opens the check page.
  const std::string pidFile = files::join(l.rootDir, pidFileName);
  if (const auto other = readPID(pidFile);
      other && *other != ::getpid() && platform::processAlive(*other)) {
    std::vector<std::string> args{l.browserExe, "--user-data-dir=" + l.profileDir, checkPageURL()};
    for (auto& a : platform::browserExtraArgs()) args.push_back(std::move(a));
    (void)platform::startProcess(l.browserExe, args, -1);
    return 0;
  }

  // 4, 5. The log of this run, and this launcher's pid.
  if (!logging::toFile(files::join(l.rootDir, bridgeLogName))) logging::discard();
  (void)files::writeFile(pidFile, std::to_string(::getpid()));
  auto cleanUp = [&] {
    (void)files::removeFile(pidFile);
    logging::close();
  };

  // 6.
  config::Client cfg = config::DirectFromEnv();
  cfg.StateDir = l.coreDir;

  // 7. Consent, asked once.
  if (!clientflow::DirectOn(l.coreDir)) {
    std::string text;
    for (const auto& p : clientflow::BrowserConsent(platform::uiLang())) {
      if (!text.empty()) text += "\n\n";
      text += p;
    }
    if (platform::messageBox(title, text, platform::boxYesNoInfo) != platform::answerYes) {
      logging::line("no consent to open zarn sites directly: nothing started");
      cleanUp();
      return 0;
    }
    if (auto st = clientflow::SetDirect(l.coreDir, true); !st) {
      fail("cannot record the consent: " + st.error().message());
    }
  }

  // 8. The bridge.
  auto logLine = [](bool warn, const std::string& line) {
    if (warn) {
      logging::line("zarn-internet WARN: " + line);
      onWarning(line);
    } else {
      logging::line("zarn-internet: " + line);
    }
  };
  auto bridge = clientflow::StartFenraBrowserBridge(l.browserExe, logLine, cfg);
  if (!bridge) fail("The Fenra Internet bridge did not start: " + bridge.error().message());
  logging::linef("bridge up: PAC %s", bridge->pac);

  // 9, 10. Toolbar buttons, once per user.
  pin(l, toolbarMarker, toolbarExtensionId, false, "pin the toolbar button");
  if (!l.webStoreDir.empty()) {
    pin(l, webStoreMarker, webStoreExtensionId, true, "pin Chromium Web Store");
  }

  // 11, 12. The browser's command line and output.
  std::vector<std::string> args{l.browserExe};
  for (auto& a : chromiumArgs(bridge->pac, bridge->keyDigests, startURLs(l.profileDir), l)) {
    args.push_back(std::move(a));
  }
  for (auto& a : platform::browserExtraArgs()) args.push_back(std::move(a));
  const std::string chromiumLog = files::join(l.rootDir, chromiumLogName);
  const int out =
      ::open(chromiumLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, files::fileMode);

  struct sigaction sa {};
  sa.sa_handler = forwardSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);

  // 13. Run it until it is closed.
  const auto started = std::chrono::steady_clock::now();
  std::optional<Error> runErr;
  if (auto pid = platform::startProcess(l.browserExe, args, out); !pid) {
    runErr = pid.error();
  } else {
    browserPid = *pid;
    if (auto st = platform::waitProcess(*pid); !st) runErr = st.error();
    browserPid = 0;
  }
  if (runErr) logging::linef("chromium: %v", *runErr);

  // 14.
  afterBrowser(runErr, std::chrono::steady_clock::now() - started, l);

  // 15. Orderly exit.
  if (out >= 0) ::close(out);
  bridge->service->Stop();
  cleanUp();
  return 0;
}
