// The fenra-browser program itself, installed in a temporary folder: with the real Chromium under
// Xvfb, on a tmux terminal, and in a session without terminal or display.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "altls/authority/local_ca.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "config/builtin.hpp"
#include "launcher/pid_file.hpp"
#include "launcher/platform.hpp"
#include "launcher/profile.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace fenra::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A browser starting up takes its time: up to twenty seconds, looked at every 50 ms.
template <typename F>
bool eventually(F&& f, std::chrono::milliseconds limit = 20s) {
  return test::eventually(f, limit, 50ms);
}

std::string read(const std::string& path) {
  auto text = files::readFile(path);
  return text ? *text : std::string();
}

// The launcher copied into an install folder of its own (so its folder is that one), with the
// extension beside it and, when asked, chromium/chrome linked to the system's Chromium.
struct Install {
  test::TempDir tmp;
  std::string install = tmp.path() + "/install";
  std::string data = tmp.path() + "/data";
  std::string root = data + "/Fenra Browser";
  std::string exe = install + "/fenra-browser";

  explicit Install(bool withBrowser) {
    fs::create_directories(install + "/chromium");
    fs::create_directories(tmp.path() + "/home");
    fs::copy_file(std::string(FENRA_BINARY_DIR) + "/src/fenra-browser", exe);
    fs::copy(std::string(FENRA_SOURCE_DIR) + "/extension", install + "/extension",
             fs::copy_options::recursive);
    if (withBrowser) fs::create_symlink(chromium(), install + "/chromium/chrome");
  }
  // The browser binary itself, not Debian's wrapper script, which adds switches of its own.
  static std::string chromium() {
    for (const char* p : {"/usr/lib/chromium/chromium", "/usr/bin/chromium"}) {
      if (files::exists(p)) return p;
    }
    return "/usr/bin/chromium";
  }
  std::vector<std::string> env(const std::string& display = "") const {
    return {"LOCALAPPDATA=" + data, "HOME=" + tmp.path() + "/home",
            "DISPLAY=" + display,   "WAYLAND_DISPLAY=",
            "LANG=en_US.UTF-8",     "LC_ALL=",
            "LC_MESSAGES="};
  }
  void consent() const {
    ASSERT_TRUE(files::makeDirs(root + "/core"));
    ASSERT_TRUE(files::writeFile(root + "/core/zarn_direct", "1"));
  }
  std::string file(std::string_view name) const { return files::join(root, name); }
  // Runs the launcher in a new session: no controlling terminal.
  test::ProgramResult runDetached(std::vector<std::string> extraEnv = {}) const {
    test::ProcessOptions o;
    o.env = env();
    o.env.insert(o.env.end(), extraEnv.begin(), extraEnv.end());
    return test::runProgram({"setsid", "-w", exe}, o, 60s);
  }
};

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read("/proc/" + name + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    const auto f = fields(std::string_view(stat).substr(close + 1));
    if (f.size() > 1 && f[1] == std::to_string(parent)) out.push_back(std::stoi(name));
  }
  return out;
}

