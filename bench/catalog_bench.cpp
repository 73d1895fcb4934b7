// The site catalogue read from three local anvil nodes (agreement 2): the whole read of N zones
// and the provider calls it made, beside its floor, the time of one agreed call of each kind
// multiplied by the calls the read needs (the zone list, then a lease and a records call per
// zone); and the most zone tasks that worked at once, which the gate bounds at two.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "altls/sources/abi_lists.hpp"
#include "altls/sources/catalog.hpp"
#include "altls/sources/chain_pins.hpp"
#include "common/async.hpp"
#include "common/text.hpp"
#include "fixtures/devnet.hpp"
#include "support/io_runner.hpp"

namespace {

using namespace fenra;
using namespace fenra::sources;

test::Devnet& chainWith(std::size_t zones) {
  static test::Devnet* net = nullptr;
  static std::size_t registered = 0;
  if (!net) {
    net = new test::Devnet(3);
    const std::string shared = net->addZone("shared");
    net->setRecord("shared", "A", "300,127.0.0.5");
    net->setRecord("www.shared", "A", "300,127.0.0.5");
    net->setRecord("_443._tcp.shared", "TLSA", "300,3 1 1 " + std::string(64, 'a'));
    registered = 4;  // shared and the three built-in zones
  }
  std::vector<std::string> more;
  for (; registered < zones; ++registered)
    more.push_back("z" + std::to_string(100000 + registered).substr(1));
  net->registerZones(more, net->zoneContract("shared"));
  return *net;
}

std::shared_ptr<ChainPins> readerFor(test::Devnet& net) {
  auto r = std::make_shared<ChainPins>();
  r->RPCURLs = net.rpcUrls();
  r->Registry = net.registry();
  r->Agreement = 2;
  return r;
}

std::uint64_t providerCalls(const ChainPins& r) {
  std::uint64_t n = 0;
  for (const auto& url : r.RPCURLs) n += r.gates->calls(url);
  return n;
}

// The whole read, from a new reader each time (no cache), with the provider calls it made.
void CatalogRead(benchmark::State& state) {
  const auto zones = static_cast<std::size_t>(state.range(0));
  auto& net = chainWith(zones);
  test::IoRunner io;
  std::size_t sites = 0, peak = 0;
  std::uint64_t calls = 0;
  for (auto _ : state) {
    auto r = readerFor(net);
    auto c = io.run(r->Catalog(Context()));
    if (!c || c->Unread != 0) {
      state.SkipWithError("the catalogue read failed");
      return;
    }
    sites = c->Sites.size();
    peak = std::max(peak, r->catalog.peakZoneTasks.load());
    calls = providerCalls(*r);
  }
  state.counters["sites"] = static_cast<double>(sites);
  state.counters["peak_zone_tasks"] = static_cast<double>(peak);
  state.counters["agreed_calls"] = static_cast<double>(1 + 2 * zones);
  state.counters["provider_calls"] = static_cast<double>(calls);
}

// Seconds per agreed call, over ten made back to back inside one task, as a read makes them.
asio::awaitable<Result<double>> perCall(std::shared_ptr<ChainPins> r, std::string to,
                                        std::string call, std::string label) {
  const Context bg;  // calls take it by reference
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    auto a = co_await r->agreedRaw(bg, to, call, label);
    if (!a) co_return fail(a.error());
  }
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 10;
}

// The floor: one agreed call of each kind a read makes, timed alone, multiplied out to the
// calls of a whole read of N zones made one after another (the zone list once, a lease and a
// records call per zone). The gate lets two zones work at once, so a read may come in under it.
void AgreedCallFloor(benchmark::State& state) {
  const auto zones = static_cast<std::size_t>(state.range(0));
  auto& net = chainWith(zones);
  test::IoRunner io;
  auto r = readerFor(net);
  const std::string zone = "z00010";  // one of the registered names
  const std::string zoneList("\xc5\x34\x1e\x15", 4);
  const std::string records("\xd1\xa0\x70\x53", 4);
  const std::string lease = leaseCall(zone);
  const std::string contract = net.zoneContract("shared");
  double listS = 0, leaseS = 0, recordsS = 0;
  std::int64_t rounds = 0;
  auto timed = [&](const std::string& to, const std::string& call, const std::string& label,
                   double& sum) {
    auto t = io.run(perCall(r, to, call, label));
    if (t) sum += *t;
    return static_cast<bool>(t);
  };
  // The reader's connections to the providers are made before the timing, as in a read.
  double warm = 0;
  if (!timed(r->Registry, zoneList, "the list of zones", warm) ||
      !timed(contract, records, zone, warm)) {
    state.SkipWithError("an agreed call failed");
    return;
  }
  for (auto _ : state) {
    if (!timed(r->Registry, zoneList, "the list of zones", listS) ||
        !timed(r->Registry, lease, zone, leaseS) || !timed(contract, records, zone, recordsS)) {
      state.SkipWithError("an agreed call failed");
      return;
    }
    ++rounds;
  }
  const double n = static_cast<double>(rounds);
  state.counters["zone_list_ms"] = 1000 * listS / n;
  state.counters["lease_ms"] = 1000 * leaseS / n;
  state.counters["records_ms"] = 1000 * recordsS / n;
  state.counters["floor_ms"] =
      1000 * (listS + static_cast<double>(zones) * (leaseS + recordsS)) / n;
}

BENCHMARK(AgreedCallFloor)->Arg(2000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CatalogRead)->Arg(2000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
