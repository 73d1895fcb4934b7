// The platform layer against real processes, a real terminal (tmux) and a session without one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "common/files.hpp"
#include "common/text.hpp"
#include "launcher/platform.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace fenra::launcher::platform {
namespace {

using namespace std::chrono_literals;

using test::eventually;

// A process counts as alive while it can still run. A zombie counts as gone although its pid is
// still taken, which a bare kill(pid, 0) probe would not tell apart.
TEST(ProcessAlive, RunningZombieAndGone) {
  EXPECT_TRUE(processAlive(::getpid()));
  // To kill(2), 0 means the caller's process group and -1 means every process it may signal, so a
  // probe passing them on would succeed. The last value lies above Linux's highest pid.
  for (pid_t bad : {0, -1, 0x7ffffff0}) EXPECT_FALSE(processAlive(bad)) << bad;

  // Forked here directly so that this test is the parent: the child stays a zombie until the
  // waitpid below.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(processAlive(child));
  ::kill(child, SIGKILL);
  // Exited but not yet reaped: still in the process table, as a zombie.
  EXPECT_TRUE(eventually([&] { return !processAlive(child); }));
  // Shows that the false above came from the zombie state and not from a pid that had already
  // vanished.
  EXPECT_TRUE(files::exists("/proc/" + std::to_string(child)));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(processAlive(child));
}

TEST(StartProcess, OutputExitStatusAndSignals) {
  test::TempDir tmp;
  const std::string log = tmp.path() + "/out.log";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The read ends at once on end of file but would wait on an idle open input, so this also fails
  // to finish if the child is left with one.
  auto pid = startProcess("/bin/sh", {"sh", "-c", "echo out; echo err >&2; read x; exit 3"}, fd);
  ASSERT_TRUE(pid);
  auto st = waitProcess(*pid);
  // A non-zero exit comes back as an error whose message holds the status; an exit status of 0, as
  // with "true" below, gives a value.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 3");
  EXPECT_EQ(*files::readFile(log), "out\nerr\n");

  // A name without a slash is found through PATH. $$ is the shell's own pid, so it dies by the
  // signal instead of exiting with a status.
  pid = startProcess("sh", {"sh", "-c", "kill -9 $$"}, fd);
  ASSERT_TRUE(pid);
  st = waitProcess(*pid);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "signal: Killed");

  pid = startProcess("true", {"true"}, -1);
  ASSERT_TRUE(pid);
  EXPECT_TRUE(waitProcess(*pid));
  ::close(fd);

  // A program that cannot be executed is reported by startProcess itself, with no child left to
  // wait for, and the message names the path.
  auto missing = startProcess(tmp.path() + "/chromium/chrome", {"chrome"}, -1);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("chromium/chrome"), std::string::npos);
}

// Run by the tests below in another process: asks the question (or shows the error box) and
// writes the answer to the file named by FENRA_BOX_ANSWER.
TEST(MessageBoxHelper, DISABLED_Ask) {
  const char* out = std::getenv("FENRA_BOX_ANSWER");
  ASSERT_NE(out, nullptr);
  // Being set is enough, whatever the value.
  const int type = std::getenv("FENRA_BOX_ERROR") != nullptr ? boxErrorOK : boxYesNoInfo;
  const int answer = messageBox("Fenra Browser", "Open zarn sites directly?", type);
  // Whole or not at all: the test reads it as soon as it is there.
  ASSERT_TRUE(files::writeFileAtomic(out, std::to_string(answer)));
}

// A display number no X server listens on.
int unusedDisplay() {
  // Both traces of a server are checked, its socket and its lock file. Nothing reserves the
  // number: it is free at the moment of the check.
  for (int n = 900;; ++n) {
    if (!files::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
        !files::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
      return n;
    }
  }
}