std::vector<std::string> cmdlineOf(pid_t pid) {
  const std::string raw = read("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  for (auto piece : splitOn(raw, '\0')) {
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

// The processes that run this profile: our browsers, and any started beside us.
std::vector<pid_t> browsersOf(const std::string& profileDir) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto args = cmdlineOf(std::stoi(name));
    if (std::find(args.begin(), args.end(), "--user-data-dir=" + profileDir) != args.end()) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

bool gone(pid_t pid) {
  const std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
  return stat.empty() || stat.find(") Z") != std::string::npos;
}

// The visible windows titled "Fenra Browser" (our dialogs; a browser window is titled after its
// page) on the display.
std::vector<std::string> dialogsOn(const test::Xvfb& x) {
  test::ProcessOptions o;
  o.env = {"DISPLAY=" + x.display()};
  const auto r =
      test::runProgram({"xdotool", "search", "--onlyvisible", "--name", "^Fenra Browser$"}, o, 10s);
  std::vector<std::string> out;
  for (auto w : splitOn(r.output, '\n')) {
    if (!trimSpace(w).empty()) out.emplace_back(trimSpace(w));
  }
  return out;
}

// The browser a launcher runs (its child with the bridge's proxy on the command line), 0 while
// there is none.
pid_t browserOf(pid_t launcher) {
  for (pid_t k : childrenOf(launcher)) {
    const auto args = cmdlineOf(k);
    if (args.size() > 2 && args[2].starts_with("--proxy-pac-url=")) return k;
  }
  return 0;
}

// The dialog a launcher shows: its zenity child's command line.
std::vector<std::string> dialogOf(pid_t launcher) {
  for (pid_t kid : childrenOf(launcher)) {
    auto args = cmdlineOf(kid);
    if (!args.empty() && args[0] == "zenity") return args;
  }
  return {};
}

TEST(Launcher, RunsTheBrowserHandsOverAndCleansUp) {
  if (!files::exists(Install::chromium())) GTEST_SKIP() << "Chromium is not installed";
  test::Xvfb x;
  ASSERT_TRUE(x.ready());
  Install in(true);
  in.consent();
  test::ProcessOptions o;
  o.env = in.env(x.display());
  o.outputFile = in.tmp.path() + "/launcher.out";
  test::ChildProcess launcher({in.exe}, o);

  // The pid file names the launcher; the log has the start-up lines.
  ASSERT_TRUE(
      eventually([&] { return files::readPid(in.file("launcher.pid")) == launcher.pid(); }));
  ASSERT_TRUE(eventually([&] {
    return read(in.file("bridge.log")).find("bridge up: PAC ") != std::string::npos;
  })) << read(in.file("bridge.log"));
  const std::string log = read(in.file("bridge.log"));
  const std::size_t at = log.find("bridge up: PAC ") + 15;
  const std::string pac = log.substr(at, log.find('\n', at) - at);
  EXPECT_TRUE(pac.starts_with("http://127.0.0.1:") && pac.ends_with("/proxy.pac")) << pac;
  EXPECT_NE(log.find("zarn-internet: Fenra-Internet without the VPN: on — 2 of 3 chain providers "
                     "must agree; PAC at " +
                     pac),
            std::string::npos)
      << log;
  // Pinned right after the bridge is up, so perhaps not yet when its line is in the log.
  EXPECT_TRUE(eventually([&] { return files::exists(in.file("toolbar-pinned")); }));
  EXPECT_TRUE(eventually([&] { return files::exists(in.file("web-store-pinned")); }));

  // The browser runs with the command line the launcher built (a child caught in the middle of
  // its exec shows none yet).
  std::vector<pid_t> kids;
  std::vector<std::string> args;
  ASSERT_TRUE(eventually([&] {
    kids = childrenOf(launcher.pid());
    if (!kids.empty()) args = cmdlineOf(kids.front());
    return args.size() >= 9;
  }));
  EXPECT_EQ(args[1], "--user-data-dir=" + in.root + "/profile");
  EXPECT_EQ(args[2], "--proxy-pac-url=" + pac);
  EXPECT_TRUE(args[3].starts_with("--ignore-certificate-errors-spki-list=")) << args[3];
  EXPECT_EQ(args[4], "--test-type");
  EXPECT_EQ(args[5], "--no-first-run");
  EXPECT_EQ(args[6], "--no-default-browser-check");
  EXPECT_EQ(args[7], "--load-extension=" + in.install + "/extension");
  EXPECT_EQ(args[8], "https://check.fenra/");
  EXPECT_NE(std::find(args.begin(), args.end(), "--disable-background-networking"), args.end());

  // A second launcher of the same profile hands the check page over and ends once the hand-over
  // has, without touching the log or the pid file (the hand-over itself may take its 30 seconds
  // at most on a loaded machine).
  const std::string logBefore = read(in.file("bridge.log"));
  const auto second = test::runProgram(
      {in.exe}, test::ProcessOptions{.env = in.env(x.display()), .outputFile = {}, .workDir = {}},
      60s);
  EXPECT_EQ(second.exitCode, 0) << second.output;
  EXPECT_EQ(files::readPid(in.file("launcher.pid")), launcher.pid());
  EXPECT_TRUE(read(in.file("bridge.log")).starts_with(logBefore.substr(0, 200)));

  // Let the browser settle: it has written its own preferences (beside the launcher's pins).
  const std::string prefs = in.root + "/profile/Default/Preferences";
  EXPECT_TRUE(
      eventually([&] { return read(prefs).find("\"profile\"") != std::string::npos; }, 60s));

  // Ending the launcher ends the browser, then the orderly exit.
  ::kill(launcher.pid(), SIGTERM);
  const auto code = launcher.wait(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << launcher.output();
  EXPECT_FALSE(files::exists(in.file("launcher.pid")));
  for (pid_t k : kids) EXPECT_FALSE(files::exists("/proc/" + std::to_string(k) + "/cmdline"));
  EXPECT_TRUE(files::exists(in.file("chromium.log")));

  // The browser kept the pins and loaded our toolbar extension under the id the launcher pinned
  // (it records its extensions in this file when it ends).
  EXPECT_NE(read(prefs).find(R"("pinned_extensions":[")" + std::string(toolbarExtensionId) +
                             R"(",")" + std::string(webStoreExtensionId) + R"("])"),
            std::string::npos)
      << read(prefs);
  // Its extension settings are keyed by id, in one of the two preference files.
  const std::string settingsKey = '"' + std::string(toolbarExtensionId) + "\":{";
  EXPECT_TRUE(read(prefs).find(settingsKey) != std::string::npos ||
              read(in.root + "/profile/Default/Secure Preferences").find(settingsKey) !=
                  std::string::npos)
      << "the browser did not load the toolbar extension under " << toolbarExtensionId;
}

// The pid file proves nothing: whatever it names, even a live process that is not this
// profile's launcher, the start goes on (here without consent and nobody to ask, so it logs the
// refusal and ends) and takes the file over.
TEST(Launcher, PidFilesDoNotKeepAStartOut) {
  const pid_t gone = [] {
    const pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    int status = 0;
    ::waitpid(p, &status, 0);
    return p;
  }();
  for (const std::string& pid :
       {std::string("garbage"), std::string("0"), std::string("-5"), std::string(""),
        std::to_string(gone), std::to_string(::getpid())}) {
    SCOPED_TRACE(pid);
    Install in(false);
    ASSERT_TRUE(files::makeDirs(in.root));
    ASSERT_TRUE(files::writeFile(in.file("launcher.pid"), pid));
    const auto r = in.runDetached();
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(read(in.file("bridge.log")).find("no consent to open zarn sites directly"),
              std::string::npos);
    EXPECT_FALSE(files::exists(in.file("launcher.pid")));
    EXPECT_FALSE(files::exists(in.root + "/core/zarn_direct"));
  }
}

TEST(Launcher, BadStartsGiveAClearMessage) {
  {
    SCOPED_TRACE("state folder below a regular file");
    Install in(false);
    ASSERT_TRUE(files::writeFile(in.data, "x"));
    const auto r = in.runDetached();
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("Fenra Browser: cannot create " + in.root + "/core: mkdir"),
              std::string::npos)
        << r.output;
  }
  {
    SCOPED_TRACE("missing browser and damaged preferences");
    Install in(false);
    in.consent();
    ASSERT_TRUE(files::makeDirs(in.root + "/profile/Default"));
    ASSERT_TRUE(files::writeFile(in.root + "/profile/Default/Preferences", "{damaged"));
    const auto r = in.runDetached();
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::string log = read(in.file("bridge.log"));
    EXPECT_NE(log.find("pin the toolbar button: unreadable preferences: "), std::string::npos)
        << log;
    EXPECT_FALSE(files::exists(in.file("toolbar-pinned")));
    EXPECT_EQ(read(in.root + "/profile/Default/Preferences"), "{damaged");
    EXPECT_NE(log.find("chromium: start " + in.install + "/chromium/chrome"), std::string::npos)
        << log;
    EXPECT_NE(r.output.find("Fenra Browser: The browser did not run: start " + in.install +
                            "/chromium/chrome"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("It wrote nothing to " + in.root + "/chromium.log"), std::string::npos)
        << r.output;
    EXPECT_FALSE(files::exists(in.file("launcher.pid")));
  }
}

// A browser that ends at once with an error: the box shows what it said in this run, never the
// lines of an earlier run, and says so when its output could not be written at all.
TEST(Launcher, TheErrorBoxShowsOnlyThisRunsBrowserOutput) {
  struct Case {
    const char* name;
    bool logIsAFolder;
    std::string want;
  };
  const Case cases[] = {
      {"earlier lines in the log", false, "Its output is in "},
      {"log cannot be opened", true, "Its output could not be written: open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install in(false);
    in.consent();
    // A browser that complains and fails, standing in for one that cannot run here.
    ASSERT_TRUE(files::writeFile(in.install + "/chromium/chrome",
                                 "#!/bin/sh\necho this run: missing library >&2\nexit 21\n"));
    ASSERT_EQ(::chmod((in.install + "/chromium/chrome").c_str(), 0700), 0);
    if (c.logIsAFolder) {
      ASSERT_TRUE(files::makeDirs(in.file("chromium.log")));
    } else {
      ASSERT_TRUE(files::writeFile(in.file("chromium.log"), "an earlier run: other trouble\n"));
    }
    const auto r = in.runDetached();
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("The browser did not run: exit status 21"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(c.want), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("an earlier run"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("this run: missing library") != std::string::npos, !c.logIsAFolder)
        << r.output;
  }
}

TEST(Launcher, PinsTheToolbarOnlyOnce) {
  // No browser here: each run pins (or not), finds no browser and ends in order.
  Install in(false);
  in.consent();
  const std::string prefs = in.root + "/profile/Default/Preferences";
  auto r = in.runDetached();
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(read(prefs), R"({"extensions":{"pinned_extensions":[")" +
                             std::string(toolbarExtensionId) + R"(",")" +
                             std::string(webStoreExtensionId) + R"("]}})");
  // The user unpinned both; later starts leave that alone.
  const std::string unpinned = R"({"extensions":{"pinned_extensions":[]},"x":1})";
  ASSERT_TRUE(files::writeFile(prefs, unpinned));
  r = in.runDetached();
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(read(prefs), unpinned);
  // Without the toolbar marker (a failed pin earlier), only the toolbar is pinned again.
  ASSERT_TRUE(files::removeFile(in.file("toolbar-pinned")));
  r = in.runDetached();
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(read(prefs), R"({"extensions":{"pinned_extensions":[")" +
                             std::string(toolbarExtensionId) + R"("]},"x":1})");
}

