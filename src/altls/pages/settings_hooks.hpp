// What the settings page is handed by its host: the hooks that save and load the settings, and
// the control that applies piece settings to the running bridge. The page knows nothing else of
// the bridge; the chain providers it changes through the chain reader itself.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "altls/bridge/piece_settings.hpp"
#include "common/error.hpp"

namespace fenra::pages {

// What the settings page saves and loads through.
struct BridgeSettings {
  std::function<std::pair<std::string, bridge::Pieces>()> Load;
  std::function<Status(const std::string& mode, const bridge::Pieces&)> Save;
  std::function<std::string(const std::string& lang)> Note;
  struct SavedChain {
    std::vector<std::string> providers;
    int agree = 0;
    bool saved = false;
  };
  std::function<SavedChain()> LoadChain;
  std::function<Status(const std::vector<std::string>&, int)> SaveChain;
  std::vector<std::string> DefaultRPCs;
  // The providers the environment sets (ZARN_CHAIN_RPC_URLS); when there are any they are the
  // ones in use, and the page shows them without letting a save replace them.
  std::vector<std::string> EnvRPCs;
};

// The running bridge's piece settings, as the settings page changes and shows them.
class PieceControl {
 public:
  virtual ~PieceControl() = default;
  // Applies at once to the requests that follow; off is no pieces without the automatic mode.
  virtual void SetPieces(bridge::Pieces pieces, bool autoPieces) = 0;
  // The sites the automatic mode fetches in pieces now, and those it found refusing them.
  virtual std::vector<std::string> AutoPiecedSites() = 0;
  virtual std::vector<std::string> BlockedSites() = 0;
};

}  // namespace fenra::pages
