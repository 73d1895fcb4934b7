// Wall-clock instants and the replaceable clock hook of the caches.
#pragma once

#include <chrono>
#include <functional>

namespace fenra {

using Instant = std::chrono::system_clock::time_point;
using NowFn = std::function<Instant()>;

// The hook's time when a hook is set, otherwise the system clock.
inline Instant clockOf(const NowFn& now) { return now ? now() : std::chrono::system_clock::now(); }

}  // namespace fenra