// While the first launcher still asks for consent, a second start has no browser of ours to hand
// its page to: it says so and ends, and no browser runs without the bridge. The first then ends
// in order on SIGTERM, its dialog with it.
TEST(Launcher, ASecondStartWhileTheFirstAsksSaysSoAndStartsNoBrowser) {
  if (!files::exists(Install::chromium())) GTEST_SKIP() << "Chromium is not installed";
  test::Xvfb x;
  ASSERT_TRUE(x.ready());
  Install in(true);
  test::ProcessOptions o;
  o.env = in.env(x.display());
  o.outputFile = in.tmp.path() + "/first.out";
  test::ChildProcess first({in.exe}, o);
  ASSERT_TRUE(eventually([&] { return dialogsOn(x).size() == 1; })) << first.output();

  o.outputFile = in.tmp.path() + "/second.out";
  test::ChildProcess second({in.exe}, o);
  EXPECT_TRUE(eventually([&] {
    return second.output().find("Fenra Browser: Fenra Browser is already starting") !=
           std::string::npos;
  })) << second.output();
  EXPECT_TRUE(eventually([&] { return dialogsOn(x).size() == 2; }));
  const auto message = dialogOf(second.pid());
  EXPECT_NE(std::find(message.begin(), message.end(), "--text=Fenra Browser is already starting"),
            message.end())
      << testing::PrintToString(message);
  // The user closes the message.
  for (pid_t kid : childrenOf(second.pid())) ::kill(kid, SIGTERM);
  EXPECT_EQ(second.wait(20s), 0) << second.output();
  EXPECT_TRUE(browsersOf(in.root + "/profile").empty());
  EXPECT_EQ(files::readPid(in.file("launcher.pid")), first.pid());
  EXPECT_EQ(dialogsOn(x).size(), 1u);

  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.wait(20s), 0) << first.output();
  EXPECT_FALSE(files::exists(in.file("launcher.pid")));
  EXPECT_TRUE(eventually([&] { return dialogsOn(x).empty(); }));
  EXPECT_NE(read(in.file("bridge.log")).find("stopped by a signal during the consent question"),
            std::string::npos)
      << read(in.file("bridge.log"));
  EXPECT_FALSE(files::exists(in.root + "/core/zarn_direct"));
  EXPECT_TRUE(browsersOf(in.root + "/profile").empty());
}

