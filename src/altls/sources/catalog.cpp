/*
 * Builds the site list by asking the registry contract for its zones and each zone's own contract
 * for its records. ChainPins::Catalog joins callers into one shared read, cachedOrRead decides
 * whether the last result still serves, and readCatalog does the asking. It spawns one coroutine
 * per zone; these share a ReadState, pass a gate that limits how many work at once, and report on
 * a done channel. Only after all have reported do merging, www folding and sorting run, in that
 * order, because folding needs the key flags and CNAMEs of all zones. readCatalog does not apply
 * keepServedNames, so the cached list holds names as the chain gave them.
 */
#include "altls/sources/catalog.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <unordered_map>
#include <unordered_set>

#include "altls/sources/abi_lists.hpp"
#include "altls/sources/chain_addrs.hpp"
#include "altls/sources/chain_pins.hpp"
#include "altls/sources/chain_rpc.hpp"
#include "common/async.hpp"
#include "common/text.hpp"
#include "config/builtin.hpp"

namespace fenra::sources {

namespace {

using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The kind that ChainPins::Catalog tests for; errors that wrap it pass to the caller unchanged.
Error chainRoot() { return Error(kinds::Chain); }

// The longest one shared read may take: more than the sites page waits for it (45 s), and it
// ends sooner when every caller has given up.
constexpr auto catalogReadLimit = std::chrono::seconds(60);

std::size_t dots(std::string_view s) {
  return static_cast<std::size_t>(std::ranges::count(s, '.'));
}

// Compares leading bytes only: three for the IPv4 ranges, four for the IPv6 one, so 2001:db8::1
// matches on 20 01 0d b8.
bool inPrefix(const asio::ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return (b[0] == 192 && b[1] == 0 && b[2] == 2) || (b[0] == 198 && b[1] == 51 && b[2] == 100) ||
           (b[0] == 203 && b[1] == 0 && b[2] == 113);
  }
  const auto b = a.to_v6().to_bytes();
  return b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8;
}

// Neither field is set for a zone whose lease is not live: it adds no sites and does not count as
// unread.
struct ZoneOutcome {
  std::optional<zoneSites> sites;
  bool failed = false;
};

// Everything a zone task touches is owned here, so a task outliving its caller is harmless.
struct ReadState {
  // The three vectors run in parallel by zone index and keep their size once tasks start. Each
  // task writes only its own outcome, which is why the slots need no lock.
  std::vector<std::string> names;
  std::vector<std::string> contracts;
  std::vector<ZoneOutcome> outcomes;
  std::atomic<std::size_t> working{0};
  std::atomic<std::size_t> peak{0};
};

// Asks the registry for the lease first and the zone's contract for records only if the lease is
// live. Each question has its own three attempts, so a failed records read does not repeat the
// lease check. The name and contract are taken by value so that they live in this coroutine's
// frame.
asio::awaitable<ZoneOutcome> readZone(ChainPins& chain, const Context& ctx, std::string zoneName,
                                      std::string contract, Instant now) {
  ZoneOutcome out;
  const auto step = chain.CatalogRetryStep;
  // A CatalogOp can only return a string, so a live lease is "live" and any other is the empty
  // string. Decoding happens inside the operation, so an undecodable answer is retried like a
  // failed call. The operation is a named variable because its coroutine reads the captures from
  // the closure, which must outlast the wait.
  CatalogOp lease = [&]() -> asio::awaitable<Result<std::string>> {
    // Named first: GCC 12 destroys temporaries made inside a co_await twice.
    const Bytes call = leaseCall(zoneName);
    auto answer = co_await chain.agreedRaw(ctx, chain.Registry, call, zoneName);
    if (!answer) co_return fail(answer.error());
    auto live = leaseLiveAt(*answer, unixSeconds(now));
    if (!live) co_return fail(live.error());
    co_return std::string(*live ? "live" : "");
  };
  auto live = co_await retry(ctx, lease, step);
  if (!live) {
    out.failed = true;
    co_return out;
  }
  if (live->empty()) co_return out;
  CatalogOp records = [&]() -> asio::awaitable<Result<std::string>> {
    const Bytes call = recordListCall();
    co_return co_await chain.agreedRaw(ctx, contract, call, zoneName);
  };
  auto answer = co_await retry(ctx, records, step);
  if (!answer) {
    out.failed = true;
    co_return out;
  }
  out.sites = zoneSitesFrom(*answer, zoneName, contract);
  co_return out;
}

// Runs detached, so it holds its own context copy and shares ownership of the state and channels.
// Every path through it must end in one send on done, because readCatalog waits for exactly one
// per zone.
asio::awaitable<void> zoneTask(ChainPins& chain, Context ctx, std::shared_ptr<ReadState> st,
                               std::shared_ptr<Gate> gate, std::shared_ptr<DoneChannel> done,
                               std::size_t i, Instant now) {
  bool entered = false;
  try {
    // Receiving a message takes a permit from the gate. The wait is bound to the context, so a
    // queued task ends with an error when the context does.
    auto [ec] = co_await bound(ctx, [&](auto tok) { return gate->async_receive(tok); });
    if (ec) {
      st->outcomes[i].failed = true;
    } else {
      entered = true;
      const std::size_t n = ++st->working;
      std::size_t seen = st->peak.load();
      // Raises peak to n unless it is already as high. A failed exchange reloads seen, so a task
      // with n = 1 stops as soon as another has stored 2.
      while (n > seen && !st->peak.compare_exchange_weak(seen, n)) {
      }
      const std::string name = toLower(st->names[i]);
      const std::string contract = st->contracts[i];
      ZoneOutcome got = co_await readZone(chain, ctx, name, contract, now);
      st->outcomes[i] = std::move(got);
    }
  } catch (const std::exception&) {
    // An exception costs only this zone; letting it leave the coroutine would skip the send on
    // done.
    st->outcomes[i].failed = true;
  }
  // Only a task that took a permit gives one back, or the limit would grow. The count drops before
  // the permit returns; the other way round, the next task could count this one as still working
  // and push peak above the limit.
  if (entered) {
    --st->working;
    gate->try_send(boost::system::error_code{});
  }
  done->try_send(boost::system::error_code{});
}

}  // namespace