// readlink adds no terminating zero, so the string is built from the returned length. Tests use
// the path to run this same binary as the helper.
std::string selfPath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// A tmux server of the test's own, with one session running a command on its terminal.
class Terminal {
 public:
  // The private socket and the empty configuration keep the user's own tmux out of it. Both
  // display variables are emptied so that the question cannot become a dialog. EXPECT is used
  // because ASSERT returns from the function, which a constructor does not allow.
  Terminal(const std::string& dir, const std::string& command) : socket_(dir + "/tmux.sock") {
    const auto r =
        test::runProgram({"tmux", "-S", socket_, "-f", "/dev/null", "new-session", "-d", "-x",
                          "160", "-y", "50", "-e", "DISPLAY=", "-e", "WAYLAND_DISPLAY=", command});
    EXPECT_EQ(r.exitCode, 0) << r.output;
  }
  // Also ends the command in the pane, including its trailing sleep. Declare the Terminal after
  // the TempDir, so that it goes first while its socket still exists.
  ~Terminal() { test::runProgram({"tmux", "-S", socket_, "kill-server"}); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // -J joins wrapped lines, so a search for a sentence still matches when the text is wider than
  // the pane.
  std::string screen() {
    return test::runProgram({"tmux", "-S", socket_, "capture-pane", "-p", "-J"}).output;
  }
  void type(const std::string& keys) {
    test::runProgram({"tmux", "-S", socket_, "send-keys", keys, "Enter"});
  }

 private:
  std::string socket_;
};

// The variables are a prefix to the helper's command, so a caller can put further assignments in
// front. The sleep keeps the pane open after the helper exits; otherwise its screen could no
// longer be read. The paths stand in single quotes and must not contain one.
std::string helperCommand(const std::string& answerFile, bool error) {
  return "FENRA_BOX_ANSWER='" + answerFile + "' " + (error ? "FENRA_BOX_ERROR=1 " : "") + "'" +
         selfPath() +
         "' --gtest_also_run_disabled_tests --gtest_filter=MessageBoxHelper.DISABLED_Ask; "
         "sleep 60";
}

TEST(MessageBox, QuestionOnTheTerminal) {
  struct Case {
    const char* typed;
    int want;
  };
  // Case and surrounding blanks do not matter, but the whole word must match: " YES " is a yes,
  // while "yess" and a bare Enter are a no.
  for (const Case& c : {Case{"yes", answerYes}, Case{" YES ", answerYes}, Case{"no", answerNo},
                        Case{"", answerNo}, Case{"yess", answerNo}}) {
    SCOPED_TRACE(c.typed);
    test::TempDir tmp;
    const std::string answer = tmp.path() + "/answer";
    Terminal term(tmp.path(), helperCommand(answer, false));
    ASSERT_TRUE(eventually([&] { return term.screen().find("Type yes") != std::string::npos; }))
        << term.screen();
    EXPECT_NE(term.screen().find("Open zarn sites directly?"), std::string::npos);
    term.type(c.typed);
    ASSERT_TRUE(eventually([&] { return files::exists(answer); })) << term.screen();
    EXPECT_EQ(*files::readFile(answer), std::to_string(c.want));
  }
}

// A display that nobody sees (scripts/run's own X server): the variable sends the question to
// the terminal, and no dialog opens.
TEST(MessageBox, TheVariableSendsTheQuestionToTheTerminalDespiteADisplay) {
  test::Xvfb x;
  ASSERT_TRUE(x.ready());
  test::TempDir tmp;
  const std::string answer = tmp.path() + "/answer";
  // The assignment in the command overrides the empty DISPLAY that Terminal gives the session.
  Terminal term(tmp.path(), "DISPLAY=" + x.display() + " FENRA_ASK_ON_TERMINAL=1 " +
                                helperCommand(answer, false));
  ASSERT_TRUE(eventually([&] { return term.screen().find("Type yes") != std::string::npos; }))
      << term.screen();
  test::ProcessOptions xo;
  xo.env = {"DISPLAY=" + x.display()};
  // Searched without --sync, so it does not wait for a window. The prompt is already on the
  // terminal by now, so the choice between the two has been made.
  EXPECT_NE(test::runProgram({"xdotool", "search", "--name", "Fenra Browser"}, xo, 10s).exitCode, 0)
      << "a dialog opened";
  term.type("yes");
  ASSERT_TRUE(eventually([&] { return files::exists(answer); })) << term.screen();
  EXPECT_EQ(*files::readFile(answer), std::to_string(answerYes));
}

TEST(MessageBox, NobodyToAskMeansNoAndErrorsGoToStandardError) {
  test::TempDir tmp;
  const std::string answer = tmp.path() + "/answer";
  // setsid: a new session without a controlling terminal; no display either.
  test::ProcessOptions opts;
  opts.env = {"DISPLAY=", "WAYLAND_DISPLAY=", "FENRA_BOX_ANSWER=" + answer};
  // -w makes setsid wait for the helper and pass on its exit status, even when it has to fork.
  auto r = test::runProgram({"setsid", "-w", selfPath(), "--gtest_also_run_disabled_tests",
                             "--gtest_filter=MessageBoxHelper.DISABLED_Ask"},
                            opts, 30s);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(*files::readFile(answer), std::to_string(answerNone));
  EXPECT_NE(r.output.find("no display and no terminal to ask the user: taken as no"),
            std::string::npos)
      << r.output;

  // A display that is named but cannot be opened: nobody was asked, and the log says why.
  test::ProcessOptions unreachable = opts;
  // Replaces the first entry, so DISPLAY has to stay first in opts.env.
  unreachable.env.front() = "DISPLAY=:" + std::to_string(unusedDisplay());
  r = test::runProgram({"setsid", "-w", selfPath(), "--gtest_also_run_disabled_tests",
                        "--gtest_filter=MessageBoxHelper.DISABLED_Ask"},
                       unreachable, 30s);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // The first run left a file under this name, so it is the exit status above that shows the
  // answer was written anew.
  EXPECT_EQ(*files::readFile(answer), std::to_string(answerNone));
  EXPECT_NE(r.output.find("nobody could be asked (zenity could not open the display :"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("; no terminal): taken as no"), std::string::npos) << r.output;

  test::ProcessOptions errOpts = opts;
  errOpts.env.emplace_back("FENRA_BOX_ERROR=1");
  r = test::runProgram({"setsid", "-w", selfPath(), "--gtest_also_run_disabled_tests",
                        "--gtest_filter=MessageBoxHelper.DISABLED_Ask"},
                       errOpts, 30s);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Fenra Browser: Open zarn sites directly?\n"), std::string::npos)
      << r.output;

  // With a terminal the error box shows there too and needs no answer.
  Terminal term(tmp.path(), helperCommand(answer + "2", true));
  // A new file name, because its appearance is the signal and the earlier answer file still
  // exists.
  ASSERT_TRUE(eventually([&] { return files::exists(answer + "2"); })) << term.screen();
  EXPECT_EQ(*files::readFile(answer + "2"), std::to_string(answerOK));
  EXPECT_NE(term.screen().find("Open zarn sites directly?"), std::string::npos);
}

// With a display the question is a zenity dialog, answered here with the keyboard (xdotool).
TEST(MessageBox, DialogWhenADisplayIsThere) {
  test::Xvfb x;
  ASSERT_TRUE(x.ready());
  struct Case {
    const char* key;
    bool error;
    int want;
  };
  // Return presses the default button, which is yes in the question and OK in the error box;
  // Escape closes the question as a no.
  for (const Case& c : {Case{"Return", false, answerYes}, Case{"Escape", false, answerNo},
                        Case{"Return", true, answerOK}}) {
    SCOPED_TRACE(std::string(c.key) + (c.error ? " error box" : " question"));
    test::TempDir tmp;
    const std::string answer = tmp.path() + "/answer";
    test::ProcessOptions o;
    o.env = {"DISPLAY=" + x.display(), "WAYLAND_DISPLAY=", "FENRA_BOX_ANSWER=" + answer};
    if (c.error) o.env.emplace_back("FENRA_BOX_ERROR=1");
    o.outputFile = tmp.path() + "/out";
    // Started in the background, since it blocks until the dialog is answered. Without a
    // controlling terminal it cannot ask there instead.
    test::ChildProcess helper({"setsid", "-w", selfPath(), "--gtest_also_run_disabled_tests",
                               "--gtest_filter=MessageBoxHelper.DISABLED_Ask"},
                              o);
    test::ProcessOptions xo;
    xo.env = {"DISPLAY=" + x.display()};
    // --sync waits for the dialog to appear, and --onlyvisible passes over unmapped windows of the
    // same name.
    const auto found = test::runProgram(
        {"xdotool", "search", "--sync", "--onlyvisible", "--name", "Fenra Browser"}, xo, 30s);
    ASSERT_EQ(found.exitCode, 0) << found.output;
    // The search prints one window id per line; the first is taken.
    const std::string window(trimSpace(found.output.substr(0, found.output.find('\n'))));
    // The key below goes to whichever window has the focus, so the dialog must have it first.
    test::runProgram({"xdotool", "windowfocus", "--sync", window}, xo, 10s);
    test::runProgram({"xdotool", "key", c.key}, xo, 10s);
    ASSERT_TRUE(helper.wait(20s).has_value()) << helper.output();
    EXPECT_EQ(*files::readFile(answer), std::to_string(c.want));
    // The error box is on standard error as well.
    EXPECT_EQ(
        helper.output().find("Fenra Browser: Open zarn sites directly?\n") != std::string::npos,
        c.error)
        << helper.output();
  }
}

}  // namespace
}  // namespace fenra::launcher::platform
