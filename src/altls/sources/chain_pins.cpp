/*
 * Answers which keys a host name is pinned to by putting one contract call to several JSON-RPC
 * providers in parallel and accepting only an answer that enough of them return byte for byte. A
 * pin lookup tries the cache, then the guard's list of missing names, and only then starts a
 * shared record read, which runs beside the read of the zone's lease. The closures handed to the
 * shared lookups copy what they need instead of holding the reader. provMu covers the provider
 * list and agreement number, zoneMu the remembered zones and records, and neither is held across a
 * co_await.
 */
#include "altls/sources/chain_pins.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <map>

#include "altls/sources/abi_lists.hpp"
#include "altls/sources/chain_rpc.hpp"
#include "common/async.hpp"
#include "common/text.hpp"

namespace fenra::sources {

namespace {

using AnswerChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, Result<Bytes>)>;

// A strand of its own for each provider call, straight on the io_context when there is one, so
// the calls run in parallel even when the caller sits on a strand itself.
asio::any_io_executor freshStrand(const asio::any_io_executor& ex) {
  using IoEx = asio::io_context::executor_type;
  if (const auto* io = ex.target<IoEx>()) return asio::make_strand(*io);
  // Reaches through the caller's strand to the io_context underneath. A strand stacked on the
  // caller's own would still run its work through that one, so the provider calls would take
  // turns.
  if (const auto* st = ex.target<asio::strand<IoEx>>()) {
    return asio::make_strand(st->get_inner_executor());
  }
  return asio::make_strand(ex);
}

// One provider call.
asio::awaitable<Result<Bytes>> ethCallTo(ProviderClient& client, const Context& ctx,
                                         const std::string& url, std::string body) {
  // The limit starts here, after providerTask has got its pass, so time spent waiting at the gate
  // is not charged to the call.
  const Context callCtx = ctx.withTimeout(providerCallLimit);
  auto reply =
      co_await client.post(callCtx, url, "application/json", std::move(body), maxRpcAnswer);
  if (!reply) co_return fail(reply.error());
  if (reply->status != 200) co_return fail(Error(format("rpc %s: HTTP %d", url, reply->status)));
  if (reply->tooLarge) {
    co_return fail(errorf("rpc %s: unreadable answer: %w", url,
                          Error(format("the answer is longer than %d bytes", maxRpcAnswer))));
  }
  co_return parseRpcAnswer(url, reply->body);
}

// Everything is held by value or shared ownership: the caller may be gone before this ends.
asio::awaitable<void> providerTask(std::shared_ptr<ProviderClient> client,
                                   std::shared_ptr<ProviderGates> gates,
                                   std::shared_ptr<AnswerChannel> answers, Context ctx,
                                   std::string url, std::string body) {
  // Starts as a failure so that r holds a usable error until a path sets it. agreedCall expects
  // one answer per provider, good or bad.
  Result<Bytes> r = fail(Error(format("rpc %s: the call ended unexpectedly", url)));
  try {
    // The pass is a local of the try block: it is held for the whole provider call and gone before
    // the answer is sent, also when the call throws.
    auto pass = co_await gates->enter(ctx, url);
    if (pass) {
      auto answer = co_await ethCallTo(*client, ctx, url, std::move(body));
      r = std::move(answer);
    } else {
      r = fail(pass.error());
    }
  } catch (const std::exception& e) {
    // An exception becomes this provider's failed answer, so agreedCall can go on counting the
    // others instead of waiting for one that never comes.
    r = fail(Error(format("rpc %s: the call failed unexpectedly: %s", url, e.what())));
  }
  // The channel has room for every provider's answer, so this never waits or fails.
  answers->try_send(boost::system::error_code{}, std::move(r));
}

// Field 0 of a record is its time to live in seconds, each later field a pin: "300,abc, def" gives
// a ttl of 300 s and the texts "abc" and "def". An empty record gives an empty set, not an error.
PinSet pinsFromRecord(std::string_view record) {
  if (record.empty()) return PinSet{};
  const auto parts = recordFields(record);
  std::vector<std::string> texts;
  for (std::size_t i = 1; i < parts.size(); ++i) texts.emplace_back(trimSpace(parts[i]));
  PinSet set = NewPinSet(texts);
  set.ttl = recordTime(parts[0]);
  return set;
}

}  // namespace

