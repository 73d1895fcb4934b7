/*
 * Adds the expiry rules of pins and addresses to the shared ExpiringCache, which does the locking,
 * eviction and expiry checks.
 */
#include "altls/sources/chain_cache.hpp"

namespace fenra::sources {

// A cache time of 120 s is kept as it is, while 0 s and 3600 s both become 300 s.
Instant expiryAfter(Instant now, std::chrono::nanoseconds cacheTime) {
  if (cacheTime > std::chrono::nanoseconds::zero() && cacheTime <= maxCacheTime) {
    return now + std::chrono::duration_cast<Instant::duration>(cacheTime);
  }
  return now + maxCacheTime;
}

std::optional<PinSet> pinCache::get(const std::string& name, Instant now) {
  auto e = lookup(name, now);
  if (!e) return std::nullopt;
  return std::move(e->pins);
}

void pinCache::store(const std::string& name, PinSet set, Instant now,
                     std::optional<Instant> until) {
  Instant expires = set.Empty()
                        ? now + std::chrono::duration_cast<Instant::duration>(emptyPinsCacheTime)
                        : expiryAfter(now, set.ttl);
  // until can only shorten the life: a set with a ttl of 200 s and an until 50 s away ends after
  // 50 s.
  if (until) expires = std::min(expires, *until);
  insert(name, cachedPins{std::move(set), expires}, now);
}

std::optional<std::string> addrCache::get(const std::string& name, Instant now) {
  auto e = lookup(name, now);
  if (!e) return std::nullopt;
  return std::move(e->addr);
}

void addrCache::store(const std::string& name, std::string addr, std::chrono::nanoseconds cacheTime,
                      Instant now) {
  insert(name, cachedAddr{std::move(addr), expiryAfter(now, cacheTime)}, now);
}

}  // namespace fenra::sources
