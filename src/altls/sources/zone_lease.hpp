// A registered zone's lease: the registry's two expiry instants for the zone, read with the
// same agreement as every read. A name is served only while the zone that holds it is live.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "altls/sources/chain_cache.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"

namespace fenra::sources {

struct Lease {
  // Seconds since 1970; 0 means no limit.
  std::uint64_t nameExpires = 0;
  std::uint64_t leaseExpires = 0;

  // Live unless an instant is set and earlier than the second given (the second itself counts).
  bool liveAt(std::uint64_t nowSeconds) const;
  // The earliest instant set, if any: the lease lapses one second after it.
  std::optional<std::uint64_t> end() const;
};

// Call data of the registry's lease call for a zone name.
std::string leaseCall(std::string_view zoneName);
// Reads a lease answer: two words, each an instant (its last 8 bytes, unsigned).
Result<Lease> leaseFrom(std::string_view answer);
// Whether a lease answer is live at the instant (seconds since 1970).
Result<bool> leaseLiveAt(std::string_view answer, std::uint64_t nowSeconds);

std::uint64_t unixSeconds(Instant t);
// The last instant a lease is live in, as a clock instant (for bounding what is cached).
Instant leaseEndInstant(std::uint64_t endSeconds);

// The names that may be the registered zone holding a name, shortest first: the name's
// suffixes at dots, at most `most` of them, for asking their leases before the zone list says
// which one it is.
std::vector<std::string> zoneCandidates(std::string_view name, std::size_t most);

// The refusal of a name whose zone's registration has lapsed (not-resolved kind).
Error lapsedError(std::string_view zone, const Lease& lease, std::uint64_t nowSeconds);

struct CachedLease {
  Lease lease;
  Instant expires;
};
// Leases per zone name, believed for five minutes like a record.
class LeaseCache : public ExpiringCache<CachedLease> {
 public:
  std::optional<Lease> get(const std::string& zone, Instant now);
  void store(const std::string& zone, const Lease& lease, Instant now);
};

}  // namespace fenra::sources
