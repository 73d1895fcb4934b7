// The real Chromium fetches a large file from a zarn site through a network that cuts every
// connection after its first kilobytes, with the bridge in its automatic piece mode: the site is
// switched to pieces when a transfer is cut, and the large file then arrives whole.
#include <gtest/gtest.h>

#include <random>

#include "altls/bridge/piece_settings.hpp"
#include "clientflow/direct.hpp"
#include "clientflow/start.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "fixtures/devnet.hpp"
#include "fixtures/origin_site.hpp"
#include "launcher/layout.hpp"
#include "launcher/platform.hpp"
#include "launcher/profile.hpp"
#include "support/cut_relay.hpp"
#include "support/logged_bridge.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fenra::launcher {
namespace {

using namespace std::chrono_literals;

std::string randomBytes(std::size_t n) {
  std::mt19937_64 rng(19);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const auto v = rng();
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return out;
}

// The page first loads a file the network cuts (which shows the bridge what this network does),
// then the large one, hashes it, and goes to /done with the digest and length, which the site's
// access log records.
constexpr const char* page = R"(<!doctype html><html><body><script>
(async () => {
  try { await (await fetch('/warm.bin', {cache: 'no-store'})).arrayBuffer(); } catch (e) {}
  let out = 'failed';
  try {
    const r = await fetch('/big.bin', {cache: 'no-store'});
    const b = await r.arrayBuffer();
    const d = new Uint8Array(await crypto.subtle.digest('SHA-256', b));
    out = Array.from(d, x => x.toString(16).padStart(2, '0')).join('') + '-' + b.byteLength;
  } catch (e) { out = 'failed-' + encodeURIComponent(String(e)); }
  location.href = '/done?got=' + out;
})();
</script></body></html>
)";

TEST(BrowserPieces, ALargeDownloadGetsThroughANetworkThatCutsConnections) {
  if (test::chromiumBinary().empty()) GTEST_SKIP() << "Chromium is not installed";
  test::Devnet net(3);
  test::OriginSite site("big.zarn");
  const std::string big = randomBytes(64 << 20);
  site.put("big.bin", big);
  site.put("warm.bin", big.substr(0, 1 << 20));
  site.put("index.html", page);
  // Every connection to the site passes 160 KiB, then is cut: a page and a piece get through,
  // a large file does not.
  const std::string ip = test::freeLoopbackAddress();
  test::CutRelay cutting(site.address(), test::RelayFault::Cut, 160 * 1024, ip, 443);
  net.publishSite("big.zarn", site.pin(), ip);

  test::TempDir tmp;
  config::Client cfg;
  cfg.StateDir = tmp.path() + "/data/Fenra Browser/core";
  cfg.ZarnChainRPCs = net.rpcUrls();
  cfg.ZarnZoneRegistry = net.registry();
  ASSERT_TRUE(clientflow::SetDirect(cfg.StateDir, true));
  ASSERT_TRUE(clientflow::SavePiecesMode(cfg.StateDir, "auto",
                                         bridge::Pieces{65536, 8, std::chrono::nanoseconds{0}}));
  test::LoggedBridge bridge(cfg);
  auto& started = bridge.started;
  ASSERT_TRUE(started) << started.error().message();

  Layout l = layout(tmp.path() + "/install", tmp.path() + "/data");
  l.extensionDir = std::string(FENRA_SOURCE_DIR) + "/extension";
  std::vector<std::string> argv{test::chromiumBinary()};
  for (auto& a : chromiumArgs(started->pac, started->keyDigests, {"https://big.zarn/"}, l)) {
    argv.push_back(a);
  }
  for (auto& a : platform::browserExtraArgs()) argv.push_back(a);
  argv.push_back("--headless");
  test::ProcessOptions o;
  o.env = {"HOME=" + tmp.path(), "DISPLAY=", "WAYLAND_DISPLAY="};
  o.outputFile = tmp.path() + "/chromium.out";
  test::ChildProcess browser(argv, o);

  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  while (got.empty() && std::chrono::steady_clock::now() < deadline && browser.running()) {
    const auto access = files::readFile(site.accessLog()).value_or("");
    if (const auto at = access.find("/done?got="); at != std::string::npos) {
      got = access.substr(at + 10, access.find('\n', at) - at - 10);
    }
    std::this_thread::sleep_for(200ms);
  }
  browser.stop();
  EXPECT_EQ(got, sha256Hex(big) + "-" + std::to_string(big.size()))
      << browser.output() << bridge.log();
  auto& svc = *started->service;
  EXPECT_EQ(svc.AutoPiecedSites(), std::vector<std::string>{"big.zarn"});
  EXPECT_TRUE(svc.BlockedSites().empty());
  // New settings in the automatic mode keep what it learnt; pieces switched off drop it, and
  // switched on again the mode starts afresh.
  const bridge::Pieces smaller{16384, 4, std::chrono::nanoseconds{0}};
  svc.SetPieces(smaller, true);
  EXPECT_EQ(svc.AutoPiecedSites(), std::vector<std::string>{"big.zarn"});
  svc.SetPieces(bridge::Pieces{}, true);
  EXPECT_TRUE(svc.AutoPiecedSites().empty());
  svc.SetPieces(smaller, true);
  EXPECT_TRUE(svc.AutoPiecedSites().empty());
  EXPECT_GT(cutting.hit(), 0);
  const std::string log = bridge.log();
  EXPECT_NE(log.find("big.zarn: this network cut the connection short"), std::string::npos) << log;
  started->service->Stop();
}

}  // namespace
}  // namespace fenra::launcher
