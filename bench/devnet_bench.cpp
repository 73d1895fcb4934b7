// Start-up cost of the test chain, beside the cost of one bare anvil node as a reference: what
// every integration test that builds a Devnet pays.
#include <benchmark/benchmark.h>

#include "fixtures/devnet.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

namespace {

using namespace fenra::test;

// Reference: one anvil node until it accepts connections, without any contract.
void BM_BareAnvilStart(benchmark::State& state) {
  for (auto _ : state) {
    int port = freeLoopbackPort();
    ChildProcess anvil({anvilProgram(), "--host", "127.0.0.1", "--port", std::to_string(port)});
    if (!anvil.waitForPort(port)) state.SkipWithError("anvil did not start");
  }
}
BENCHMARK(BM_BareAnvilStart)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DevnetStart(benchmark::State& state) {
  Devnet warm(1);  // compiles the contracts once, outside the measurement
  for (auto _ : state) {
    Devnet net(static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(net.registry());
  }
}
BENCHMARK(BM_DevnetStart)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SetRecordOnThreeNodes(benchmark::State& state) {
  Devnet net(3);
  int i = 0;
  for (auto _ : state) {
    net.setRecord("shop.zarn", "A", "300,127.0.0." + std::to_string(++i % 250));
  }
}
BENCHMARK(BM_SetRecordOnThreeNodes)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
