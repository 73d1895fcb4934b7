// The chain registry reader: a name's key pins and address, read from the registry contract
// through several JSON-RPC providers at once and believed only when enough of them agree.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "altls/sources/chain_addrs.hpp"
#include "altls/sources/chain_cache.hpp"
#include "altls/sources/pin.hpp"
#include "altls/sources/provider_client.hpp"
#include "altls/sources/provider_gates.hpp"
#include "altls/sources/shared_lookups.hpp"
#include "altls/sources/zone_guard.hpp"
#include "altls/sources/zone_lease.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/crypto.hpp"
#include "common/dial.hpp"
#include "common/error.hpp"

namespace fenra::sources {

// How long one provider call (connecting, sending, reading the answer) may take.
inline constexpr auto providerCallLimit = std::chrono::seconds(10);
// The longest a lookup that callers share runs: two provider calls' time, for a provider that
// is slow to be let through its gate.
inline constexpr auto sharedLookupLimit = 2 * providerCallLimit;
// Display memory is dropped whole when it reaches this many names.
inline constexpr std::size_t memoryCapacity = 256;

// Resolves a host name outside the namespace to its IP addresses.
using LookupIPFn =
    std::function<boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>>(
        const Context&, std::string host)>;

// The site catalogue; its reading lives with the catalogue code.
struct Catalog;
struct catalogCache {
  std::mutex mu;
  std::shared_ptr<const Catalog> last;
  bool ok = false;  // whether last holds a catalogue
  // The most zone tasks that worked at once in the last read: the gate's bound, measured.
  std::atomic<std::size_t> peakZoneTasks{0};
  // The read under way, which callers that ask meanwhile wait for instead of reading again.
  SharedLookups<Catalog> reads;
};

// One per bridge service, shared by all its threads; fill the public fields before first use.
// Provider calls still running after a lookup returned keep what they use alive themselves, so
// the reader may be destroyed while they finish. Always owned by a shared_ptr: a catalogue read
// that callers share holds the reader until it ends.
class ChainPins : public PinSource,
                  public AddrSource,
                  public std::enable_shared_from_this<ChainPins> {
 public:
  ChainPins();
  ~ChainPins() override;
  ChainPins(const ChainPins&) = delete;
  ChainPins& operator=(const ChainPins&) = delete;

  std::vector<std::string> RPCURLs;  // guarded by provMu once in use
  std::string Registry;              // "0x" + 40 hex digits, sent unchanged
  DialFn Dial;                       // set: providers are reached through it (the tunnel)
  int Agreement = 0;                 // guarded by provMu once in use; <= 0 means 2
  NowFn Now;
  LookupIPFn LookupIP;
  // The wait after a failed catalogue call is this times the attempt number.
  std::chrono::milliseconds CatalogRetryStep{700};

  boost::asio::awaitable<Result<PinSet>> PinsFor(const Context& ctx,
                                                 std::string_view name) override;
  AddrSource* addresses() override { return this; }
  boost::asio::awaitable<Result<std::string>> AddrFor(const Context& ctx,
                                                      std::string_view name) override;
  // PinsFor; with addressAhead the name's address record and first CNAME step are asked in the
  // same round as its key, for an AddrFor that follows. A reader whose addresses come from
  // elsewhere asks without.
  boost::asio::awaitable<Result<PinSet>> pinsFor(const Context& ctx, std::string_view name,
                                                 bool addressAhead);

  // A copy of the provider list and the agreement number in effect.
  std::pair<std::vector<std::string>, int> Providers() const;
  // Replaces both and forgets everything learnt from the old providers.
  void SetProviders(std::vector<std::string> urls, int agreement);
  // "2 of 3 chain providers must agree"
  std::string Describe() const;
  // Closes the idle provider connections (they belong to the io_context they were made on).
  void ForgetConnections();

  std::string ZoneOf(std::string_view name) const;
  std::optional<Bytes> RecordOf(std::string_view name) const;
  std::optional<AddrRecord> AddrRecordOf(std::string_view name) const;

  // Runs one contract call on every provider at once and returns the first answer that N of
  // them gave byte for byte. The label names the subject in the disagreement message.
  boost::asio::awaitable<Result<Bytes>> agreedRaw(const Context& ctx, std::string contract,
                                                  Bytes callData, std::string label);
  struct AgreedRecord {
    Bytes record;      // empty when not found
    std::string zone;  // empty when not found or all zero
  };
  // The registry's resolve call for an owner name and record type, agreed.
  boost::asio::awaitable<Result<AgreedRecord>> agreed(const Context& ctx, std::string owner,
                                                      std::string type, std::string label);

  // The cached or freshly read site catalogue (the catalogue code holds its reading).
  boost::asio::awaitable<Result<sources::Catalog>> Catalog(const Context& ctx);

  // The shared HTTP client, made on first use.
  std::shared_ptr<ProviderClient> httpClient();

  pinCache cache;
  addrCache addrs;
  LeaseCache leases;  // per zone name
  catalogCache catalog;
  // Calls in flight and waiting per provider, shared with the calls that outlive a lookup.
  std::shared_ptr<ProviderGates> gates =
      std::make_shared<ProviderGates>(providerCallsAtOnce, providerCallsWaiting);
  // What spares the providers a flood of names that have no records.
  std::shared_ptr<ZoneGuard> guard = std::make_shared<ZoneGuard>();

 private:
  struct Chased {
    std::string ip;
    std::chrono::nanoseconds cacheTime{0};
  };
  boost::asio::awaitable<Result<Chased>> chaseAddr(const Context& ctx, const std::string& name);
  boost::asio::awaitable<Result<Chased>> lookupOutside(const Context& ctx, const std::string& asked,
                                                       const std::string& target,
                                                       std::chrono::nanoseconds cacheTime);
  void rememberRecord(const std::string& name, const std::string& zone, const Bytes& record);
  void rememberAddrRecord(const std::string& asked, const std::string& owner, const Bytes& raw);
  bool configured() const;
  // The cached catalogue while it is fresh, else a new read (the catalogue code holds both).
  boost::asio::awaitable<Result<sources::Catalog>> cachedOrRead(const Context& ctx);

  // Reads the key list of the owner's zone for the guard (and the zone list first when needed).
  boost::asio::awaitable<void> readZoneKeys(const Context& ctx, const std::string& owner);

  // The resolve call started now and awaited later, so that other reads run beside it.
  using RecordTicket = SharedLookups<AgreedRecord>::Ticket;
  SharedLookups<AgreedRecord>::Call recordCall(std::string owner, std::string type,
                                               std::string label);
  RecordTicket beginAgreed(const boost::asio::any_io_executor& ex, std::string owner,
                           std::string type, std::string label);
  boost::asio::awaitable<Result<AgreedRecord>> waitAgreed(const Context& ctx, RecordTicket& t);
  // The pins of the key record under way, checked against the zone's lease.
  boost::asio::awaitable<Result<PinSet>> agreedPins(const Context& ctx, const std::string& name,
                                                    RecordTicket& key);
  // The name's A and CNAME records, asked ahead of the AddrFor that follows its pins, and their
  // answers dropped when no dial follows.
  void askAddressAhead(const boost::asio::any_io_executor& ex, const std::string& name);
  void dropAddressAhead(const std::string& name);
  // The registry's zone list, read into the guard (true when it was readable).
  SharedLookups<bool>::Ticket beginZoneList(const boost::asio::any_io_executor& ex);

  // The lease of the zone holding a name, or none when no registered zone holds it.
  struct ZoneLease {
    std::string zone;
    Lease lease;
  };
  boost::asio::awaitable<Result<std::optional<ZoneLease>>> leaseFor(const Context& ctx,
                                                                    const std::string& name);
  SharedLookups<Bytes>::Ticket beginLease(const boost::asio::any_io_executor& ex,
                                          const std::string& zone);
  boost::asio::awaitable<Result<Lease>> waitLease(const Context& ctx, const std::string& zone,
                                                  SharedLookups<Bytes>::Ticket& t);

  SharedLookups<AgreedRecord> lookups;
  SharedLookups<bool> zoneReads;
  SharedLookups<Bytes> leaseReads;
  std::once_flag clientOnce;
  std::shared_ptr<ProviderClient> client;
  mutable std::shared_mutex provMu;
  mutable std::mutex zoneMu;
  std::unordered_map<std::string, std::string> zones;
  std::unordered_map<std::string, Bytes> records;
  std::unordered_map<std::string, AddrRecord> addrRecords;
};

// The error of a reader that has no providers or no registry.
Error chainNotConfigured();

// Runs one contract call on every provider at once and returns the first answer that n of them
// gave byte for byte. Holds what it uses itself, so it may outlive the reader.
boost::asio::awaitable<Result<Bytes>> agreedCall(const Context& ctx,
                                                 std::shared_ptr<ProviderClient> client,
                                                 std::shared_ptr<ProviderGates> gates,
                                                 std::vector<std::string> urls, int n,
                                                 std::string contract, Bytes callData,
                                                 std::string label);

}  // namespace fenra::sources