// The running browser closes while a second start hands its page over: the hand-over would go
// on as a browser of its own, without the bridge, so the second start ends it and says why.
TEST(Launcher, AHandOverDoesNotOutliveTheBrowserItWasFor) {
  if (!files::exists(Install::chromium())) GTEST_SKIP() << "Chromium is not installed";
  test::Xvfb x;
  ASSERT_TRUE(x.ready());
  Install in(false);
  in.consent();
  // The browser through a script that execs it (so its process is the browser itself), slowed
  // down once the marker is there, as a loaded machine may be.
  const std::string slow = in.tmp.path() + "/slow";
  ASSERT_TRUE(files::writeFile(
      in.install + "/chromium/chrome",
      "#!/bin/sh\n[ -e '" + slow + "' ] && sleep 3\nexec '" + Install::chromium() + "' \"$@\"\n"));
  ASSERT_EQ(::chmod((in.install + "/chromium/chrome").c_str(), 0700), 0);
  test::ProcessOptions o;
  o.env = in.env(x.display());
  o.outputFile = in.tmp.path() + "/first.out";
  test::ChildProcess first({in.exe}, o);
  pid_t browser = 0;
  ASSERT_TRUE(eventually([&] { return (browser = browserOf(first.pid())) != 0; }))
      << first.output();

  ASSERT_TRUE(files::writeFile(slow, ""));
  o.outputFile = in.tmp.path() + "/second.out";
  test::ChildProcess second({in.exe}, o);
  // The hand-over is under way (in its slow start) when the browser goes.
  ASSERT_TRUE(eventually([&] {
    for (pid_t p : browsersOf(in.root + "/profile")) {
      const auto args = cmdlineOf(p);
      if (p != browser &&
          std::find(args.begin(), args.end(), "https://check.fenra/") != args.end()) {
        return true;
      }
    }
    return false;
  }));
  ::kill(browser, SIGKILL);
  EXPECT_TRUE(eventually([&] {
    return second.output().find("Fenra Browser was closed before it could open the page") !=
           std::string::npos;
  })) << second.output();
  // The boxes are closed: the second's message, and the first's on its browser's early end.
  auto closeDialog = [](pid_t launcher) {
    if (eventually([&] { return !dialogOf(launcher).empty(); }, 10s)) {
      for (pid_t kid : childrenOf(launcher)) ::kill(kid, SIGTERM);
    }
  };
  closeDialog(second.pid());
  EXPECT_EQ(second.wait(30s), 0) << second.output();
  closeDialog(first.pid());
  EXPECT_EQ(first.wait(30s), 0) << first.output();
  EXPECT_TRUE(eventually([&] { return browsersOf(in.root + "/profile").empty(); }, 10s))
      << "a browser without the bridge runs";
}

