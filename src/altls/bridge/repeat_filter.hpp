// Which of the bridge's reports the log writes. One page load checks its site several times with
// the same outcome: once for the leaf's note, then for every connection the browser opens to it
// and for its favicon. The same outcome for the same name within a short window is one event
// and written once; a changed outcome is written at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/clock.hpp"

namespace fenra::bridge {

class RepeatFilter {
 public:
  // Far longer than a page load takes, short enough that a reload a minute later is written.
  static constexpr std::chrono::seconds defaultWindow{30};
  // Names remembered at most; the table is dropped whole when a new one would exceed it.
  static constexpr std::size_t maxNames = 256;

  explicit RepeatFilter(NowFn now = {}, std::chrono::seconds window = defaultWindow)
      : now_(std::move(now)), window_(window) {}

  // Whether the report of this outcome for the name starts an event (and is to be written).
  // Safe from many threads at once.
  bool first(std::string_view name, std::string_view outcome);

 private:
  struct Last {
    std::string outcome;
    Instant at;
  };

  NowFn now_;
  std::chrono::seconds window_;
  std::mutex mu_;
  std::unordered_map<std::string, Last> last_;
};

}  // namespace fenra::bridge
