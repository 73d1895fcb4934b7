/*
 * Reads the environment afresh on each call and keeps nothing between calls. An unset variable and
 * an empty one look the same here, so either leads to the default. DirectFromEnv gathers the
 * record; its state folder comes from ZARN_STATE_DIR or is built from localAppData, which looks at
 * the disk to choose between the data and cache folders.
 */
#include "config/config.hpp"

#include <sys/stat.h>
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

// An XDG base folder: the variable when it holds an absolute path, else the home folder's
// default below it.
std::string xdgHome(std::string_view variable, std::string_view underHome) {
  if (std::string v = env(variable); !v.empty() && v.front() == '/') return v;
  const std::string home = files::homeDir();
  return home.empty() ? std::string() : files::join(home, underHome);
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string dataHome() { return xdgHome("XDG_DATA_HOME", ".local/share"); }
std::string cacheHome() { return xdgHome("XDG_CACHE_HOME", ".cache"); }

std::string localAppData() {
  if (std::string v = env("LOCALAPPDATA"); !v.empty()) return v;
  const std::string data = dataHome();
  const std::string cache = cacheHome();
  // With neither folder present, as on a first start, or with both, the data folder wins. The
  // cache folder must be known first, since joining an empty one would test a relative path.
  if (!cache.empty() && !isDir(files::join(data, productFolder)) &&
      isDir(files::join(cache, productFolder))) {
    return cache;
  }
  return data;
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
    // "a, ,b" gives "a" and "b".
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

bool localAddressesAllowed() { return env(allowLocalAddressesEnv) == "1"; }

Client DirectFromEnv() {
  Client c;
  c.StateDir = ResolveStateDir();
  // The empty list makes orList read the variable.
  c.ZarnChainRPCs = orList({}, chainRPCsEnv);
  c.ZarnZoneRegistry = env(zoneRegistryEnv);
  return c;
}

}  // namespace fenra::config
