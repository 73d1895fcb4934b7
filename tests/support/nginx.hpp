// nginx as tests and benchmarks run it: one process (or a master and its workers), no daemon, and
// everything it writes (pid file, logs, temporary files) inside a folder of the caller's.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "support/process.hpp"

namespace fenra::test {

// The start of dir/nginx.conf up to and including "http {": the process settings, the error log,
// the events block and every temporary path inside dir (whose folders this makes). The caller
// adds its own http settings and servers and the closing brace. One process serves unless
// workers is above 1, then a master and that many workers. Throws std::runtime_error when a
// folder cannot be made.
std::string nginxConfHead(const std::string& dir, int workerConnections, int workers = 1);

// Starts nginx on dir/nginx.conf and waits up to 15 s for its pid file, which it writes only once
// it has bound its ports, then asks ready(nginx). The running process when both hold; otherwise the
// process is stopped, why holds its output and error log, and the result is null.
std::unique_ptr<ChildProcess> startNginx(const std::string& dir,
                                         const std::function<bool(ChildProcess&)>& ready,
                                         std::string& why);

}  // namespace fenra::test
