// The configuration the bridge reads from the environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fenra::config {

// The configuration record. The tunnel client's fields (its node entries and the like) are
// carried by the tunnel configuration elsewhere; nothing here reads them, so they are not part
// of this record.
struct Client {
  // Folder that holds the settings files and the device's certificate authority.
  std::string StateDir;
  // Chain JSON-RPC provider URLs from the environment; empty when not set.
  std::vector<std::string> ZarnChainRPCs;
  // Registry contract address from the environment; empty when not set.
  std::string ZarnZoneRegistry;
  // How many providers must agree; 0 means the chain reader's default.
  int ZarnChainMinAgree = 0;
};

inline constexpr std::string_view stateDirEnv = "ZARN_STATE_DIR";
inline constexpr std::string_view chainRPCsEnv = "ZARN_CHAIN_RPC_URLS";
inline constexpr std::string_view zoneRegistryEnv = "ZARN_CHAIN_ZONE_REGISTRY";
// "1" lets the bridge dial sites at addresses of this computer and private networks (site
// owners testing on their own machine, the local chain, the tests); any other value or none
// refuses them.
inline constexpr std::string_view allowLocalAddressesEnv = "ZARN_ALLOW_LOCAL_ADDRESSES";

// Whether ZARN_ALLOW_LOCAL_ADDRESSES is exactly "1".
bool localAddressesAllowed();

// The per-user folder Fenra Browser keeps its state under: LOCALAPPDATA when set, else the
// per-user data folder (XDG_DATA_HOME when it is an absolute path, else ~/.local/share), which
// cache cleaners leave alone. Only while the data folder has no "Fenra Browser" and the cache
// folder still has one (a move that could not be made, see moveOldLauncherFolder) is it the
// cache folder, so that a state is never left behind for a new authority. Empty when none of
// these is known.
std::string localAppData();

// The per-user data folder (XDG_DATA_HOME when absolute, else ~/.local/share) and the per-user
// cache folder (XDG_CACHE_HOME when absolute, else ~/.cache); empty without a home folder.
std::string dataHome();
std::string cacheHome();

// The folder the launcher keeps its own files in, below localAppData().
inline constexpr std::string_view productFolder = "Fenra Browser";

// The launcher's core folder: localAppData() + "Fenra Browser" + "core" (relative when
// localAppData() is empty). fenra-bridge uses the same folder, so both programs share one
// authority, one consent and one set of settings.
std::string defaultStateDir();

// ZARN_STATE_DIR when it is set and not empty, else defaultStateDir().
std::string ResolveStateDir();

// The list itself when it is not empty; else the environment variable split at ",", each piece
// trimmed of white space, empty pieces dropped, order kept.
std::vector<std::string> orList(std::vector<std::string> list, std::string_view envName);

// A Client with only the state folder, the providers and the registry taken from the
// environment (the registry unchanged); everything else zero.
Client DirectFromEnv();

}  // namespace fenra::config
