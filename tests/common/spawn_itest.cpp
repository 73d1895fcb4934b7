#include "common/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/files.hpp"
#include "support/temp_dir.hpp"

namespace fenra {
namespace {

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
  auto pid = spawnProcess("sh", argv, SpawnOptions{.outputFd = out});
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

TEST(SpawnProcess, AMissingProgramIsAnErrorWithItsErrno) {
  for (const std::string program : {"fenra-no-such-program", "/nonexistent/fenra-program"}) {
    const auto pid = spawnProcess(program, {program}, {});
    ASSERT_FALSE(pid) << program;
    EXPECT_EQ(pid.error().sysErrno(), ENOENT) << program;
    EXPECT_NE(pid.error().message().find(program), std::string::npos) << pid.error().message();
  }
}

}  // namespace
}  // namespace fenra
