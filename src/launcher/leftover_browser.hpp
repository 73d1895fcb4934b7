// A browser of this profile that runs although no launcher does: one whose launcher was killed
// before browsers ended with their launcher, or one started by hand. It uses the proxy address of
// a bridge that is gone, and a new start's browser would hand its pages to it and end, so the
// new launcher ends it first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace fenra::launcher {

// True when the process runs and has "--user-data-dir=" with this profile on its command line.
bool runsProfile(pid_t pid, const std::string& profileDir);

// The browser that holds the profile, proven ours: the process Chromium's "SingletonLock" in
// the profile names for this host runs and has this profile on its command line. None when
// there is no such process (no lock, a lock of another host, a pid that went to another program).
std::optional<pid_t> leftoverBrowser(const std::string& profileDir);

// Asks the process to end (SIGTERM) and kills it when it has not ended after grace. True when
// it has ended.
bool endProcess(pid_t pid, std::chrono::milliseconds grace);

}  // namespace fenra::launcher
