// How responses are fetched in pieces, and the states the automatic mode gives a site.
#pragma once

#include <chrono>
#include <cstdint>

namespace fenra::bridge {

// One value travels from the settings files through the service to the transports and back to
// the settings page. Every holder normalises it before use.
struct Pieces {
  // Length of one piece in bytes; 0 or less means pieces are off.
  std::int64_t Size = 0;
  // How many pieces may be in flight at once (the ceiling in the automatic mode).
  std::int64_t Parallel = 0;
  // Pause between the starts of two consecutive pieces.
  std::chrono::nanoseconds Delay{0};

  bool On() const { return Size > 0; }

  // The copy every reader uses: all zero when off, else size 1024..65536, parallel 1..16 and
  // pause 0..5s.
  Pieces Normalized() const;

  friend bool operator==(const Pieces&, const Pieces&) = default;
};

inline constexpr std::int64_t minPieceSize = 1024;
inline constexpr std::int64_t maxPieceSize = 65536;
inline constexpr std::int64_t maxParallel = 16;
inline constexpr std::chrono::milliseconds maxPieceDelay{5000};

// Used wherever no settings are configured.
inline constexpr Pieces DefaultPieces{14000, 8, std::chrono::nanoseconds{0}};

// What the automatic mode currently does with a site.
enum PieceState : int {
  // No live mark: fetched normally, a transfer pieces could finish watched for a cut or stall.
  UnmarkedSite = 0,
  // The network cut the site's transfers: fetched in pieces now.
  PiecedSite = 1,
  // Pieces did not get through either: fetched normally again, unwatched, no more tries.
  BlockedSite = 2,
};

// A pause entered or stored as whole milliseconds: clamped to 0..5000 before it becomes a
// duration, so a number far beyond what a duration holds cannot wrap around.
std::chrono::nanoseconds pauseFromMillis(std::int64_t ms);

}  // namespace fenra::bridge
