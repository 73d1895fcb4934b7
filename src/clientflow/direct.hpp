// The direct mode's small persistent state: the consent switch, the user's chain providers and
// how responses are fetched in pieces. One small file each in the state folder. Reading never
// fails (a missing, unreadable or malformed file means the default); writing returns the
// platform's error.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "altls/bridge/piece_settings.hpp"
#include "common/error.hpp"
#include "config/config.hpp"

namespace fenra::clientflow {

inline constexpr std::string_view directFile = "zarn_direct";
inline constexpr std::string_view chainFile = "zarn_direct_chain";
inline constexpr std::string_view piecesFile = "zarn_direct_pieces";

// Whether the user agreed to open zarn sites directly: the file holds "1" (white space around
// it allowed). False for an empty folder name or an unreadable file.
bool DirectOn(const std::string& dir);

// On: creates the folder (with parents) and writes "1". Off: removes the file (already gone is
// fine). An empty folder name is an invalid-argument error.
Status SetDirect(const std::string& dir, bool on);

// The user's own chain providers as stored. ok only when the file parses and its provider list
// is not empty; otherwise an empty list, 0 and false.
struct DirectChain {
  std::vector<std::string> providers;
  int agree = 0;
  bool ok = false;
};
DirectChain LoadDirectChain(const std::string& dir);

// A non-empty list is written (folder created first) as {"rpcs":[...],"agree":N}; an empty list
// removes the file.
Status SaveDirectChain(const std::string& dir, const std::vector<std::string>& providers,
                       int agree);

// "on", "off" or "auto". A missing or unparsable file gives "auto"; without a stored mode a
// positive stored size means "on".
std::string LoadPiecesMode(const std::string& dir);

// The stored piece settings, normalised; the zero value when nothing usable is stored.
bridge::Pieces LoadPieces(const std::string& dir);

// The piece settings the bridge starts with: zero when the mode is "off", else the stored ones,
// else the defaults.
bridge::Pieces piecesFor(const std::string& dir);

// Stores the mode unchanged (left out when empty) and the normalised settings, or the defaults
// when the given size is 0 or less, so the stored size is never 0. The pause is stored in whole
// milliseconds.
Status SavePiecesMode(const std::string& dir, std::string_view mode, const bridge::Pieces& p);

// One of "cs", "de", "en", "es", "pl", "ru" for a language tag such as de_DE.UTF-8 or pt-BR;
// "en" for anything else.
std::string Lang(std::string_view tag);

// The settings page's explanation of fetching in pieces, in the language Lang gives.
std::string PiecesNote(std::string_view tag);

// The hooks the settings page persists through. Each adaptor below binds a copy of the
// configuration taken when the bridge starts and works on its state folder.
using PiecesLoadFn = std::function<std::pair<std::string, bridge::Pieces>()>;
using PiecesSaveFn = std::function<Status(std::string_view mode, const bridge::Pieces&)>;
using ChainLoadFn = std::function<DirectChain()>;
using ChainSaveFn = std::function<Status(const std::vector<std::string>&, int agree)>;

// Load: LoadPiecesMode and LoadPieces of the folder.
PiecesLoadFn piecesLoader(config::Client cfg);
// Save: SavePiecesMode with the page's mode and settings.
PiecesSaveFn piecesSaver(config::Client cfg);
// Load chain: LoadDirectChain; when nothing is saved, the default provider list, 0 and false.
ChainLoadFn chainLoader(config::Client cfg);
// Save chain: SaveDirectChain with the page's providers and agreement.
ChainSaveFn chainSaver(config::Client cfg);

}  // namespace fenra::clientflow
