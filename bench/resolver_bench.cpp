// The resolver source's costs against a real DNS server (NSD on a loopback port): cold key
// lookups (a new connection and question each) beside `dig +tcp` asking the same question of the
// same server, and cached lookups from one and two threads beside a bare coroutine.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>

#include "altls/sources/resolver_pins.hpp"
#include "fixtures/dns_server.hpp"
#include "support/process.hpp"

namespace {

using namespace fenra;
using namespace fenra::sources;
namespace asio = boost::asio;

// Lookups per iteration: dig's start-up is spread over as many questions as ours.
constexpr int batch = 100;
const std::string site = "shop.zarn";

test::DnsServer& server() {
  static test::DnsServer* s = new test::DnsServer(
      "zarn", {"shop IN A 127.0.0.9", "_443._tcp.shop IN TLSA 3 1 1 " + std::string(64, 'a'),
               "_443._tcp.shop IN TLSA 3 1 1 " + std::string(64, 'b')});
  return *s;
}

// A fresh source for every lookup: connection, question, answer and parse each time.
void BM_ColdLookup(benchmark::State& state) {
  const std::string addr = server().address();
  asio::io_context ioc(1);
  bool ok = true;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      ResolverPins resolver;
      resolver.Addr = addr;
      asio::co_spawn(
          ioc, resolver.PinsFor(Context(), site),
          [&ok](std::exception_ptr, Result<PinSet> r) { ok &= r && r->Digests.size() == 2; });
      ioc.run();
      ioc.restart();
    }
  }
  if (!ok) state.SkipWithError("a lookup failed");
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ColdLookup)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: one dig process asking the same question the same number of times, each over
// a TCP connection of its own.
void BM_DigTcpSameQuestion(benchmark::State& state) {
  const auto& s = server();
  std::vector<std::string> argv = {
      "dig", "+tcp", "+tries=1", "+short", "@127.0.0.1", "-p", std::to_string(s.port())};
  for (int i = 0; i < batch; ++i) {
    argv.push_back("_443._tcp." + site);
    argv.push_back("TLSA");
  }
  bool ok = true;
  for (auto _ : state) {
    auto r = test::runProgram(argv);
    ok &= r.exitCode == 0 && r.output.find(std::string(56, 'A')) != std::string::npos;
  }
  if (!ok) state.SkipWithError("dig failed");
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_DigTcpSameQuestion)->Unit(benchmark::kMillisecond)->UseRealTime();

// A source with the name cached, shared by the benchmark's threads.
ResolverPins& warmSource() {
  static ResolverPins* r = [] {
    auto* p = new ResolverPins();
    p->Addr = server().address();
    asio::io_context ioc(1);
    asio::co_spawn(ioc, p->PinsFor(Context(), site), [](std::exception_ptr, Result<PinSet>) {});
    ioc.run();
    return p;
  }();
  return *r;
}

void BM_CachedLookup(benchmark::State& state) {
  auto& source = warmSource();
  asio::io_context ioc(1);
  bool ok = true;
  for (auto _ : state) {
    asio::co_spawn(ioc, source.PinsFor(Context(), site),
                   [&ok](std::exception_ptr, Result<PinSet> r) { ok &= r && !r->Empty(); });
    ioc.run();
    ioc.restart();
  }
  if (!ok) state.SkipWithError("a lookup failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedLookup)->Threads(1)->Threads(2)->UseRealTime();

// The floor of the cached lookup: a coroutine that returns the same set.
void BM_ReferenceCoroutine(benchmark::State& state) {
  static const PinSet set = NewPinSet({"3 1 1 " + std::string(64, 'a')});
  asio::io_context ioc(1);
  for (auto _ : state) {
    asio::co_spawn(
        ioc, []() -> asio::awaitable<Result<PinSet>> { co_return set; },
        [](std::exception_ptr, Result<PinSet> r) { benchmark::DoNotOptimize(r); });
    ioc.run();
    ioc.restart();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceCoroutine)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
