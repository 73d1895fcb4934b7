// The site catalogue read from three local anvil nodes (agreement 2): the whole read of N zones
// beside its floor, the time of one agreed registry call multiplied by the calls the read needs
// (the zone list, then a lease and a records call per zone); and the most zone tasks that worked
// at once, which the gate bounds at two.
#include <benchmark/benchmark.h>

#include <chrono>

#include "altls/sources/abi_lists.hpp"
#include "altls/sources/catalog.hpp"
#include "altls/sources/chain_pins.hpp"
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

void CatalogRead(benchmark::State& state) {
  auto& net = chainWith(static_cast<std::size_t>(state.range(0)));
  test::IoRunner io;
  std::size_t sites = 0, peak = 0;
  for (auto _ : state) {
    auto r = readerFor(net);
    auto c = io.run(r->Catalog(Context()));
    if (!c || c->Unread != 0) {
      state.SkipWithError("the catalogue read failed");
      return;
    }
    sites = c->Sites.size();
    peak = r->catalog.peakZoneTasks.load();
  }
  state.counters["sites"] = static_cast<double>(sites);
  state.counters["peak_zone_tasks"] = static_cast<double>(peak);
  state.counters["agreed_calls"] = static_cast<double>(1 + 2 * state.range(0));
}

// One agreed registry call (the zone list is the registry's largest answer; a lease is smaller),
// reported multiplied by the calls of a whole read.
void AgreedCallFloor(benchmark::State& state) {
  auto& net = chainWith(static_cast<std::size_t>(state.range(0)));
  test::IoRunner io;
  auto r = readerFor(net);
  const std::string zone = "z00010";  // one of the registered names
  double seconds = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto a = io.run(r->agreedRaw(Context(), r->Registry, leaseCall(zone), zone));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++calls;
    if (!a) {
      state.SkipWithError("the agreed call failed");
      return;
    }
  }
  state.counters["one_call_ms"] = 1000 * seconds / static_cast<double>(calls);
  state.counters["floor_ms"] =
      1000 * seconds / static_cast<double>(calls) * static_cast<double>(1 + 2 * state.range(0));
}

BENCHMARK(AgreedCallFloor)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(CatalogRead)->Arg(2000)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
