#include "common/spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace fenra {

namespace {

// Each step gives 0 or an errno value; the first that fails ends the setup.
int setFileActions(posix_spawn_file_actions_t* actions, int outputFd) {
  // The output before standard input, so that an output descriptor numbered 0 still reaches 1
  // and 2 before /dev/null takes its place.
  int err = 0;
  if (outputFd >= 0) {
    err = ::posix_spawn_file_actions_adddup2(actions, outputFd, 1);
    if (err == 0) err = ::posix_spawn_file_actions_adddup2(actions, outputFd, 2);
  } else {
    err = ::posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0);
    if (err == 0) err = ::posix_spawn_file_actions_adddup2(actions, 1, 2);
  }
  if (err == 0) err = ::posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
  // Nothing else of ours reaches the program: Asio opens its sockets without close-on-exec, so
  // the bridge's listeners and connections would otherwise live on in the browser and the tools.
  if (err == 0) err = ::posix_spawn_file_actions_addclosefrom_np(actions, 3);
  return err;
}

int setAttributes(posix_spawnattr_t* attr, const SpawnOptions& options) {
  sigset_t none;
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.ownGroup) flags |= POSIX_SPAWN_SETPGROUP;
  int err = ::posix_spawnattr_setflags(attr, flags);
  if (err == 0 && options.ownGroup) err = ::posix_spawnattr_setpgroup(attr, 0);
  if (err == 0) err = ::posix_spawnattr_setsigmask(attr, &none);
  if (err == 0) err = ::posix_spawnattr_setsigdefault(attr, &options.defaults);
  return err;
}

}  // namespace

Result<pid_t> spawnProcess(const std::string& program, const std::vector<std::string>& argv,
                           const SpawnOptions& options) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  int err = ::posix_spawn_file_actions_init(&actions);
  if (err != 0) return fail(Error::fromErrno("start", program, err));
  posix_spawnattr_t attr;
  err = ::posix_spawnattr_init(&attr);
  if (err != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return fail(Error::fromErrno("start", program, err));
  }
  err = setFileActions(&actions, options.outputFd);
  if (err == 0) err = setAttributes(&attr, options);

  pid_t pid = -1;
  if (err == 0) {
    // A bare name is searched in PATH; a path is used as it is.
    const bool search = program.find('/') == std::string::npos;
    err = search ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, args.data(), environ)
                 : ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (err != 0) return fail(Error::fromErrno("start", program, err));
  return pid;
}

}  // namespace fenra
