#include "common/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "common/files.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace fenra {
namespace {

using namespace std::chrono_literals;

// Whoever adopts an orphan may leave it a zombie: ended means gone or a zombie.
bool processEnded(pid_t pid) {
  const auto stat = files::readFile("/proc/" + std::to_string(pid) + "/stat");
  return !stat || stat->find(") Z") != std::string::npos;
}

int exitCode(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The program sees its three standard descriptors and nothing else of ours, even a descriptor
// left open across exec (as Asio leaves its sockets), and reads nothing on standard input.
TEST(SpawnProcess, TheProgramGetsOnlyItsThreeDescriptors) {
  test::TempDir tmp;
  const std::string log = tmp.path() + "/out.log";
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  const std::vector<std::string> argv{"sh", "-c", "ls /proc/$$/fd; read x || echo no input >&2"};
  SpawnOptions toLog;
  toLog.outputFd = out;
  auto pid = spawnProcess("sh", argv, toLog);
  ASSERT_TRUE(pid) << pid.error().message();
  EXPECT_EQ(exitCode(*pid), 0);
  EXPECT_EQ(*files::readFile(log), "0\n1\n2\nno input\n");

  // No output descriptor: both go to /dev/null, still nothing else.
  const std::string fds = "/proc/$$/fd/";
  const std::string check = "test ! -e " + fds + std::to_string(stray) + " && [ \"$(readlink " +
                            fds + "1)\" = /dev/null ] && [ \"$(readlink " + fds +
                            "2)\" = /dev/null ]";
  pid = spawnProcess("/bin/sh", {"sh", "-c", check}, {});
  ASSERT_TRUE(pid) << pid.error().message();
  EXPECT_EQ(exitCode(*pid), 0);
  ::close(stray);
  ::close(out);
}

// A descriptor handed on is the program's 3, open across exec, and the only one besides its
// standard three, in both ways of starting, whatever its number here; a failed start still says
// why.
TEST(SpawnProcess, AHandedDescriptorIsTheProgramsThirdAndTheOnlyOtherOne) {
  for (const bool dieWithParent : {false, true}) {
    SCOPED_TRACE(dieWithParent ? "fork and exec" : "posix_spawn");
    test::TempDir tmp;
    const std::string log = tmp.path() + "/out.log";
    const int opened = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(opened, 0);
    const int out = ::fcntl(opened, F_DUPFD_CLOEXEC, 20);
    ::close(opened);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const int readEnd = ::fcntl(ends[0], F_DUPFD_CLOEXEC, 20);
    ASSERT_EQ(::fcntl(readEnd, F_SETFL, O_NONBLOCK), 0);  // what the program wrote, if anything
    const int writeEnd = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 20);
    ::close(ends[0]);
    ::close(ends[1]);
    // A number above 3, and 3 itself, which must lose its close-on-exec flag there. A runner
    // may have left its own descriptor at 3: it is moved aside for the test and put back.
    const int flagsAt3 = ::fcntl(3, F_GETFD);
    const int aside = flagsAt3 < 0 ? -1 : ::fcntl(3, F_DUPFD_CLOEXEC, 20);
    const int at3 = ::dup3(writeEnd, 3, O_CLOEXEC);
    ASSERT_EQ(at3, 3);
    for (const int passFd : {writeEnd, at3}) {
      SpawnOptions o;
      o.outputFd = out;
      o.dieWithParent = dieWithParent;
      o.passFd = passFd;
      auto pid = spawnProcess("sh", {"sh", "-c", "ls /proc/$$/fd; echo through 3 >&3"}, o);
      ASSERT_TRUE(pid) << pid.error().message();
      EXPECT_EQ(exitCode(*pid), 0);
      char got[32] = {};
      EXPECT_EQ(::read(readEnd, got, sizeof got), 10);
      EXPECT_STREQ(got, "through 3\n");
      const auto missing = spawnProcess("/nonexistent/fenra-program", {"x"}, o);
      ASSERT_FALSE(missing);
      EXPECT_EQ(missing.error().sysErrno(), ENOENT);
    }
    EXPECT_EQ(*files::readFile(log), "0\n1\n2\n3\n0\n1\n2\n3\n");
    for (const int fd : {readEnd, writeEnd, at3, out}) ::close(fd);
    if (aside >= 0) {
      ::dup2(aside, 3);
      ::fcntl(3, F_SETFD, flagsAt3);
      ::close(aside);
    }
  }
}

TEST(SpawnProcess, AMissingProgramIsAnErrorWithItsErrno) {
  for (const std::string program : {"fenra-no-such-program", "/nonexistent/fenra-program"}) {
    const auto pid = spawnProcess(program, {program}, {});
    ASSERT_FALSE(pid) << program;
    EXPECT_EQ(pid.error().sysErrno(), ENOENT) << program;
    EXPECT_NE(pid.error().message().find(program), std::string::npos) << pid.error().message();
  }
}

// Both ways of starting (posix_spawn, and fork and exec for a program that must end with us)
// give the program the same environment: ours with the entries asked for replaced or added.
TEST(SpawnProcess, EnvironmentEntriesReplaceOursOrAreAdded) {
  ASSERT_EQ(::setenv("FENRA_SPAWN_KEPT", "kept", 1), 0);
  ASSERT_EQ(::setenv("FENRA_SPAWN_CHANGED", "old", 1), 0);
  for (const bool dieWithParent : {false, true}) {
    SCOPED_TRACE(dieWithParent ? "fork and exec" : "posix_spawn");
    test::TempDir tmp;
    const std::string log = tmp.path() + "/out.log";
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    SpawnOptions o;
    o.outputFd = out;
    o.dieWithParent = dieWithParent;
    o.env = {"FENRA_SPAWN_CHANGED=new", "FENRA_SPAWN_ADDED=added"};
    const std::vector<std::string> argv{
        "sh", "-c",
        "echo $FENRA_SPAWN_KEPT $FENRA_SPAWN_CHANGED $FENRA_SPAWN_ADDED; ls /proc/$$/fd"};
    auto pid = spawnProcess("sh", argv, o);
    ASSERT_TRUE(pid) << pid.error().message();
    EXPECT_EQ(exitCode(*pid), 0);
    EXPECT_EQ(*files::readFile(log), "kept new added\n0\n1\n2\n");
    const auto missing = spawnProcess("/nonexistent/fenra-program", {"x"}, o);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().sysErrno(), ENOENT);
    ::close(out);
  }
  ::unsetenv("FENRA_SPAWN_KEPT");
  ::unsetenv("FENRA_SPAWN_CHANGED");
}

