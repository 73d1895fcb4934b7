// The launcher's small files in its per-user folder: the pid file that keeps one launcher per
// profile, and the empty markers of one-time steps.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace fenra::launcher {

inline constexpr std::string_view pidFileName = "launcher.pid";
inline constexpr std::string_view bridgeLogName = "bridge.log";
inline constexpr std::string_view chromiumLogName = "chromium.log";
inline constexpr std::string_view toolbarMarker = "toolbar-pinned";
inline constexpr std::string_view webStoreMarker = "web-store-pinned";

// The process id in the file: decimal, white space around it allowed, greater than 0 and within
// the range of a process id. Nothing for a missing or unreadable file or anything else.
std::optional<pid_t> readPID(const std::string& path);

// True when the marker file can be queried; any error counts as absent.
bool markerExists(const std::string& dir, std::string_view name);

}  // namespace fenra::launcher
