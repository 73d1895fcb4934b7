// The launcher's small files in its per-user folder: the pid file, the logs, and the empty
// markers of one-time steps.
#pragma once

#include <string>
#include <string_view>

namespace fenra::launcher {

inline constexpr std::string_view pidFileName = "launcher.pid";
inline constexpr std::string_view bridgeLogName = "bridge.log";
inline constexpr std::string_view chromiumLogName = "chromium.log";
inline constexpr std::string_view toolbarMarker = "toolbar-pinned";
inline constexpr std::string_view webStoreMarker = "web-store-pinned";

// True when the marker file can be queried; any error counts as absent.
bool markerExists(const std::string& dir, std::string_view name);

}  // namespace fenra::launcher