// Runs one contract call on every provider at once and returns the first answer that n of them
// gave byte for byte. Holds what it uses itself, so it may outlive the reader.
asio::awaitable<Result<Bytes>> agreedCall(const Context& ctx,
                                          std::shared_ptr<ProviderClient> client,
                                          std::shared_ptr<ProviderGates> gates,
                                          std::vector<std::string> urls, int n,
                                          std::string contract, Bytes callData, std::string label) {
  // n should lie between 1 and urls.size(), as Providers() arranges. A larger n could never be
  // reached, and with n at 0 or below the first success would be returned unconfirmed.
  if (urls.empty()) co_return fail(chainNotConfigured());
  const auto ex = co_await asio::this_coro::executor;
  auto answers = std::make_shared<AnswerChannel>(ex, urls.size());
  const std::string body = ethCallBody(contract, callData);
  for (const auto& url : urls) {
    // Nobody awaits these tasks; their results come back only through the channel. Each gets its
    // own copy of ctx, url and body.
    asio::co_spawn(freshStrand(ex), providerTask(client, gates, answers, ctx, url, body),
                   LogEscaped{"a chain provider call"});
  }

  // Answers are grouped by their exact bytes, in order of arrival. With n = 2 and the answers A,
  // B, A, the third one raises A to 2 and is returned, and a fourth provider is not waited for.
  std::map<Bytes, int> counts;
  std::size_t succeeded = 0;
  std::optional<Error> last;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    auto [ec, r] = co_await bound(ctx, [&](auto tok) { return answers->async_receive(tok); });
    if (ec) {
      // The caller gave up; the calls still out end with the same context.
      last = ctxErrOr(ctx, Error(ec.message()));
      break;
    }
    if (!r) {
      // A failed provider only lowers the number that can agree. The latest failure is kept for
      // the error message.
      last = r.error();
      continue;
    }
    ++succeeded;
    // Slower calls go on after this return. They send into a channel that nobody reads any more,
    // which their own shared pointer keeps alive.
    if (++counts[*r] >= n) co_return std::move(*r);
  }
  // Tells two failures apart. With three providers and n = 2, a single success ends here, while
  // three successes with three different answers reach the disagreement error below.
  if (succeeded < static_cast<std::size_t>(n)) {
    co_return fail(errorf("%w: only %d of %d providers answered, and %d must agree: %v",
                          Error(kinds::Chain), succeeded, urls.size(), n,
                          last.value_or(Error("no answer"))));
  }
  co_return fail(errorf("%w: %d providers answered about %s and did not agree", Error(kinds::Chain),
                        succeeded, label));
}

Error chainNotConfigured() {
  return errorf("%w: the in-app chain reader has no RPC or registry configured",
                Error(kinds::Chain));
}

ChainPins::ChainPins() = default;
ChainPins::~ChainPins() = default;

std::shared_ptr<ProviderClient> ChainPins::httpClient() {
  // The first caller builds the client and concurrent ones wait for it, so Dial must be set before
  // that. client is written nowhere else, which is why it can be returned without a lock.
  std::call_once(clientOnce, [this] { client = std::make_shared<ProviderClient>(Dial); });
  return client;
}

// Returns copies taken under one lock, so a lookup works with a matching list and number even if
// SetProviders runs meanwhile.
std::pair<std::vector<std::string>, int> ChainPins::Providers() const {
  std::shared_lock lock(provMu);
  int n = Agreement >= 1 ? Agreement : 2;
  // Capped at the number of providers: an Agreement of 0 with a single URL gives 1, and 5 with
  // three URLs gives 3. Without URLs it is 0, but agreedCall refuses an empty list before using
  // it.
  n = std::min<long long>(n, static_cast<long long>(RPCURLs.size()));
  return {RPCURLs, n};
}

