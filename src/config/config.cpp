#include "config/config.hpp"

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

std::string defaultStateDir() {
  const std::string home = env("HOME");
  if (home.empty()) return ".zarn";
  return files::join(home, ".zarn");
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