// Each of the three stop signals ends a launcher that asks for consent as its normal exit does:
// the dialog closes, the pid file goes, nothing is recorded.
TEST(Launcher, StopSignalsDuringTheQuestionEndItInOrder) {
  test::Xvfb x;
  ASSERT_TRUE(x.ready());
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    Install in(false);
    test::ProcessOptions o;
    o.env = in.env(x.display());
    o.outputFile = in.tmp.path() + "/launcher.out";
    test::ChildProcess launcher({in.exe}, o);
    ASSERT_TRUE(eventually([&] { return dialogsOn(x).size() == 1; })) << launcher.output();
    ASSERT_TRUE(files::exists(in.file("launcher.pid")));
    const std::vector<pid_t> kids = childrenOf(launcher.pid());
    ::kill(launcher.pid(), sig);
    EXPECT_EQ(launcher.wait(20s), 0) << launcher.output();
    EXPECT_FALSE(files::exists(in.file("launcher.pid")));
    EXPECT_TRUE(eventually([&] { return dialogsOn(x).empty(); }));
    for (pid_t k : kids) EXPECT_TRUE(gone(k)) << "the dialog " << k << " is still there";
    EXPECT_FALSE(files::exists(in.root + "/core/zarn_direct"));
  }
}

// The question comes in the user's language, buttons included, even where that language's
// locale is not installed (here only C.UTF-8 is, in which the dialog runs).
TEST(Launcher, AsksInTheUsersLanguageWhateverLocalesAreInstalled) {
  test::Xvfb x;
  ASSERT_TRUE(x.ready());
  Install in(false);
  test::ProcessOptions o;
  o.env = in.env(x.display());
  for (auto& e : o.env) {
    if (e.starts_with("LANG=")) e = "LANG=ru_RU.UTF-8";
  }
  o.outputFile = in.tmp.path() + "/launcher.out";
  test::ChildProcess launcher({in.exe}, o);
  std::vector<std::string> windows;
  ASSERT_TRUE(eventually([&] { return (windows = dialogsOn(x)).size() == 1; }))
      << launcher.output() << read(in.file("bridge.log"));
  const auto args = dialogOf(launcher.pid());
  auto has = [&](const std::string& a) {
    return std::find(args.begin(), args.end(), a) != args.end();
  };
  EXPECT_TRUE(has("--ok-label=Да")) << testing::PrintToString(args);
  EXPECT_TRUE(has("--cancel-label=Нет"));
  EXPECT_TRUE(std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a.starts_with("--text=Fenra Browser открывает");
  }));
  // "No", from the keyboard.
  test::ProcessOptions xo;
  xo.env = {"DISPLAY=" + x.display()};
  test::runProgram({"xdotool", "windowfocus", "--sync", windows.front()}, xo, 10s);
  test::runProgram({"xdotool", "key", "Escape"}, xo, 10s);
  EXPECT_EQ(launcher.wait(20s), 0) << launcher.output();
  EXPECT_NE(read(in.file("bridge.log")).find("no consent to open zarn sites directly"),
            std::string::npos)
      << read(in.file("bridge.log"));
  EXPECT_FALSE(files::exists(in.root + "/core/zarn_direct"));
}

// A killed launcher takes its browser along. And a browser of this profile found running
// without a launcher (one started by hand here, as one from before browsers ended with their
// launcher would be) is ended before the launcher runs its own.
TEST(Launcher, ItsBrowserEndsWithItAndALeftoverOneIsEnded) {
  if (!files::exists(Install::chromium())) GTEST_SKIP() << "Chromium is not installed";
  test::Xvfb x;
  ASSERT_TRUE(x.ready());
  Install in(true);
  in.consent();
  const std::string profile = in.root + "/profile";
  ASSERT_TRUE(files::makeDirs(profile));
  test::ProcessOptions o;
  o.env = in.env(x.display());
  std::vector<std::string> leftoverArgs{Install::chromium(), "--user-data-dir=" + profile,
                                        "--no-first-run", "about:blank"};
  for (auto& a : platform::browserExtraArgs()) leftoverArgs.push_back(a);
  test::ChildProcess leftover(leftoverArgs, o);
  ASSERT_TRUE(eventually([&] { return fs::is_symlink(profile + "/SingletonLock"); }));

  o.outputFile = in.tmp.path() + "/launcher.out";
  test::ChildProcess launcher({in.exe}, o);
  ASSERT_TRUE(eventually([&] {
    return read(in.file("bridge.log")).find("runs without its launcher: ending it") !=
           std::string::npos;
  })) << read(in.file("bridge.log"));
  EXPECT_NE(read(in.file("bridge.log"))
                .find("this profile's browser (pid " + std::to_string(leftover.pid()) + ")"),
            std::string::npos);
  EXPECT_TRUE(eventually([&] { return !leftover.running(); }));

  // The launcher's own browser runs, with the bridge's proxy.
  pid_t browser = 0;
  ASSERT_TRUE(eventually([&] { return (browser = browserOf(launcher.pid())) != 0; }));
  ::kill(launcher.pid(), SIGKILL);
  EXPECT_TRUE(eventually([&] { return gone(browser); }, 10s)) << "the browser outlived it";
  EXPECT_TRUE(eventually([&] { return browsersOf(profile).empty(); }, 10s));
}

