// The process-wide log: one plain text file per run, each line prefixed with the local date and
// time ("2026/12/14 09:30:00 "). Lines from many threads are written whole.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace fenra::logging {

// Sends the log to the file, created or truncated with mode 0600.
Status toFile(const std::string& path);
// Drops every line until the next toFile or toStderr.
void discard();
// The state at start: lines go to standard error.
void toStderr();
// Flushes and closes the file (lines are discarded afterwards).
void close();

// Writes one line; control characters inside the text (a line end a site or browser slipped
// into a name) are written as escapes, so every line is one the program wrote.
void line(std::string_view text);
template <typename... A>
void linef(std::string_view fmt, const A&... args) {
  line(format(fmt, args...));
}

}  // namespace fenra::logging
