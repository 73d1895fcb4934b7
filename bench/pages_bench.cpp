// The check page with a full journal (256 entries, verified and refused, with record details)
// beside the bridge's error page, in one run: CPU per render, and renders per second on one core
// (the page is rendered whole before it is sent, so that is the ceiling of requests per second).
#include <benchmark/benchmark.h>

#include "altls/bridge/diagnosis.hpp"
#include "altls/pages/status_page.hpp"

namespace {

using namespace fenra;

std::shared_ptr<pages::checkJournal> fullJournal() {
  auto j = std::make_shared<pages::checkJournal>();
  sources::PinSet pins;
  pins.Digests = {std::string(64, 'a'), std::string(64, 'b')};
  for (std::size_t i = 0; i < pages::checkJournal::maxNames; ++i) {
    const std::string name = "site" + std::to_string(i) + ".zarn";
    if (i % 4 == 3) {
      j->refused(name, errorf("%w: %s presented key %s", Error(kinds::KeyMismatch), name,
                              std::string(64, 'c')));
    } else {
      j->verified(name, pins);
    }
  }
  return j;
}

void CheckPageFullJournal(benchmark::State& state) {
  pages::statusPage page;
  page.journal = fullJournal();
  page.zones = {"zarn", "fenra", "zrn"};
  page.chain = std::make_shared<sources::ChainPins>();
  page.chain->RPCURLs = {"https://a.sepolia.example/", "https://b.example/", "https://c.example/"};
  page.chain->Registry = "0x" + std::string(40, 'd');
  pages::PageRequest req;
  req.acceptLanguage = "de-DE,de;q=0.9,en;q=0.8";
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = page.serve(req);
    bytes += r.body.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(CheckPageFullJournal)->Unit(benchmark::kMicrosecond);

void ErrorPage(benchmark::State& state) {
  const Error err =
      errorf("%w: liar.zarn presented key %s", Error(kinds::KeyMismatch), std::string(64, 'c'));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto html = bridge::errorPageHTML(bridge::Diagnose("liar.zarn", err, false));
    bytes += html.size();
    benchmark::DoNotOptimize(html);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(ErrorPage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