// Looks at entry names only, byte for byte; a name folded into another entry's Also is not found.
bool Catalog::Has(std::string_view name) const {
  return std::ranges::any_of(Sites, [&](const CatalogEntry& e) { return e.Name == name; });
}

void keepServedNames(std::vector<CatalogEntry>& sites, const std::vector<std::string>& zones) {
  const auto served = [&zones](const std::string& name) {
    // A valid host name is already in host-only form, so the zones' test sees it unchanged.
    return validHostName(name) && (zones.empty() || inZones(name, zones)) &&
           !builtin::pageHost(name);
  };
  // Dropping an entry drops its aliases with it, even those that would be served by themselves.
  std::erase_if(sites, [&](const CatalogEntry& e) { return !served(e.Name); });
  for (auto& e : sites) {
    std::erase_if(e.Also, [&](const CatalogAlias& a) { return !served(a.Name); });
  }
}

// Names with equal dot counts fall back to byte order: b.org comes before a.b.org, having one dot
// against two.
void SortCatalog(std::vector<CatalogEntry>& entries) {
  std::ranges::sort(entries, [](const CatalogEntry& a, const CatalogEntry& b) {
    const auto da = dots(a.Name), db = dots(b.Name);
    if (da != db) return da < db;
    return a.Name < b.Name;
  });
}

bool documentationAddress(std::string_view text) {
  const auto comma = text.find(',');
  if (comma != std::string_view::npos) text.remove_prefix(comma + 1);
  boost::system::error_code ec;
  const auto a = asio::ip::make_address(std::string(trimSpace(text)), ec);
  return !ec && inPrefix(a);
}

// The answer starts with two 32-byte words, one leading to the keys and one to the texts. Entry i
// of one belongs to entry i of the other, so lists of different length reject the whole answer.
std::optional<zoneSites> zoneSitesFrom(std::string_view answer, const std::string& zoneName,
                                       const std::string& contract) {
  auto keys = abiStringArray(answer, 0);
  auto texts = abiBytesArray(answer, 32);
  if (!keys || !texts || keys->size() != texts->size()) return std::nullopt;
  zoneSites z;
  z.zone = contract;
  // A name with both A and AAAA records enters order once, at its first record.
  auto address = [&](const std::string& name) {
    if (z.addressed.insert(name).second) z.order.push_back(name);
  };
  for (std::size_t i = 0; i < keys->size(); ++i) {
    const std::string_view key = (*keys)[i];
    const std::string_view text = (*texts)[i];
    const auto comma = key.find(',');
    // A key reads "owner,type": "www,a" gives owner "www" and type "A". Without a comma there is
    // no type to judge by, so the record is skipped.
    if (comma == std::string_view::npos) continue;
    const std::string_view owner = key.substr(0, comma);
    const std::string type = toUpper(key.substr(comma + 1));
    if (type == "A" || type == "AAAA") {
      if (!documentationAddress(text)) address(fullName(owner, zoneName));
    } else if (type == "TLSA") {
      // Other TLSA owners are not keys of a site.
      if (auto keyed = keyedName(owner, zoneName)) z.keyed.insert(std::move(*keyed));
    } else if (type == "CNAME") {
      const std::string name = fullName(owner, zoneName);
      address(name);
      if (auto t = cnameFromRdata(text)) z.cname[name] = toLower(t->target);
    }
  }
  return z;
}

