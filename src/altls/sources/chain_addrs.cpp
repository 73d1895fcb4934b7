/*
 * Turns a host name into a dial address, "ip:443", using records agreed on the chain. AddrFor
 * normalises the name and tries the address cache, then chaseAddr follows CNAMEs until an A record
 * supplies an address. A target that collides with a public suffix leaves the chain and goes to
 * lookupOutside. The cache time carried along is the shortest positive one met on the way, and it
 * decides how long AddrFor keeps the result.
 */
#include "altls/sources/chain_addrs.hpp"

#include <boost/asio/ip/address.hpp>
#include <unordered_set>

#include "altls/authority/psl.hpp"
#include "altls/sources/chain_pins.hpp"
#include "altls/sources/chain_rpc.hpp"
#include "common/text.hpp"

namespace fenra::sources {

namespace {

// Eight targets can be asked for on the chain; a ninth fails before its records are read, unless
// it leads outside and goes to lookupOutside.
constexpr int maxCnameHops = 8;

std::optional<asio::ip::address_v4> asIPv4(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4();
  if (a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> addrFromRdata(std::string_view rdata) {
  const auto parts = recordFields(rdata);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    boost::system::error_code ec;
    const auto a = asio::ip::make_address(trimSpace(parts[i]), ec);
    if (ec) continue;
    if (auto v4 = asIPv4(a)) return v4->to_string();
  }
  return fail(Error("the A record on the chain holds no usable IPv4 address"));
}

std::optional<CnameTarget> cnameFromRdata(std::string_view rdata) {
  if (rdata.empty()) return std::nullopt;
  const auto parts = recordFields(rdata);
  if (parts.size() < 2) return std::nullopt;
  std::string target = hostOnly(parts[1]);
  if (target.empty()) return std::nullopt;
  return CnameTarget{std::move(target), recordTime(parts[0])};
}

// Zero stands for "no time known", which lets chaseAddr start from it: 0 with 300 s gives 300 s,
// and that with 60 s gives 60 s.
std::chrono::nanoseconds combineCacheTimes(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
  if (a <= std::chrono::nanoseconds::zero()) return b;
  if (b <= std::chrono::nanoseconds::zero()) return a;
  return std::min(a, b);
}

// Only successes are cached, so a failed name is chased again on the next call. The clock is read
// anew for the store, so that the entry's life starts when the chase ends, not when it began.
asio::awaitable<Result<std::string>> ChainPins::AddrFor(const Context& ctx,
                                                        std::string_view asked) {
  const std::string name = hostOnly(asked);
  if (name.empty()) co_return fail(errorf("%w: empty name", Error(kinds::NoAnswer)));
  if (!configured()) co_return fail(chainNotConfigured());
  if (auto hit = addrs.get(name, clockOf(Now))) co_return std::move(*hit);

  auto found = co_await chaseAddr(ctx, name);
  if (!found) co_return fail(found.error());
  std::string addr = found->ip + ":443";
  addrs.store(name, addr, found->cacheTime, clockOf(Now));
  co_return addr;
}

asio::awaitable<Result<ChainPins::Chased>> ChainPins::chaseAddr(const Context& ctx,
                                                                const std::string& name) {
  const Error noAnswer(kinds::NoAnswer);
  std::string current = name;
  // Holds the asked name from the start, so a CNAME leading back to it counts as a loop at once.
  std::unordered_set<std::string> visited{name};
  std::chrono::nanoseconds cacheTime{0};
  for (int hops = 0;;) {
    if (hops > maxCnameHops) {
      co_return fail(errorf("%w: the CNAME chain from %s is longer than %d hops", noAnswer, name,
                            maxCnameHops));
    }
    auto a = co_await agreed(ctx, current, "A", name);
    if (!a) co_return fail(a.error());
    // An A record ends the chase even when it holds no usable address: that is an error, and the
    // CNAME is not tried.
    if (!a->record.empty()) {
      auto ip = addrFromRdata(a->record);
      if (!ip) co_return fail(errorf("%w: %s: %v", noAnswer, current, ip.error()));
      rememberAddrRecord(name, current, a->record);
      lookups.dropAhead(current + " CNAME");  // asked beside the key in case there was no A
      // Field 0 exists here, because addrFromRdata found its address in a later field.
      cacheTime = combineCacheTimes(cacheTime, recordTime(recordFields(a->record)[0]));
      co_return Chased{std::move(*ip), cacheTime};
    }

    auto c = co_await agreed(ctx, current, "CNAME", name);
    if (!c) co_return fail(c.error());
    auto target = cnameFromRdata(c->record);
    if (!target) {
      co_return fail(errorf("%w: no address is published on the chain for %s", noAnswer, current));
    }
    // A target that is no host name cannot be asked for; its text can be as long as a record.
    if (!validHostName(target->target)) {
      co_return fail(errorf("%w: the CNAME of %s names %q, which is not a host name", noAnswer,
                            current, cutOutside(target->target)));
    }
    cacheTime = combineCacheTimes(cacheTime, target->cacheTime);
    if (!visited.insert(target->target).second) {
      co_return fail(
          errorf("%w: the CNAME chain from %s loops back to %s", noAnswer, name, target->target));
    }
    ++hops;
    // Checked before the target becomes current, so the chain is not asked for a name outside its
    // namespace.
    if (authority::PublicSuffixCollision(target->target).found) {
      co_return co_await lookupOutside(ctx, name, target->target, cacheTime);
    }
    current = std::move(target->target);
  }
}

asio::awaitable<Result<ChainPins::Chased>> ChainPins::lookupOutside(
    const Context& ctx, const std::string& asked, const std::string& target,
    std::chrono::nanoseconds cacheTime) {
  const Error noAnswer(kinds::NoAnswer);
  // With Dial set the lookup is refused before any resolver sees the target.
  if (Dial) {
    co_return fail(
        errorf("%w: %s points at %s, outside our namespace, and this reader is on "
               "the tunnel",
               noAnswer, asked, target));
  }
  Result<std::vector<asio::ip::address>> ips = fail(Error("not looked up"));
  if (LookupIP) {
    ips = co_await LookupIP(ctx, target);
  } else {
    ips = co_await systemLookup(ctx, target, true);
  }
  if (!ips) {
    co_return fail(errorf("%w: %s points at %s, which did not resolve: %v", noAnswer, asked, target,
                          ips.error()));
  }
  // The result keeps the cache time of the CNAMEs alone, since the looked-up addresses carry none.
  for (const auto& ip : *ips) {
    if (auto v4 = asIPv4(ip)) co_return Chased{v4->to_string(), cacheTime};
  }
  co_return fail(errorf("%w: %s points at %s, which has no IPv4 address", noAnswer, asked, target));
}

}  // namespace fenra::sources
