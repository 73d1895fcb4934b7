#include "altls/bridge/piece_settings.hpp"

#include <algorithm>

namespace fenra::bridge {

Pieces Pieces::Normalized() const {
  if (Size <= 0) return Pieces{};
  Pieces out;
  out.Size = std::clamp(Size, minPieceSize, maxPieceSize);
  out.Parallel = std::clamp<std::int64_t>(Parallel, 1, maxParallel);
  out.Delay =
      std::clamp<std::chrono::nanoseconds>(Delay, std::chrono::nanoseconds{0}, maxPieceDelay);
  return out;
}

std::chrono::nanoseconds pauseFromMillis(std::int64_t ms) {
  return std::chrono::milliseconds{std::clamp<std::int64_t>(ms, 0, maxPieceDelay.count())};
}

}  // namespace fenra::bridge
