// Child processes for test peers: started from an argument vector (never through a shell),
// output captured in a file, stopped together with everything they started when the owner goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

namespace fenra::test {

struct ProcessOptions {
  // Added to (or replacing in) the test's own environment, each "NAME=value".
  std::vector<std::string> env;
  // Standard output and standard error both go here; empty means /dev/null.
  std::string outputFile;
  // Working folder; empty means the test's own.
  std::string workDir;
};

class ChildProcess {
 public:
  // Starts argv[0] (searched in PATH when it has no slash) with the arguments. The child gets
  // its own process group, and the kernel kills it should the starting thread die without
  // stopping it. Throws std::runtime_error when the program cannot be started.
  explicit ChildProcess(std::vector<std::string> argv, ProcessOptions options = {});
  // Stops the child's process group (see stop).
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& program() const { return argv_.front(); }
  // True while the child has not exited.
  bool running();
  // Waits for the child to exit and returns its exit code (128 + signal when killed), or
  // nothing when the timeout passes first.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Sends the signal to the child's process group, waits up to grace for the child to exit and
  // then kills the group. Safe to call more than once. Returns the exit code.
  int stop(int signal = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(3));
  // Waits until something accepts TCP connections on 127.0.0.1:port. False when the child exits
  // first or the timeout passes.
  bool waitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // What the child wrote so far (empty without an output file).
  std::string output() const;

 private:
  std::vector<std::string> argv_;
  ProcessOptions options_;
  pid_t pid_ = -1;
  std::optional<int> exitCode_;
};

struct ProgramResult {
  int exitCode = -1;   // 128 + signal when killed; -1 when it ran out of time
  std::string output;  // standard output and standard error together
};

// Runs a program to its end (killed after the timeout) and returns its exit code and output.
ProgramResult runProgram(std::vector<std::string> argv, ProcessOptions options = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// curl -sS --max-time maxSeconds with the arguments, run to its end.
ProgramResult runCurl(const std::vector<std::string>& args, int maxSeconds = 20);

// A response as curl got it, its head and its body apart.
struct CurlReply {
  int exitCode = -1;  // curl's own: 18 for a transfer cut short, 28 for its time running out
  int status = 0;     // 0 when no answer came
  std::string headers;
  std::string body;
};

// runCurl with the arguments (the URL among them), keeping the head and the body.
CurlReply curlFetch(const std::vector<std::string>& args, int maxSeconds = 20);

// The rest of the line after the first label in a program's output, or empty.
std::string lineAfter(const std::string& text, const std::string& label);

// Chromium's own binary, not Debian's wrapper script (which adds switches of its own), or empty
// when Chromium is not installed.
std::string chromiumBinary();

// True when something accepts TCP connections on 127.0.0.1:port right now.
bool portOpen(int port);

}  // namespace fenra::test
