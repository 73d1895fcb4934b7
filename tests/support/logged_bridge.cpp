/*
 * Starts the browser bridge in a member's initializer and gathers its log lines in one string,
 * which callback and reader share under a mutex.
 */
#include "support/logged_bridge.hpp"

#include "support/process.hpp"

namespace fenra::test {

LoggedBridge::LoggedBridge(const config::Client& cfg)
    : started(clientflow::StartFenraBrowserBridge(
          chromiumBinary(),
          [this](bool warn, const std::string& line) {
            std::lock_guard lock(mu_);
            log_ += (warn ? "WARN " : "") + line + "\n";
          },
          cfg)) {}

std::string LoggedBridge::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

}  // namespace fenra::test
