/*
 * Writes the opening of an nginx configuration and runs nginx on the finished file as a child
 * process. The caller first takes the head, completes and saves it as nginx.conf in the same
 * folder, and then starts the server. Both steps rely on the same paths in that folder: the head
 * names the pid file that the start waits for and the error log it reads on failure.
 */
#include "support/nginx.hpp"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/files.hpp"

namespace fenra::test {

namespace {

std::string userName() {
  const passwd* pw = ::getpwuid(::geteuid());
  // A user id without a passwd entry, as containers often have, falls back to root.
  return pw != nullptr ? pw->pw_name : "root";
}

}  // namespace

std::string nginxConfHead(const std::string& dir, int workerConnections, int workers) {
  std::string temps;
  // Directive prefix and subfolder: the first pair makes dir/body and the line
  // "client_body_temp_path dir/body;".
  static constexpr std::pair<const char*, const char*> kinds[] = {{"client_body", "body"},
                                                                  {"proxy", "proxy"},
                                                                  {"fastcgi", "fastcgi"},
                                                                  {"uwsgi", "uwsgi"},
                                                                  {"scgi", "scgi"}};
  for (const auto& [kind, sub] : kinds) {
    const std::string folder = files::join(dir, sub);
    if (auto st = files::makeDirs(folder); !st) {
      throw std::runtime_error("cannot make " + folder + ": " + st.error().message());
    }
    temps += "  " + std::string(kind) + "_temp_path " + folder + ";\n";
  }
  // Workers run as the master's user, not nginx's default (nobody), which could not read the
  // caller's folder.
  const std::string processes = workers > 1
                                    ? "master_process on;\nworker_processes " +
                                          std::to_string(workers) + ";\nuser " + userName() + ";\n"
                                    : "master_process off;\n";
  // "daemon off" keeps nginx in the foreground, so the child started below stays the server itself
  // and running() speaks for it. The http block is left open for the caller.
  return "daemon off;\n" + processes + "pid " + dir + "/nginx.pid;\nerror_log " + dir +
         "/error.log warn;\nevents { worker_connections " + std::to_string(workerConnections) +
         "; }\nhttp {\n" + temps;
}

std::unique_ptr<ChildProcess> startNginx(const std::string& dir,
                                         const std::function<bool(ChildProcess&)>& ready,
                                         std::string& why) {
  using namespace std::chrono_literals;
  // -e names the error log on the command line as well, so that errors from before the
  // configuration is read also land in the folder.
  auto nginx = std::make_unique<ChildProcess>(
      std::vector<std::string>{"nginx", "-p", dir, "-c", dir + "/nginx.conf", "-e",
                               dir + "/error.log"},
      ProcessOptions{.env = {}, .outputFile = dir + "/nginx.out", .workDir = dir});
  const std::string pidFile = dir + "/nginx.pid";
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // The wait ends early when nginx exits, for example over a bad configuration or a port in use,
  // instead of using up the 15 seconds.
  while (nginx->running() && !files::exists(pidFile) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  // The loop may have ended for any of its three reasons, so the file is checked again; ready is
  // not asked without it.
  if (files::exists(pidFile) && ready(*nginx)) return nginx;
  auto log = files::readFile(dir + "/error.log");
  // Filled before the return destroys the child object, whose output it needs; an unreadable log
  // adds nothing.
  why = nginx->output() + (log ? *log : "");
  return nullptr;
}

}  // namespace fenra::test
