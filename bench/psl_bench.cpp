// The cost of one public-suffix collision test, beside the host normalisation every name
// already goes through (the reference).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "altls/authority/psl.hpp"
#include "common/text.hpp"

namespace {

const std::vector<std::string> kNames = {
    "shop.zarn",              // the namespace: no label collides
    "docs.fenra",             //
    "www.example.com",        // collides at the last label
    "a.b.c.d.example.co.uk",  //
    "cdn.alpha.ck",           // wildcard rule
    " Shop.Example.ORG. ",    // untrimmed, upper case
    "пример.рф",              // non-ASCII rule
    "deep.sub.domain.zarn",   //
};

void BM_HostOnlyReference(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fenra::hostOnly(kNames[i++ % kNames.size()]));
  }
}
BENCHMARK(BM_HostOnlyReference);

void BM_PublicSuffixCollision(benchmark::State& state) {
  fenra::authority::PublicSuffixCollision("warm.up");  // the one-time parse stays out
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fenra::authority::PublicSuffixCollision(kNames[i++ % kNames.size()]));
  }
}
BENCHMARK(BM_PublicSuffixCollision);

void BM_ParseCompiledList(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        fenra::authority::parsePublicSuffixList(fenra::authority::publicSuffixListText()));
  }
}
BENCHMARK(BM_ParseCompiledList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