void ChainPins::SetProviders(std::vector<std::string> urls, int agreement) {
  {
    // The new list goes in before the caches are emptied. The other way round, a lookup begun in
    // between would still ask the old providers and refill them.
    std::unique_lock lock(provMu);
    RPCURLs = std::move(urls);
    Agreement = agreement;
  }
  cache.reset();
  addrs.reset();
  leases.reset();
  lookups.reset();
  zoneReads.reset();
  leaseReads.reset();
  // Reset in place, never replaced: other methods read the guard pointer without a lock.
  guard->reset();
  {
    std::lock_guard lock(catalog.mu);
    // last stays where it is; ok alone decides whether it counts as a catalogue.
    catalog.ok = false;
  }
  std::lock_guard lock(zoneMu);
  zones.clear();
  records.clear();
  addrRecords.clear();
}

std::string ChainPins::Describe() const {
  auto [urls, n] = Providers();
  return format("%d of %d chain providers must agree", n, urls.size());
}

// Answers from memory alone, without a chain call. The empty string means that no zone is
// remembered for the name, be it not looked up yet or dropped when the memory was full.
std::string ChainPins::ZoneOf(std::string_view name) const {
  const std::string key = hostOnly(name);
  std::lock_guard lock(zoneMu);
  auto it = zones.find(key);
  return it == zones.end() ? std::string() : it->second;
}

// nullopt means nothing is remembered. An empty value is different: the registry named a zone for
// the name but gave an empty key record.
std::optional<Bytes> ChainPins::RecordOf(std::string_view name) const {
  const std::string key = hostOnly(name);
  std::lock_guard lock(zoneMu);
  auto it = records.find(key);
  if (it == records.end()) return std::nullopt;
  return it->second;
}

// Looked up by the name that was asked; the owner inside the result can be another name, the one
// that rememberAddrRecord was given with the record.
std::optional<AddrRecord> ChainPins::AddrRecordOf(std::string_view name) const {
  const std::string key = hostOnly(name);
  std::lock_guard lock(zoneMu);
  auto it = addrRecords.find(key);
  if (it == addrRecords.end()) return std::nullopt;
  return it->second;
}

void ChainPins::rememberRecord(const std::string& name, const std::string& zone,
                               const Bytes& record) {
  if (zone.empty()) return;
  std::lock_guard lock(zoneMu);
  // Both maps are filled together under the same keys, so the size of one stands for both and they
  // must be cleared together.
  if (zones.size() >= memoryCapacity) {
    zones.clear();
    records.clear();
  }
  zones[name] = zone;
  records[name] = record;
}

// asked is used as the key unchanged, so it must already be in the hostOnly form that AddrRecordOf
// searches for.
void ChainPins::rememberAddrRecord(const std::string& asked, const std::string& owner,
                                   const Bytes& raw) {
  AddrRecord rec{hostOnly(owner), raw};
  std::lock_guard lock(zoneMu);
  if (addrRecords.size() >= memoryCapacity) addrRecords.clear();
  addrRecords[asked] = std::move(rec);
}

// Makes the client if there is none yet, so Dial must be set before this call too.
void ChainPins::ForgetConnections() { httpClient()->closeIdle(); }

bool ChainPins::configured() const {
  std::shared_lock lock(provMu);
  return !RPCURLs.empty() && !Registry.empty();
}

// Goes straight to the providers on each call, whereas agreed passes through the shared lookups.
asio::awaitable<Result<Bytes>> ChainPins::agreedRaw(const Context& ctx, std::string contract,
                                                    Bytes callData, std::string label) {
  auto [urls, n] = Providers();
  co_return co_await agreedCall(ctx, httpClient(), gates, std::move(urls), n, std::move(contract),
                                std::move(callData), std::move(label));
}

// Builds the read without starting it. The provider list and n are fixed now, and the closure
// holds copies instead of the reader, so it can finish after the reader is destroyed.
SharedLookups<ChainPins::AgreedRecord>::Call ChainPins::recordCall(std::string owner,
                                                                   std::string type,
                                                                   std::string label) {
  auto [providerUrls, n] = Providers();
  return
      [shared = httpClient(), gates = gates, urls = std::move(providerUrls), n, registry = Registry,
       owner = std::move(owner), type = std::move(type),
       label = std::move(label)](const Context& callCtx) -> asio::awaitable<Result<AgreedRecord>> {
        // The coroutine reads its captures from the closure object, so whoever runs the closure
        // must keep it alive until the coroutine ends.
        auto answer = co_await agreedCall(callCtx, shared, gates, urls, n, registry,
                                          encodeResolveCall(owner, type), label);
        if (!answer) co_return fail(answer.error());
        auto decoded = decodeResolveAnswer(*answer);
        if (!decoded) co_return fail(decoded.error());
        // A record that was not found is a success with both fields empty; only an unreadable or
        // unagreed answer is an error.
        co_return AgreedRecord{std::move(decoded->record), std::move(decoded->zone)};
      };
}

