// The bounded, expiring caches of the sources: pins and dial addresses per normalised name.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "altls/sources/pin.hpp"
#include "common/clock.hpp"

namespace fenra::sources {

inline constexpr std::size_t cacheCapacity = 512;
inline constexpr auto maxCacheTime = std::chrono::seconds(300);
inline constexpr auto emptyPinsCacheTime = std::chrono::seconds(20);

// The expiry of an entry stored now: the record's cache time when it is positive and at most
// five minutes, five minutes otherwise.
Instant expiryAfter(Instant now, std::chrono::nanoseconds cacheTime);

using SteadyFn = std::function<std::chrono::steady_clock::time_point()>;

// Names in first-inserted order; the oldest goes when there are more than 512. Replacing a
// name's value keeps its place. An entry ends at its expiry on the given clock and, whatever
// that clock does (a wall clock set back), once as long has passed on the steady clock.
template <typename Entry>
class ExpiringCache {
 public:
  // The steady clock; std::chrono::steady_clock when unset.
  SteadyFn steady;

  std::optional<Entry> lookup(const std::string& name, Instant now) {
    std::lock_guard lock(mu);
    auto it = cache.find(name);
    if (it == cache.end() || !(it->second.entry.expires > now) ||
        !(steadyNow() < it->second.ends)) {
      return std::nullopt;
    }
    return it->second.entry;
  }
  void insert(const std::string& name, Entry e, Instant now) {
    std::lock_guard lock(mu);
    const auto life = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::max(e.expires - now, Instant::duration::zero()));
    const auto ends = steadyNow() + life;
    auto [it, added] = cache.insert_or_assign(name, Slot{std::move(e), ends});
    if (!added) return;
    order.push_back(name);
    while (order.size() > cacheCapacity) {
      cache.erase(order.front());
      order.pop_front();
    }
  }
  void reset() {
    std::lock_guard lock(mu);
    cache.clear();
    order.clear();
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return cache.size();
  }

 private:
  struct Slot {
    Entry entry;
    std::chrono::steady_clock::time_point ends;
  };
  std::chrono::steady_clock::time_point steadyNow() const {
    return steady ? steady() : std::chrono::steady_clock::now();
  }

  std::mutex mu;
  std::unordered_map<std::string, Slot> cache;
  std::deque<std::string> order;
};

struct cachedPins {
  PinSet pins;
  Instant expires;
};

struct cachedAddr {
  std::string addr;
  Instant expires;
};

class pinCache : public ExpiringCache<cachedPins> {
 public:
  std::optional<PinSet> get(const std::string& name, Instant now);
  // Stores the set for its ttl; an empty set for 20 seconds whatever its ttl; never past until.
  void store(const std::string& name, PinSet set, Instant now,
             std::optional<Instant> until = std::nullopt);
};

class addrCache : public ExpiringCache<cachedAddr> {
 public:
  std::optional<std::string> get(const std::string& name, Instant now);
  void store(const std::string& name, std::string addr, std::chrono::nanoseconds cacheTime,
             Instant now);
};

}  // namespace fenra::sources