// A name found in several zones keeps the place of its first zone but takes the contract of the
// last one; CNAMEs are likewise overwritten by later zones. Keys are pooled over all zones, and a
// name that has only a key gets no entry.
std::vector<CatalogEntry> mergeZones(const std::vector<zoneSites>& zones,
                                     std::map<std::string, std::string>& cnames) {
  std::unordered_map<std::string, std::string> mapped;
  std::vector<std::string> order;
  std::unordered_set<std::string> keyed;
  for (const auto& z : zones) {
    for (const auto& name : z.order) {
      auto [it, fresh] = mapped.insert_or_assign(name, z.zone);
      if (fresh) order.push_back(name);
    }
    keyed.insert(z.keyed.begin(), z.keyed.end());
    for (const auto& [from, to] : z.cname) cnames[from] = to;
  }
  std::vector<CatalogEntry> entries;
  entries.reserve(order.size());
  for (auto& name : order) {
    const bool key = keyed.contains(name);
    // Looked up before the name is moved into the entry on the next step.
    std::string zone = mapped[name];
    entries.push_back(CatalogEntry{std::move(name), key, std::move(zone), {}});
  }
  return entries;
}

// Pairs each www name with its bare name when both have the same zone contract. Entries are marked
// first and removed at the end, since the index map and the references in the loop depend on them
// staying in place.
void foldWWW(std::vector<CatalogEntry>& entries, const std::map<std::string, std::string>& cname) {
  std::unordered_map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < entries.size(); ++i) at.emplace(entries[i].Name, i);
  std::vector<bool> folded(entries.size(), false);
  for (std::size_t w = 0; w < entries.size(); ++w) {
    const std::string& wName = entries[w].Name;
    if (wName.size() <= 4 || !wName.starts_with("www.")) continue;
    auto it = at.find(wName.substr(4));
    if (it == at.end()) continue;
    const std::size_t b = it->second;
    if (entries[b].Zone != entries[w].Zone || folded[w] || folded[b]) continue;
    std::size_t goes = w, stays = b;
    if (entries[w].HasKey && !entries[b].HasKey) std::swap(goes, stays);
    folded[goes] = true;
    const std::string& goName = entries[goes].Name;
    const std::string& stayName = entries[stays].Name;
    auto c = cname.find(goName);
    // A folded name whose CNAME already points at the entry that stays is removed without being
    // listed as an alias.
    if (c != cname.end() && c->second == stayName) continue;
    entries[stays].Also.push_back(
        CatalogAlias{goName, goName == "www." + stayName ? std::string("www") : goName});
  }
  std::vector<CatalogEntry> kept;
  kept.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!folded[i]) kept.push_back(std::move(entries[i]));
  }
  entries = std::move(kept);
}

// The wait grows with the attempt: a 700 ms step gives 700 ms, then 1400 ms. If the context ends
// during a wait, the caller gets the operation's last error, not one about the context.
asio::awaitable<Result<std::string>> retry(const Context& ctx, const CatalogOp& operation,
                                           std::chrono::milliseconds step) {
  Result<std::string> last = fail(Error("no attempt"));
  for (int k = 1; k <= 3; ++k) {
    last = co_await operation();
    if (last) co_return last;
    if (!co_await sleepFor(ctx, step * k)) co_return last;
  }
  co_return last;
}