// A program started to die with its parent ends when the process that started it is killed;
// one started without that lives on.
TEST(SpawnProcess, DieWithParentEndsTheProgramWithItsStarter) {
  for (const bool dieWithParent : {true, false}) {
    SCOPED_TRACE(dieWithParent ? "dies with its parent" : "outlives it");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
      SpawnOptions o;
      o.dieWithParent = dieWithParent;
      auto pid = spawnProcess("sleep", {"sleep", "60"}, o);
      const pid_t got = pid ? *pid : -1;
      [[maybe_unused]] const auto n = ::write(fds[1], &got, sizeof got);
      ::pause();
      ::_exit(0);
    }
    ::close(fds[1]);
    pid_t sleeper = -1;
    ASSERT_EQ(::read(fds[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
    ::close(fds[0]);
    ASSERT_GT(sleeper, 0);
    ::kill(starter, SIGKILL);
    ::waitpid(starter, nullptr, 0);
    const bool ended = test::eventually([&] { return processEnded(sleeper); },
                                        std::chrono::seconds(5), std::chrono::milliseconds(20));
    EXPECT_EQ(ended, dieWithParent);
    ::kill(sleeper, SIGKILL);
  }
}

// The runner: output of both streams, the failure texts, no shell between the arguments, and
// the limits, which end the whole process group.
RunOutput sh(const Context& ctx, const std::string& script) {
  return ExecRunner(ctx, "sh", {"-c", script});
}

// The wait ends when a watched process ends, whichever it is and whether or not it was already
// gone, and only at the limit when none does; the kernel tells, no look at /proc is needed.
TEST(FirstToEnd, EndsWithTheFirstProcessToEndOrAtTheLimit) {
  auto sleeper = spawnProcess("sleep", {"sleep", "60"}, {});
  auto brief = spawnProcess("sleep", {"sleep", "0.2"}, {});
  auto reaped = spawnProcess("true", {"true"}, {});
  ASSERT_TRUE(sleeper && brief && reaped);
  EXPECT_EQ(exitCode(*reaped), 0);
  int asked = 0;
  auto gone = [&](pid_t) { return ++asked, false; };
  const auto soon = [](auto d) { return std::chrono::steady_clock::now() + d; };

  const pid_t endsSecond[] = {*sleeper, *brief};
  EXPECT_EQ(firstToEnd(endsSecond, soon(30s), gone), std::optional<std::size_t>(1));
  const pid_t alreadyGone[] = {*sleeper, *reaped};
  EXPECT_EQ(firstToEnd(alreadyGone, soon(30s), gone), std::optional<std::size_t>(1));
  const pid_t runs[] = {*sleeper};
  EXPECT_EQ(firstToEnd(runs, soon(100ms), gone), std::nullopt);
  EXPECT_FALSE(processEnded(*sleeper));
  EXPECT_EQ(asked, 0);

  ::kill(*sleeper, SIGKILL);
  EXPECT_EQ(firstToEnd(runs, soon(30s), gone), std::optional<std::size_t>(0));
  (void)exitCode(*sleeper);
  (void)exitCode(*brief);
}

TEST(ExecRunnerTest, OutputStatusAndMissingPrograms) {
  Context ctx;
  auto ok = sh(ctx, "printf out; printf err >&2; cat");  // cat reads the empty standard input
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.output, "outerr");

  auto bad = sh(ctx, "echo '  something broke  '; exit 3");
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err->message(), "sh: exit status 3: something broke");
  EXPECT_EQ(bad.output, "  something broke  \n");

  auto killed = sh(ctx, "kill -9 $$");
  ASSERT_TRUE(killed.err);
  EXPECT_EQ(killed.err->message(), "sh: signal: killed: ");

  auto missing = ExecRunner(ctx, "fenra-no-such-tool", {});
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err->message(),
            "fenra-no-such-tool: exec: \"fenra-no-such-tool\": executable file not found in "
            "$PATH: ");

  // Arguments are passed as they are, with no shell in between.
  auto literal = ExecRunner(ctx, "printf", {"%s|", "a b", "$HOME", "'q'"});
  EXPECT_EQ(literal.output, "a b|$HOME|'q'|");
}

TEST(ExecRunnerTest, DeadlineAndCancelKillTheWholeGroup) {
  test::TempDir tmp;
  const std::string pidFile = files::join(tmp.path(), "pid");
  const auto start = std::chrono::steady_clock::now();
  auto r = sh(Context().withTimeout(300ms),
              "sleep 30 & echo $! > " + pidFile + "; echo started; sleep 30");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 10s);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->is(kinds::DeadlineExceeded));
  EXPECT_EQ(r.err->message(), "sh: context deadline exceeded: started");
  const pid_t helper = std::stoi(files::readFile(pidFile).value_or("0"));
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(test::eventually([&] { return processEnded(helper); }, 5s, 20ms))
      << "the background sleep survived";

  Context parent;
  Context ctx = parent.child();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  auto c = sh(ctx, "sleep 30");
  canceller.join();
  ASSERT_TRUE(c.err);
  EXPECT_TRUE(c.err->is(kinds::ContextCanceled));

  // A context that has already ended starts nothing.
  auto pre = sh(ctx, "touch " + files::join(tmp.path(), "ran"));
  ASSERT_TRUE(pre.err);
  EXPECT_FALSE(files::exists(files::join(tmp.path(), "ran")));
}

}  // namespace
}  // namespace fenra
