/*
 * Only builds path strings; creating the folders is left to the caller. coreDir and profileDir
 * hang off rootDir, so a different appDataDir moves all three together.
 */
#include "launcher/layout.hpp"

#include "common/files.hpp"
#include "config/config.hpp"

namespace fenra::launcher {

Layout layout(const std::string& installDir, const std::string& appDataDir) {
  Layout l;
  l.browserExe = files::join(files::join(installDir, "chromium"), "chrome");
  l.extensionDir = files::join(installDir, "extension");
  l.webStoreDir = files::join(installDir, "web-store");
  l.rootDir = files::join(appDataDir, config::productFolder);
  l.coreDir = files::join(l.rootDir, "core");
  l.profileDir = files::join(l.rootDir, "profile");
  return l;
}

}  // namespace fenra::launcher
