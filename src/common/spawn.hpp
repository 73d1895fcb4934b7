// Starting a program: standard input from /dev/null, standard output and error to one
// descriptor, at most one other descriptor of this process (as its descriptor 3), nothing blocked,
// and the signals asked for back at their defaults whatever this process does with them. Running
// one to its end with its output captured, bounded by a context (the trust-store tools, the preview
// browser).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/crypto.hpp"
#include "common/error.hpp"

namespace fenra {

struct SpawnOptions {
  // Where standard output and standard error go; /dev/null when negative.
  int outputFd = -1;
  // A process group of its own, so that a program that starts helpers is stopped with them.
  bool ownGroup = false;
  // The signals whose handling goes back to the default in the program.
  sigset_t defaults{};
  // The program gets SIGTERM when the thread that started it ends (the kernel's parent-death
  // signal follows the starting thread, not the process): start it from a thread that lives as
  // long as the program should.
  bool dieWithParent = false;
  // "NAME=value" entries that replace (or add to) this process's environment for the program.
  std::vector<std::string> env;
  // A descriptor the program gets as its descriptor 3, and its own children with it unless they
  // close it; none when negative.
  int passFd = -1;
};

// Starts program (searched in PATH when the name has no slash) with argv (argv[0] included).
// The process's id; on failure an error from Error::fromErrno("start", program, errno).
Result<pid_t> spawnProcess(const std::string& program, const std::vector<std::string>& argv,
                           const SpawnOptions& options);

// Waits until one of the processes ends or `until` passes, with no polling: each process's pidfd
// becomes readable when it ends. Any process can be watched, not only a child; a zombie counts
// as ended, and so does a process already gone. The index of the first one that ended (the lowest
// when several did at once); none at the limit. On a kernel without pidfd_open (before 5.3)
// `gone(pid)` is asked every 50 ms instead.
std::optional<std::size_t> firstToEnd(std::span<const pid_t> pids,
                                      std::chrono::steady_clock::time_point until,
                                      const std::function<bool(pid_t)>& gone);

// The outcome of one program run: its output (standard output and standard error together) and,
// when it failed, why.
struct RunOutput {
  Bytes output;
  std::optional<Error> err;
};
// Runs a program found on the search path with the arguments, bounded by the context.
using Runner = std::function<RunOutput(const Context& ctx, const std::string& name,
                                       const std::vector<std::string>& args)>;

// The real runner: no shell, at most 60 seconds (the whole process group is killed when the time
// is up or the context ends), output captured. A failure reads "<name>: <run error>: <output>".
RunOutput ExecRunner(const Context& ctx, const std::string& name,
                     const std::vector<std::string>& args);

// What a run hands the program besides its arguments.
struct RunOptions {
  int passFd = -1;  // as SpawnOptions::passFd
};
// A runner that hands the program a descriptor as well (the preview browser its folder's hold).
using PassingRunner =
    std::function<RunOutput(const Context& ctx, const std::string& name,
                            const std::vector<std::string>& args, const RunOptions& options)>;
// ExecRunner, handing the program what the options say.
RunOutput runProgram(const Context& ctx, const std::string& name,
                     const std::vector<std::string>& args, const RunOptions& options);

// The program's path on the search path; none when it is not there.
std::optional<std::string> lookPath(std::string_view name);

}  // namespace fenra
