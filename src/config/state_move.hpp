// The launcher's folder ("Fenra Browser": the state folder core/, the browser's profile, the
// logs) used to live in the per-user cache folder, which cache cleaners and `rm -rf ~/.cache`
// empty: the next start then made a new authority while the trust stores kept the old root.
// It lives in the per-user data folder now, and a folder found at the old place is moved there.
#pragma once

#include <optional>
#include <string>

namespace fenra::config {

// What a move did, for one log line.
struct FolderMove {
  std::string line;  // empty when there was nothing to do
  bool warning = false;
};

// Moves from (the old place) to to, once: the whole folder when to does not exist yet; else
// every entry to lacks (the entries of core/ one by one), leaving at the old place what to has
// already. Each entry is moved whole by a rename, or copied and then removed where the two
// folders lie on different file systems; an entry that cannot be moved stays where it was.
// Nothing is moved while the launcher.pid at the old place names a running process.
FolderMove moveLauncherFolder(const std::string& from, const std::string& to);

// moveLauncherFolder from the cache folder's "Fenra Browser" to the data folder's, unless
// LOCALAPPDATA names the folder or the two places are the same.
FolderMove moveOldLauncherFolder();

}  // namespace fenra::config
