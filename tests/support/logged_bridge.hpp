// The launcher's bridge started as the launcher starts it (StartFenraBrowserBridge), with every
// line it logs kept, for the message of a test that fails.
#pragma once

#include <mutex>
#include <string>

#include "clientflow/start.hpp"
#include "config/config.hpp"

namespace fenra::test {

class LoggedBridge {
 public:
  // Previews through Chromium when it is installed.
  explicit LoggedBridge(const config::Client& cfg);
  LoggedBridge(const LoggedBridge&) = delete;
  LoggedBridge& operator=(const LoggedBridge&) = delete;

  // What it logged so far, a line each, warnings marked "WARN ".
  std::string log() const;

 private:
  // Before `started`: the bridge logs while it starts, in started's initializer.
  mutable std::mutex mu_;
  std::string log_;

 public:
  Result<clientflow::BrowserBridge> started;
};

}  // namespace fenra::test
