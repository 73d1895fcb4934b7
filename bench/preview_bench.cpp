// One preview picture of a real nginx site's front page, taken by headless Chromium through a
// running bridge on a local chain (three anvil nodes), beside the same browser fetching the same
// site directly (no proxy, the name mapped to the site's address): the time of one shot, and the
// browser's memory at its peak, summed over its whole process tree (RSS, which counts shared
// pages once per process, and PSS, which shares them out).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "altls/authority/local_ca.hpp"
#include "altls/pages/preview.hpp"
#include "altls/service/service.hpp"
#include "common/text.hpp"
#include "fixtures/devnet.hpp"
#include "fixtures/origin_site.hpp"
#include "support/io_runner.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace fenra;
using namespace std::chrono_literals;

const std::string chromium = "/usr/bin/chromium";

// The chain, the site and the bridge, made once for the whole run.
struct Setup {
  test::TempDir tmp;
  test::Devnet net{3};
  test::OriginSite site{"shop.zarn"};
  std::shared_ptr<authority::LocalCA> device, browser;
  service::Service svc;
  std::string proxy, spki;

  Setup() {
    // Every preview folder, and so every preview browser's environment, is under this one.
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    site.put("index.html",
             "<!DOCTYPE html><html><head><title>Shop</title></head><body><main><h1>The shop</h1>"
             "<p>Hello from a verified site.</p></main></body></html>\n");
    net.publishSite("shop.zarn", site.pin(), site.ip());
    const std::vector<std::string> zones = {"zarn", "fenra", "zrn"};
    device = *authority::OpenLocalCA(tmp.path() + "/device", zones);
    browser = *authority::OpenLocalCA(tmp.path() + "/browser", zones);
    svc.Direct = true;
    svc.Zones = zones;
    svc.AllowLocalAddresses = true;  // the site is on a loopback address
    svc.Chain = std::make_shared<sources::ChainPins>();
    svc.Chain->RPCURLs = net.rpcUrls();
    svc.Chain->Registry = net.registry();
    svc.Chain->Agreement = 2;
    svc.CA = device;
    svc.ProxyCA = browser;
    if (auto st = svc.Start(); !st) throw std::runtime_error(st.error().message());
    proxy = "127.0.0.1:" + std::to_string(svc.ProxyPort());
    for (const auto& d : browser->SPKIHashes()) spki += (spki.empty() ? "" : ",") + d;
  }
};

Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

std::string readAll(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The value in kB of a "Name:   123 kB" line.
long long kiB(const std::string& text, std::string_view field) {
  const auto at = text.find(field);
  if (at == std::string::npos) return 0;
  return std::atoll(text.c_str() + at + field.size());
}

struct Memory {
  long long rss = 0, pss = 0;
  int processes = 0;
};

// Every process whose environment carries the marker: the browser and all it started.
Memory treeMemory(const std::string& marker) {
  Memory m;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    if (readAll(e.path() / "environ").find(marker) == std::string::npos) continue;
    ++m.processes;
    m.rss += kiB(readAll(e.path() / "status"), "VmRSS:");
    m.pss += kiB(readAll(e.path() / "smaps_rollup"), "Pss:");
  }
  return m;
}

// range(0): 1 through the bridge, 0 directly to the site.
void PreviewShot(benchmark::State& state) {
  if (!std::filesystem::exists(chromium)) {
    state.SkipWithError("Chromium is not installed");
    return;
  }
  auto& s = setup();
  const bool bridged = state.range(0) != 0;
  test::IoRunner io;
  Memory peak;
  std::atomic<bool> running{false};
  for (auto _ : state) {
    pages::Previewer p;
    p.Browser = chromium;
    p.Proxy = s.proxy;
    p.SPKI = s.spki;
    p.Run = [&](const Context& ctx, const std::string& name, std::vector<std::string> args,
                const RunOptions& with) {
      if (!bridged) {
        for (auto& a : args) {
          if (a.starts_with("--proxy-server=")) {
            a = "--host-resolver-rules=MAP shop.zarn " + s.site.ip();
          } else if (a.starts_with("--ignore-certificate-errors-spki-list=")) {
            a = "--ignore-certificate-errors";
          }
        }
      }
      running = true;
      std::thread sampler([&] {
        const std::string marker = "TMPDIR=" + s.tmp.path() + "/fenra-preview-";
        while (running) {
          const Memory now = treeMemory(marker);
          if (now.rss > peak.rss) peak.rss = now.rss;
          if (now.pss > peak.pss) peak.pss = now.pss;
          if (now.processes > peak.processes) peak.processes = now.processes;
          std::this_thread::sleep_for(20ms);
        }
      });
      auto out = runProgram(ctx, name, args, with);
      running = false;
      sampler.join();
      return out;
    };
    auto png = io.run(p.take(Context(), "shop.zarn"));
    if (!png || !png->starts_with("\x89PNG")) {
      state.SkipWithError(png ? "no picture" : png.error().message().c_str());
      return;
    }
  }
  state.counters["peak_rss_mib"] = static_cast<double>(peak.rss) / 1024;
  state.counters["peak_pss_mib"] = static_cast<double>(peak.pss) / 1024;
  state.counters["processes"] = peak.processes;
}
BENCHMARK(PreviewShot)
    ->ArgName("bridged")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