// Failing to get or decode the zone list fails the whole read, while a zone that fails later only
// raises Unread.
asio::awaitable<Result<Catalog>> readCatalog(ChainPins& chain, const Context& ctx, Instant now) {
  if (chain.Providers().first.empty() || chain.Registry.empty()) {
    co_return fail(errorf("%w: no RPC or registry configured", chainRoot()));
  }
  const Bytes call = zoneListCall();
  const std::string label = "the list of zones";
  auto answer = co_await chain.agreedRaw(ctx, chain.Registry, call, label);
  if (!answer) co_return fail(answer.error());
  auto names = abiStringArray(*answer, 0);
  if (!names) co_return fail(names.error());
  auto contracts = abiAddressArray(*answer, 32);
  if (!contracts) co_return fail(contracts.error());
  if (names->size() != contracts->size()) {
    co_return fail(errorf("%w: %d zone names but %d contracts", chainRoot(), names->size(),
                          contracts->size()));
  }
  auto st = std::make_shared<ReadState>();
  const std::size_t n = std::min(names->size(), maxCatalogZones);
  st->names.assign(std::make_move_iterator(names->begin()),
                   std::make_move_iterator(names->begin() + static_cast<std::ptrdiff_t>(n)));
  st->contracts.assign(contracts->begin(), contracts->begin() + static_cast<std::ptrdiff_t>(n));
  st->outcomes.resize(n);

  const auto ex = co_await asio::this_coro::executor;
  auto gate = std::make_shared<Gate>(ex, catalogZonesAtOnce);
  // The gate starts full of permits; a task takes one by receiving and returns it by sending.
  for (std::size_t i = 0; i < catalogZonesAtOnce; ++i) gate->try_send(boost::system::error_code{});
  // Room for every task's single message, so try_send never finds the channel full.
  auto done = std::make_shared<DoneChannel>(ex, n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    asio::co_spawn(ex, zoneTask(chain, ctx, st, gate, done, i, now),
                   LogEscaped{"a catalogue zone read"});
  }
  // Every task ends soon once the context ends (its waits are bound to it), so this waits for
  // all of them unconditionally: the merge must not race a task still writing its slot.
  for (std::size_t i = 0; i < n; ++i) co_await done->async_receive(asio::use_awaitable);
  chain.catalog.peakZoneTasks = st->peak.load();  // atomic: read by benchmarks after the read

  Catalog cat;
  cat.At = now;
  std::vector<zoneSites> read;
  // Walks the slots in registry order, not in the order tasks finished, so the same answers merge
  // to the same list.
  for (auto& o : st->outcomes) {
    if (o.failed) ++cat.Unread;
    if (o.sites) read.push_back(std::move(*o.sites));
  }
  std::map<std::string, std::string> cnames;
  cat.Sites = mergeZones(read, cnames);
  foldWWW(cat.Sites, cnames);
  SortCatalog(cat.Sites);
  co_return cat;
}

asio::awaitable<Result<Catalog>> ChainPins::Catalog(const Context& ctx) {
  // Callers that ask while a read runs wait for that one (the freshness check included) rather
  // than each reading every zone again.
  SharedLookups<sources::Catalog>::Call read = [self = shared_from_this()](const Context& c) {
    // self keeps the ChainPins alive for the read, whose zone tasks hold a plain reference to it.
    return self->cachedOrRead(c);
  };
  auto got = co_await catalog.reads.run(ctx, "catalogue", std::move(read), catalogReadLimit);
  // A caller who gave up learns it the way a read that failed says it.
  if (!got && !got.error().is(kinds::Chain)) {
    co_return fail(errorf("%w: %v", chainRoot(), got.error()));
  }
  co_return got;
}

asio::awaitable<Result<Catalog>> ChainPins::cachedOrRead(const Context& ctx) {
  // Copies the pointer under the lock and releases it, so that no lock is held across a co_await.
  auto cached = [&]() -> std::shared_ptr<const sources::Catalog> {
    std::lock_guard lock(catalog.mu);
    return catalog.ok ? catalog.last : nullptr;
  };
  const Instant now = clockOf(Now);
  auto last = cached();
  if (last) {
    const auto life = last->Unread == 0 ? completeCatalogLife : partialCatalogLife;
    // A complete list read 90 seconds ago is reused; one with unread zones lasts 60 seconds and is
    // read again. A clock set back to before At also forces a read.
    if (now >= last->At && now - last->At < life) co_return *last;
  }
  auto fresh = co_await readCatalog(*this, ctx, now);
  last = cached();
  if (!fresh) {
    // An expired list is better than none. Its At stays as it was, so the next call tries the
    // chain again.
    if (last) co_return *last;
    co_return fail(fresh.error());
  }
  // An expired complete list is preferred to a new partial one, which is not stored either.
  if (last && last->Unread == 0 && fresh->Unread > 0) co_return *last;
  std::lock_guard lock(catalog.mu);
  catalog.last = std::make_shared<const sources::Catalog>(*fresh);
  catalog.ok = true;
  co_return std::move(*fresh);
}

}  // namespace fenra::sources