ChainPins::RecordTicket ChainPins::beginAgreed(const asio::any_io_executor& ex, std::string owner,
                                               std::string type, std::string label) {
  // Made before owner and type are moved away. The form, such as "example.org A", must match the
  // keys in askAddressAhead and dropAddressAhead, or an answer asked ahead would not be found.
  const std::string key = owner + " " + type;
  return lookups.begin(ex, key, recordCall(std::move(owner), std::move(type), std::move(label)),
                       sharedLookupLimit);
}

asio::awaitable<Result<ChainPins::AgreedRecord>> ChainPins::waitAgreed(const Context& ctx,
                                                                       RecordTicket& t) {
  auto got = co_await t.wait(ctx);
  // A caller who gave up learns it the way a read that ran out of time says it.
  if (!got && !got.error().is(kinds::Chain)) {
    co_return fail(errorf("%w: %v", Error(kinds::Chain), got.error()));
  }
  co_return got;
}

asio::awaitable<Result<ChainPins::AgreedRecord>> ChainPins::agreed(const Context& ctx,
                                                                   std::string owner,
                                                                   std::string type,
                                                                   std::string label) {
  const auto ex = co_await asio::this_coro::executor;
  RecordTicket t = beginAgreed(ex, std::move(owner), std::move(type), std::move(label));
  co_return co_await waitAgreed(ctx, t);
}

SharedLookups<bool>::Ticket ChainPins::beginZoneList(const asio::any_io_executor& ex) {
  auto [providerUrls, agree] = Providers();
  auto call = [shared = httpClient(), gates = gates, urls = std::move(providerUrls), n = agree,
               registry = Registry,
               g = guard](const Context& callCtx) -> asio::awaitable<Result<bool>> {
    auto answer = co_await agreedCall(callCtx, shared, gates, urls, n, registry, zoneListCall(),
                                      "the zone list");
    if (!answer) co_return fail(answer.error());
    // The answer is a pair of arrays, with the head word of the names at byte 0 and that of the
    // contracts at byte 32.
    auto names = abiStringArray(*answer, 0);
    auto contracts = abiAddressArray(*answer, 32);
    if (!names) co_return fail(names.error());
    if (!contracts) co_return fail(contracts.error());
    // Names and contracts belong together by index, so lists of different length cannot be paired.
    // The guard is then left as it was.
    if (names->size() != contracts->size()) co_return false;
    g->setZoneList(*names, *contracts);
    co_return true;
  };
  // One fixed key lets all callers share a single read. It cannot clash with the "keys ..."
  // entries that readZoneKeys puts in the same table.
  return zoneReads.begin(ex, "zones", std::move(call), sharedLookupLimit);
}

// Returns nothing: what it learns goes into the guard, which lets pinsFor answer missing names
// without the providers. A failed read leaves the guard without the new keys and does not fail the
// lookup.
asio::awaitable<void> ChainPins::readZoneKeys(const Context& ctx, const std::string& owner) {
  auto [urls, n] = Providers();
  auto shared = httpClient();
  // The zone list has to come first, because zoneOf needs it to find the owner's zone.
  if (!guard->zoneListFresh()) {
    const auto ex = co_await asio::this_coro::executor;
    auto list = beginZoneList(ex);
    (void)co_await list.wait(ctx);
  }
  auto zone = guard->zoneOf(owner);
  if (!zone || guard->keysFresh(zone->name)) co_return;
  auto call = [shared, gates = gates, urls, n, zone = *zone,
               g = guard](const Context& callCtx) -> asio::awaitable<Result<bool>> {
    auto answer = co_await agreedCall(callCtx, shared, gates, urls, n, zone.contract,
                                      recordListCall(), "the records of " + zone.name);
    if (!answer) co_return fail(answer.error());
    auto keys = abiStringArray(*answer, 0);
    if (!keys) co_return fail(keys.error());
    g->setKeys(zone.name, *keys);
    co_return true;
  };
  SharedLookups<bool>::Call read = std::move(call);
  // One key per zone, so that many missing names in the same zone share one read of its list.
  const std::string key = "keys " + zone->name;
  (void)co_await zoneReads.run(ctx, key, std::move(read), sharedLookupLimit);
}