// The consent prompt on a real terminal.
TEST(Launcher, ConsentOnTheTerminal) {
  struct Case {
    const char* typed;
    bool agreed;
  };
  for (const Case& c : {Case{"yes", true}, Case{"no", false}, Case{"maybe", false}}) {
    SCOPED_TRACE(c.typed);
    Install in(false);
    const std::string socket = in.tmp.path() + "/tmux.sock";
    const std::string done = in.tmp.path() + "/exit";
    std::vector<std::string> cmd{"tmux", "-S", socket, "-f", "/dev/null", "new-session",
                                 "-d",   "-x", "200",  "-y", "60"};
    for (const auto& e : in.env()) {
      cmd.emplace_back("-e");
      cmd.push_back(e);
    }
    cmd.push_back("'" + in.exe + "'; echo $? > '" + done + "'; sleep 60");
    ASSERT_EQ(test::runProgram(cmd).exitCode, 0);
    auto screen = [&] {
      return test::runProgram({"tmux", "-S", socket, "capture-pane", "-p", "-J"}).output;
    };
    ASSERT_TRUE(eventually([&] { return screen().find("Type yes") != std::string::npos; }))
        << screen();
    EXPECT_NE(screen().find("That has three prices:"), std::string::npos) << screen();
    EXPECT_TRUE(files::exists(in.file("launcher.pid")));
    test::runProgram({"tmux", "-S", socket, "send-keys", c.typed, "Enter"});
    // The shell makes the file before it writes the status into it.
    EXPECT_TRUE(eventually([&] { return !trimSpace(read(done)).empty(); })) << screen();
    EXPECT_EQ(trimSpace(read(done)), "0");
    EXPECT_EQ(read(in.root + "/core/zarn_direct"), c.agreed ? "1" : "");
    EXPECT_FALSE(files::exists(in.file("launcher.pid")));
    if (c.agreed) {
      // Agreed: the bridge started; the missing browser is reported on the terminal too.
      EXPECT_NE(read(in.file("bridge.log")).find("bridge up: PAC"), std::string::npos);
      EXPECT_NE(screen().find("The browser did not run"), std::string::npos) << screen();
    }
    test::runProgram({"tmux", "-S", socket, "kill-server"});
  }
}

test::ProgramResult bridgeTool(const Install& in, std::vector<std::string> args,
                               std::vector<std::string> extraEnv = {}) {
  args.insert(args.begin(), std::string(FENRA_BINARY_DIR) + "/src/fenra-bridge");
  test::ProcessOptions o;
  o.env = in.env();
  o.env.insert(o.env.end(), extraEnv.begin(), extraEnv.end());
  return test::runProgram(args, o, 60s);
}

std::string nssList(const Install& in) {
  return test::runProgram({"certutil", "-L", "-d", "sql:" + in.tmp.path() + "/home/.pki/nssdb"})
      .output;
}

// fenra-bridge and the launcher keep one authority, one consent and one set of settings: the
// launcher's core folder by default, or ZARN_STATE_DIR for both.
TEST(Launcher, SharesItsAuthorityWithFenraBridge) {
  const std::string notInstalled = "this device's certificate is not installed yet";
  for (const bool override : {false, true}) {
    SCOPED_TRACE(override ? "ZARN_STATE_DIR" : "default folder");
    Install in(false);
    const std::string state = override ? in.tmp.path() + "/state" : in.root + "/core";
    const std::vector<std::string> env{"ZARN_STATE_DIR=" + (override ? state : "")};
    ASSERT_TRUE(files::makeDirs(state));
    ASSERT_TRUE(files::writeFile(state + "/zarn_direct", "1"));

    // The launcher's first start makes the authority; nothing has installed it.
    auto r = in.runDetached(env);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const auto made = authority::LoadLocalCA(state);
    ASSERT_TRUE(made) << "no authority in " << state;
    EXPECT_EQ(files::exists(in.root + "/core/altls-ca"), !override);

    // fenra-bridge installs that same root; the launcher's next start finds it installed.
    auto installed = bridgeTool(in, {"trust", "install"}, env);
    EXPECT_EQ(installed.exitCode, 0) << installed.output;
    const auto ca = authority::LoadLocalCA(state);
    ASSERT_TRUE(ca);
    EXPECT_EQ(ca->RootFingerprint(), made->RootFingerprint());
    EXPECT_FALSE(ca->NeedsInstall());
    const std::string label = authority::trustStoreLabel(ca->RootFingerprint());
    EXPECT_NE(nssList(in).find(label), std::string::npos) << nssList(in);
    r = in.runDetached(env);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(read(in.file("bridge.log")).find(notInstalled), std::string::npos)
        << read(in.file("bridge.log"));

    // Removed: gone from the store, and the launcher says so again.
    auto removed = bridgeTool(in, {"trust", "remove"}, env);
    EXPECT_EQ(removed.exitCode, 0) << removed.output;
    EXPECT_EQ(nssList(in).find(label), std::string::npos) << nssList(in);
    r = in.runDetached(env);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(read(in.file("bridge.log")).find(notInstalled), std::string::npos)
        << read(in.file("bridge.log"));
    EXPECT_EQ(authority::LoadLocalCA(state)->RootFingerprint(), made->RootFingerprint());
  }
}

