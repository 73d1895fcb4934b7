#include "altls/sources/zone_lease.hpp"

#include <algorithm>
#include <ctime>

#include "altls/sources/chain_pins.hpp"
#include "altls/sources/chain_rpc.hpp"
#include "common/async.hpp"

namespace fenra::sources {

namespace {

std::string utcText(std::uint64_t seconds) {
  const auto t = static_cast<std::time_t>(std::min<std::uint64_t>(seconds, 253402300799ULL));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// Zones asked for ahead of the zone list on a first visit; registered names deeper than this
// cost a second round while the zone list is not at hand.
constexpr std::size_t zoneCandidatesAsked = 4;

}  // namespace

bool Lease::liveAt(std::uint64_t nowSeconds) const {
  for (const std::uint64_t t : {nameExpires, leaseExpires}) {
    if (t != 0 && t < nowSeconds) return false;
  }
  return true;
}

std::optional<std::uint64_t> Lease::end() const {
  if (nameExpires == 0) return leaseExpires == 0 ? std::nullopt : std::optional(leaseExpires);
  if (leaseExpires == 0) return nameExpires;
  return std::min(nameExpires, leaseExpires);
}

std::string leaseCall(std::string_view zoneName) {
  return encodeStringCall(std::string_view("\x2a\xf5\x6c\xa7", 4), zoneName);  // leaseOf(string)
}

Result<Lease> leaseFrom(std::string_view answer) {
  if (answer.size() < 64) {
    return fail(errorf("%w: a lease answer of %d bytes", Error(kinds::Chain), answer.size()));
  }
  return Lease{low64(answer, 0), low64(answer, 32)};
}

Result<bool> leaseLiveAt(std::string_view answer, std::uint64_t nowSeconds) {
  auto lease = leaseFrom(answer);
  if (!lease) return fail(lease.error());
  return lease->liveAt(nowSeconds);
}

std::uint64_t unixSeconds(Instant t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

Instant leaseEndInstant(std::uint64_t endSeconds) {
  // Live through the whole of its last second; kept far below the clock's range.
  const auto s = std::min<std::uint64_t>(endSeconds, 1ULL << 40) + 1;
  return Instant(std::chrono::duration_cast<Instant::duration>(
      std::chrono::seconds(static_cast<std::int64_t>(s))));
}

std::vector<std::string> zoneCandidates(std::string_view name, std::size_t most) {
  std::vector<std::string> out;
  for (std::size_t end = name.size(); out.size() < most;) {
    const auto dot = name.rfind('.', end == 0 ? 0 : end - 1);
    out.emplace_back(dot == std::string_view::npos ? name : name.substr(dot + 1));
    if (dot == std::string_view::npos || dot == 0) break;
    end = dot;
  }
  return out;
}

Error lapsedError(std::string_view zone, const Lease& lease, std::uint64_t nowSeconds) {
  std::uint64_t ended = 0;
  for (const std::uint64_t t : {lease.nameExpires, lease.leaseExpires}) {
    if (t != 0 && t < nowSeconds && (ended == 0 || t < ended)) ended = t;
  }
  return errorf("%w: the registration of %s has lapsed (it ran until %s)",
                Error(kinds::NotResolved), zone, utcText(ended));
}

std::optional<Lease> LeaseCache::get(const std::string& zone, Instant now) {
  auto e = lookup(zone, now);
  if (!e) return std::nullopt;
  return e->lease;
}

void LeaseCache::store(const std::string& zone, const Lease& lease, Instant now) {
  insert(zone, CachedLease{lease, expiryAfter(now, maxCacheTime)}, now);
}

}  // namespace fenra::sources

// The reader's side: which zone holds a name, and its lease, cached per zone.
namespace fenra::sources {

SharedLookups<Bytes>::Ticket ChainPins::beginLease(const asio::any_io_executor& ex,
                                                   const std::string& zone) {
  auto [providerUrls, agree] = Providers();
  auto call = [shared = httpClient(), gates = gates, urls = std::move(providerUrls), n = agree,
               registry = Registry,
               zone](const Context& callCtx) -> asio::awaitable<Result<Bytes>> {
    co_return co_await agreedCall(callCtx, shared, gates, urls, n, registry, leaseCall(zone),
                                  "the lease of " + zone);
  };
  return leaseReads.begin(ex, zone, std::move(call), sharedLookupLimit);
}

asio::awaitable<Result<Lease>> ChainPins::waitLease(const Context& ctx, const std::string& zone,
                                                    SharedLookups<Bytes>::Ticket& t) {
  auto answer = co_await t.wait(ctx);
  if (!answer) {
    if (answer.error().is(kinds::Chain)) co_return fail(answer.error());
    co_return fail(errorf("%w: %v", Error(kinds::Chain), answer.error()));
  }
  auto lease = leaseFrom(*answer);
  if (!lease) co_return fail(lease.error());
  leases.store(zone, *lease, clockOf(Now));
  co_return *lease;
}

asio::awaitable<Result<std::optional<ChainPins::ZoneLease>>> ChainPins::leaseFor(
    const Context& ctx, const std::string& name) {
  const auto ex = co_await asio::this_coro::executor;
  // The registry resolves the key's owner through the zone holding the owner: that zone's
  // lease is the one that counts.
  const std::string owner = "_443._tcp." + name;
  std::vector<std::pair<std::string, SharedLookups<Bytes>::Ticket>> ahead;
  if (!guard->zoneListFresh()) {
    // Not known yet which registered zone holds the name: the zone list and the leases of the
    // few names it can be are asked together, so the first visit waits for one round.
    auto list = beginZoneList(ex);
    for (auto& zone : zoneCandidates(name, zoneCandidatesAsked)) {
      if (leases.get(zone, clockOf(Now))) continue;
      auto t = beginLease(ex, zone);
      ahead.emplace_back(std::move(zone), std::move(t));
    }
    auto read = co_await list.wait(ctx);
    if (!read) {
      if (read.error().is(kinds::Chain)) co_return fail(read.error());
      co_return fail(errorf("%w: %v", Error(kinds::Chain), read.error()));
    }
    if (!*read) {
      co_return fail(errorf("%w: the registry's zone list pairs names and contracts unevenly",
                            Error(kinds::Chain)));
    }
  }
  const auto zone = guard->zoneOfListed(owner);
  if (!zone) co_return std::nullopt;  // no registered zone: the registry resolves nothing
  if (auto hit = leases.get(zone->name, clockOf(Now))) co_return ZoneLease{zone->name, *hit};
  for (auto& [candidate, t] : ahead) {
    if (candidate != zone->name) continue;
    auto lease = co_await waitLease(ctx, candidate, t);
    if (!lease) co_return fail(lease.error());
    co_return ZoneLease{candidate, *lease};
  }
  auto t = beginLease(ex, zone->name);
  auto lease = co_await waitLease(ctx, zone->name, t);
  if (!lease) co_return fail(lease.error());
  co_return ZoneLease{zone->name, *lease};
}

}  // namespace fenra::sources
