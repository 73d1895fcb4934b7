// Where the launcher finds its browser and extensions and keeps its per-user state.
#pragma once

#include <string>

namespace fenra::launcher {

struct Layout {
  std::string browserExe;    // install folder + chromium/chrome
  std::string extensionDir;  // install folder + extension: our own toolbar extension, unpacked
  std::string webStoreDir;   // install folder + web-store: may be absent on disk
  std::string rootDir;       // local application-data folder + "Fenra Browser"
  std::string coreDir;       // rootDir + core: consent, settings, certificate authority
  std::string profileDir;    // rootDir + profile: the browser's user-data folder
};

// The layout for a launcher installed in installDir (the folder of its resolved executable)
// with its per-user state under appDataDir. An empty appDataDir makes rootDir the relative
// folder "Fenra Browser".
Layout layout(const std::string& installDir, const std::string& appDataDir);

}  // namespace fenra::launcher
