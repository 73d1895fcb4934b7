#include "config/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "common/files.hpp"
#include "common/text.hpp"

namespace fenra::config {

namespace {

std::string env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

std::string localAppData() {
  if (std::string v = env("LOCALAPPDATA"); !v.empty()) return v;
  if (std::string v = env("XDG_CACHE_HOME"); !v.empty() && v.front() == '/') return v;
  std::string home = env("HOME");
  if (home.empty()) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
      home = found->pw_dir;
    }
  }
  return home.empty() ? std::string() : files::join(home, ".cache");
}

std::string defaultStateDir() {
  return files::join(files::join(localAppData(), productFolder), "core");
}

std::string ResolveStateDir() {
  std::string dir = env(stateDirEnv);
  if (!dir.empty()) return dir;
  return defaultStateDir();
}

std::vector<std::string> orList(std::vector<std::string> list, std::string_view envName) {
  if (!list.empty()) return list;
  const std::string value = env(envName);
  std::vector<std::string> out;
  for (std::string_view piece : splitOn(value, ',')) {
    piece = trimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

Client DirectFromEnv() {
  Client c;
  c.StateDir = ResolveStateDir();
  c.ZarnChainRPCs = orList({}, chainRPCsEnv);
  c.ZarnZoneRegistry = env(zoneRegistryEnv);
  return c;
}

}  // namespace fenra::config