asio::awaitable<Result<PinSet>> ChainPins::PinsFor(const Context& ctx, std::string_view asked) {
  co_return co_await pinsFor(ctx, asked, true);
}

// Starts both reads and waits for neither.
void ChainPins::askAddressAhead(const asio::any_io_executor& ex, const std::string& name) {
  // Not while a flood of names is on: those are never dialled.
  if (guard->flooding()) return;
  for (const std::string type : {"A", "CNAME"}) {
    lookups.ahead(ex, name + " " + type, recordCall(name, type, name), sharedLookupLimit);
  }
}

void ChainPins::dropAddressAhead(const std::string& name) {
  for (const std::string type : {"A", "CNAME"}) lookups.dropAhead(name + " " + type);
}

asio::awaitable<Result<PinSet>> ChainPins::pinsFor(const Context& ctx, std::string_view asked,
                                                   bool addressAhead) {
  const std::string name = hostOnly(asked);
  if (name.empty()) co_return fail(errorf("%w: empty name", Error(kinds::NoKey)));
  if (!configured()) co_return fail(chainNotConfigured());
  // Comes after the configuration check, so a reader without providers or registry fails even for
  // a cached name. Empty sets are cached too and count as hits.
  if (auto hit = cache.get(name, clockOf(Now))) co_return std::move(*hit);

  const std::string owner = "_443._tcp." + name;
  // A name the guard knows to be missing costs no provider call, but it is still counted as an
  // empty answer.
  if (guard->knownMissing(name)) {
    guard->countEmpty();
    cache.store(name, PinSet{}, clockOf(Now));
    co_return PinSet{};
  }
  // The key record, the zone's lease and, for the dial that follows at once, the address record
  // and the first CNAME step, all at the same time: a first visit waits for one round. The
  // address is handed out only by AddrFor, which the bridge asks after these pins.
  const auto ex = co_await asio::this_coro::executor;
  RecordTicket key = beginAgreed(ex, owner, "TLSA", name);
  if (addressAhead) askAddressAhead(ex, name);
  auto pins = co_await agreedPins(ctx, name, key);
  // A name that will not be dialled leaves nothing behind for a later address lookup.
  if (addressAhead && (!pins || pins->Empty())) dropAddressAhead(name);
  co_return pins;
}

asio::awaitable<Result<PinSet>> ChainPins::agreedPins(const Context& ctx, const std::string& name,
                                                      RecordTicket& key) {
  // The key record is already under way, so waiting for the lease first costs no extra round.
  auto lease = co_await leaseFor(ctx, name);
  auto rec = co_await waitAgreed(ctx, key);
  // When both reads failed, the record's error is the one reported.
  if (!rec) co_return fail(rec.error());
  if (!lease) co_return fail(lease.error());
  // One reading of the clock, taken after the waits, serves both the lease check and the cache
  // entry.
  const Instant now = clockOf(Now);
  std::optional<Instant> leaseEnd;
  if (*lease) {
    const auto& [zone, l] = **lease;
    // A lapsed lease refuses the name even though its record was agreed, and nothing is cached or
    // remembered.
    if (!l.liveAt(unixSeconds(now))) co_return fail(lapsedError(zone, l, unixSeconds(now)));
    if (auto end = l.end()) leaseEnd = leaseEndInstant(*end);
  }
  // Only empty records are counted, and the zone's key list is read only when countEmpty returns
  // true. This lookup waits for that read.
  if (rec->record.empty() && guard->countEmpty()) co_await readZoneKeys(ctx, "_443._tcp." + name);
  rememberRecord(name, rec->zone, rec->record);
  PinSet set = pinsFromRecord(rec->record);
  // Never believed past the zone's registration.
  cache.store(name, set, now, leaseEnd);
  co_return set;
}

}  // namespace fenra::sources
