// The chain reader's costs: cached lookups from many threads beside a bare coroutine that
// returns the same value, and cold lookups against three local providers (one of them 200 ms
// late) beside a single provider's own round trip.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <limits>

#include "altls/sources/chain_pins.hpp"
#include "common/crypto.hpp"
#include "fixtures/devnet.hpp"
#include "fixtures/fake_provider.hpp"
#include "support/io_runner.hpp"

namespace {

using namespace fenra;
using namespace fenra::sources;
using namespace std::chrono_literals;
namespace asio = boost::asio;

const std::string pinText = "3 1 1 " + std::string(64, 'a');
constexpr int names = 64;

std::string nameOf(int i) { return "site" + std::to_string(i) + ".zarn"; }

// One reader with every name cached; its providers are never asked.
ChainPins& warmReader() {
  static ChainPins* reader = [] {
    auto* r = new ChainPins();
    r->RPCURLs = {"http://127.0.0.1:1/"};
    r->Registry = "0x00000000000000000000000000000000000000aa";
    for (int i = 0; i < names; ++i) {
      PinSet set = NewPinSet({pinText});
      set.ttl = 300s;
      r->cache.store(nameOf(i), set, clockOf(nullptr) + 3600s);
      r->addrs.store(nameOf(i), "127.0.0.1:443", 300s, clockOf(nullptr) + 3600s);
    }
    return r;
  }();
  return *reader;
}

// Each benchmark thread drives its own io_context, so the threads share only the reader.
template <typename MakeCoro>
void runOnThisThread(benchmark::State& state, MakeCoro make) {
  asio::io_context ioc(1);
  int i = state.thread_index();
  bool ok = true;
  for (auto _ : state) {
    asio::co_spawn(ioc, make(nameOf(i++ % names)), [&ok](std::exception_ptr, bool r) { ok &= r; });
    ioc.run();
    ioc.restart();
  }
  if (!ok) state.SkipWithError("a lookup failed");
  state.SetItemsProcessed(state.iterations());
}

void BM_ReferenceCoroutine(benchmark::State& state) {
  static const PinSet set = NewPinSet({pinText});
  runOnThisThread(state, [](std::string) -> asio::awaitable<bool> {
    Result<PinSet> r = set;
    benchmark::DoNotOptimize(r);
    co_return r.has_value();
  });
}
BENCHMARK(BM_ReferenceCoroutine)->ThreadRange(1, 4)->UseRealTime();

void BM_CachedPinsFor(benchmark::State& state) {
  ChainPins& reader = warmReader();
  runOnThisThread(state, [&reader](std::string name) -> asio::awaitable<bool> {
    auto r = co_await reader.PinsFor(Context(), name);
    co_return r.has_value() && !r->Empty();
  });
}
BENCHMARK(BM_CachedPinsFor)->ThreadRange(1, 4)->UseRealTime();

void BM_CachedAddrFor(benchmark::State& state) {
  ChainPins& reader = warmReader();
  runOnThisThread(state, [&reader](std::string name) -> asio::awaitable<bool> {
    auto r = co_await reader.AddrFor(Context(), name);
    co_return r.has_value();
  });
}
BENCHMARK(BM_CachedAddrFor)->ThreadRange(1, 4)->UseRealTime();

// Cold lookups: the cache is emptied before every read. Arguments: number of providers, the
// agreement, and whether the last provider answers 200 ms late.
void BM_ColdPinsFor(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<test::FakeProvider>> providers;
  test::IoRunner io(2);
  auto reader = std::make_shared<ChainPins>();
  for (int i = 0; i < count; ++i) {
    providers.push_back(std::make_unique<test::FakeProvider>());
    providers.back()->setRecord("_443._tcp.cold.zarn", "TLSA", "300," + pinText);
    reader->RPCURLs.push_back(providers.back()->url());
  }
  if (state.range(2) != 0) providers.back()->setDelay(200ms);
  reader->Registry = "0x00000000000000000000000000000000000000aa";
  reader->Agreement = static_cast<int>(state.range(1));
  for (auto _ : state) {
    reader->cache.reset();
    auto r = io.run(reader->PinsFor(Context(), "cold.zarn"));
    if (!r || r->Empty()) state.SkipWithError("the cold lookup failed");
  }
}
BENCHMARK(BM_ColdPinsFor)
    ->Args({1, 1, 0})  // reference: one provider's own round trip
    ->Args({3, 2, 0})
    ->Args({3, 2, 1})  // one provider 200 ms late: the time follows the second-fastest
    ->Args({3, 3, 1})  // every provider needed: the late one decides
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A flood of never-seen names of one zone, as a hostile page could ask for them, on three local
// anvil nodes: provider calls per 1,000 names with the zone guard, beside the same reader with
// the guard off (one call per name and provider: the reference).
void BM_RandomNameFlood(benchmark::State& state) {
  static test::Devnet* net = new test::Devnet(3);
  const bool guarded = state.range(0) != 0;
  test::IoRunner io;
  std::uint64_t calls = 0, asked = 0;
  const Context bg;  // lookups take it by reference
  for (auto _ : state) {
    auto r = std::make_shared<ChainPins>();
    r->RPCURLs = net->rpcUrls();
    r->Registry = net->registry();
    r->Agreement = 2;
    if (!guarded) r->guard->floodAt = std::numeric_limits<int>::max();
    for (int round = 0; round < 20; ++round) {
      std::vector<std::string> batch;
      for (int i = 0; i < 50; ++i) batch.push_back(randomHex(6) + ".flood.zarn");
      std::vector<std::future<Result<PinSet>>> running;
      for (const auto& name : batch) {
        running.push_back(asio::co_spawn(io.context(), r->PinsFor(bg, name), asio::use_future));
      }
      for (auto& f : running) {
        if (!f.get()) state.SkipWithError("a lookup failed");
      }
      asked += batch.size();
    }
    calls += r->gates->calls(r->RPCURLs.front());
  }
  state.counters["calls_per_1000_names"] =
      benchmark::Counter(1000.0 * static_cast<double>(calls) / static_cast<double>(asked));
  state.SetItemsProcessed(static_cast<std::int64_t>(asked));
}
BENCHMARK(BM_RandomNameFlood)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