// A folder from the time the launcher kept it in the cache folder moves to the data folder on
// the first start, authority, consent and profile with it: the root the trust stores hold stays
// the one in use.
TEST(Launcher, MovesItsFolderOutOfTheCacheFolderOnce) {
  Install in(false);
  const std::string home = in.tmp.path() + "/home";
  const std::string from = home + "/.cache/Fenra Browser";
  const std::string to = home + "/.local/share/Fenra Browser";
  ASSERT_TRUE(files::makeDirs(from + "/profile/Default"));
  ASSERT_TRUE(files::makeDirs(from + "/core"));
  ASSERT_TRUE(files::writeFile(from + "/profile/Default/Bookmarks", "kept"));
  ASSERT_TRUE(files::writeFile(from + "/core/zarn_direct", "1"));
  const auto made = authority::OpenLocalCA(from + "/core", builtin::zoneList());
  ASSERT_TRUE(made);
  // The test's own environment without LOCALAPPDATA, which would name the folder itself.
  test::ProcessOptions o;
  for (const auto& e : in.env()) {
    if (!e.starts_with("LOCALAPPDATA=")) o.env.push_back(e);
  }
  for (const char* e : {"LOCALAPPDATA=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=", "ZARN_STATE_DIR="}) {
    o.env.emplace_back(e);
  }
  auto run = [&] { return test::runProgram({"setsid", "-w", in.exe}, o, 60s); };
  auto r = run();
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::string moved =
      "moved " + from + " to " + to + ", where cache cleaning leaves it alone";
  std::string log = read(to + "/bridge.log");
  EXPECT_NE(log.find(moved), std::string::npos) << log;
  EXPECT_EQ(log.find("moved ", log.find(moved) + 1), std::string::npos) << log;
  EXPECT_FALSE(files::exists(from));
  EXPECT_EQ(read(to + "/profile/Default/Bookmarks"), "kept");
  const auto ca = authority::LoadLocalCA(to + "/core");
  ASSERT_TRUE(ca);
  EXPECT_EQ(ca->RootFingerprint(), (*made)->RootFingerprint());

  // The next start finds it in place: nothing to move, the same root.
  r = run();
  ASSERT_EQ(r.exitCode, 0) << r.output;
  log = read(to + "/bridge.log");
  EXPECT_NE(log.find("bridge up: PAC "), std::string::npos) << log;
  EXPECT_EQ(log.find("moved "), std::string::npos) << log;
  EXPECT_EQ(authority::LoadLocalCA(to + "/core")->RootFingerprint(), (*made)->RootFingerprint());
}

// A root replaced at start-up (the zones changed, or a key file was damaged) is taken out of the
// NSS database the user installed it into. It is kept beside the authority until that removal
// has worked, so a start that cannot do it (certutil missing here) leaves it for the next one.
TEST(Launcher, TakesASupersededRootOutOfTheTrustStore) {
  struct Case {
    const char* name;
    std::function<void(const std::string& caDir)> replace;
  };
  const Case cases[] = {
      {"zones changed",
       [](const std::string& caDir) {
         auto state = read(caDir + "/ca.json");
         const std::size_t at = state.find("\"zones\"");
         ASSERT_NE(at, std::string::npos) << state;
         state.insert(state.find('[', at) + 1, "\"other-zone\", ");
         ASSERT_TRUE(files::writeFile(caDir + "/ca.json", state));
       }},
      {"key file damaged",
       [](const std::string& caDir) {
         ASSERT_TRUE(files::writeFile(caDir + "/intermediate.key", "damaged"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install in(false);
    in.consent();
    const std::string caDir = in.root + "/core/altls-ca";
    auto r = in.runDetached();
    ASSERT_EQ(r.exitCode, 0) << r.output;
    ASSERT_EQ(bridgeTool(in, {"trust", "install"}).exitCode, 0);
    const auto old = authority::LoadLocalCA(in.root + "/core");
    ASSERT_TRUE(old);
    const std::string oldLabel = authority::trustStoreLabel(old->RootFingerprint());
    ASSERT_NE(nssList(in).find(oldLabel), std::string::npos) << nssList(in);
    c.replace(caDir);

    // No certutil for this start: the root is replaced, the old one kept for later.
    test::ProcessOptions o;
    o.env = in.env();
    o.env.push_back("PATH=" + in.tmp.path() + "/no-tools");
    r = test::runProgram({"/usr/bin/setsid", "-w", in.exe}, o, 60s);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const auto replaced = authority::LoadLocalCA(in.root + "/core");
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced->RootFingerprint(), old->RootFingerprint());
    EXPECT_NE(read(in.file("bridge.log"))
                  .find("Chrome/Chromium (NSS): skipped — the NSS `certutil` tool was not found"),
              std::string::npos)
        << read(in.file("bridge.log"));
    EXPECT_NE(nssList(in).find(oldLabel), std::string::npos);
    EXPECT_TRUE(files::exists(caDir + "/superseded/" + old->RootFingerprint() + ".crt"));

    // The next start takes it out, and it is forgotten.
    r = in.runDetached();
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(read(in.file("bridge.log"))
                  .find("zarn-internet: Chrome/Chromium (NSS): removed the superseded root — done"),
              std::string::npos)
        << read(in.file("bridge.log"));
    EXPECT_EQ(nssList(in).find(oldLabel), std::string::npos) << nssList(in);
    EXPECT_FALSE(files::exists(caDir + "/superseded/" + old->RootFingerprint() + ".crt"));
  }
}

// trust remove takes out every root of ours it finds: the current one and one left by an
// authority whose files are gone.
TEST(Launcher, TrustRemoveTakesOutEveryRootOfOurs) {
  Install in(false);
  in.consent();
  ASSERT_EQ(in.runDetached().exitCode, 0);
  ASSERT_EQ(bridgeTool(in, {"trust", "install"}).exitCode, 0);
  // A root of an authority that is gone, in the same database under our kind of nickname.
  test::TempDir elsewhere;
  const auto lost = authority::OpenLocalCA(elsewhere.path(), {"zarn"});
  ASSERT_TRUE(lost);
  const std::string lostLabel = authority::trustStoreLabel((*lost)->RootFingerprint());
  const std::string pem = elsewhere.path() + "/lost.crt";
  ASSERT_TRUE(files::writeFile(pem, (*lost)->RootPEM()));
  const std::string db = "sql:" + in.tmp.path() + "/home/.pki/nssdb";
  ASSERT_EQ(test::runProgram({"certutil", "-d", db, "-A", "-t", "C,,", "-n", lostLabel, "-i", pem})
                .exitCode,
            0);
  const auto current = authority::LoadLocalCA(in.root + "/core");
  ASSERT_TRUE(current);
  const std::string label = authority::trustStoreLabel(current->RootFingerprint());
  ASSERT_NE(nssList(in).find(lostLabel), std::string::npos);

  auto removed = bridgeTool(in, {"trust", "remove"});
  EXPECT_EQ(removed.exitCode, 0) << removed.output;
  EXPECT_EQ(removed.output,
            "Chrome/Chromium (NSS): removed the root — done; also 1 older root of ours\n");
  EXPECT_EQ(nssList(in).find(label), std::string::npos) << nssList(in);
  EXPECT_EQ(nssList(in).find(lostLabel), std::string::npos) << nssList(in);

  // Nothing of ours left: done, and it says so.
  removed = bridgeTool(in, {"trust", "remove"});
  EXPECT_EQ(removed.exitCode, 0) << removed.output;
  EXPECT_EQ(removed.output,
            "Chrome/Chromium (NSS): removed the root — done; none of ours was there\n");
}

// The launcher answers --help and --version and refuses anything else, before it touches a
// folder or starts anything.
TEST(Launcher, AnswersHelpAndVersionAndRefusesUnknownArguments) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string outputStart;
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: fenra-browser [--help | --version]\n\nOpens sites of the zarn"},
      {{"-h"}, 0, "usage: fenra-browser [--help | --version]\n"},
      {{"--version"}, 0, "fenra-browser 0."},
      {{"--incognito"},
       2,
       "fenra-browser: unknown argument --incognito\nusage: fenra-browser [--help | --version]\n"},
      {{"https://shop.zarn/"}, 2, "fenra-browser: unknown argument https://shop.zarn/\n"},
      {{"--help", "--version"}, 2, "fenra-browser: takes one argument at most\n"},
      {{"--version", "x"}, 2, "fenra-browser: takes one argument at most\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    Install in(false);
    std::vector<std::string> cmd{"setsid", "-w", in.exe};
    cmd.insert(cmd.end(), c.args.begin(), c.args.end());
    test::ProcessOptions o;
    o.env = in.env();
    const auto r = test::runProgram(cmd, o, 30s);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
    EXPECT_TRUE(r.output.starts_with(c.outputStart)) << r.output;
    EXPECT_FALSE(files::exists(in.data)) << "the launcher made its folders";
  }
}

}  // namespace
}  // namespace fenra::launcher
