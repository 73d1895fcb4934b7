// The real Chromium, headless, with the launcher's command line and a PAC address of a running
// bridge on a local chain of three anvil nodes; sites are nginx on loopback addresses.
#include <gtest/gtest.h>

#include "clientflow/direct.hpp"
#include "clientflow/start.hpp"
#include "common/files.hpp"
#include "fixtures/devnet.hpp"
#include "fixtures/origin_site.hpp"
#include "launcher/layout.hpp"
#include "launcher/platform.hpp"
#include "launcher/profile.hpp"
#include "support/logged_bridge.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fenra::launcher {
namespace {

using namespace std::chrono_literals;

TEST(Browser, OpensVerifiedSitesAndExplainsRefusals) {
  if (test::chromiumBinary().empty()) GTEST_SKIP() << "Chromium is not installed";
  test::Devnet net(3);
  test::OriginSite shop("shop.zarn");
  shop.put("index.html", "<html><body><p id=\"x\">hello from the shop</p></body></html>\n");
  net.publishSite("shop.zarn", shop.pin(), shop.ip());
  // The same site under a name that publishes another key, and one that publishes none.
  net.publishSite("liar.zarn", std::string(64, 'b'), shop.ip());
  net.setRecord("nokey.zarn", "A", "300," + shop.ip());

  test::TempDir tmp;
  config::Client cfg;
  cfg.StateDir = tmp.path() + "/data/Fenra Browser/core";
  cfg.ZarnChainRPCs = net.rpcUrls();
  cfg.ZarnZoneRegistry = net.registry();
  ASSERT_TRUE(clientflow::SetDirect(cfg.StateDir, true));
  test::LoggedBridge bridge(cfg);
  auto& started = bridge.started;
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_FALSE(started->keyDigests.empty());

  Layout l = layout(tmp.path() + "/install", tmp.path() + "/data");
  l.extensionDir = std::string(FENRA_SOURCE_DIR) + "/extension";
  auto load = [&](const std::string& url, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{test::chromiumBinary()};
    for (auto& a : chromiumArgs(started->pac, started->keyDigests, {url}, l)) argv.push_back(a);
    for (auto& a : platform::browserExtraArgs()) argv.push_back(a);
    argv.insert(argv.end(), {"--headless", "--dump-dom", "--virtual-time-budget=5000"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    test::ProcessOptions o;
    o.env = {"HOME=" + tmp.path(), "DISPLAY=", "WAYLAND_DISPLAY="};
    return test::runProgram(argv, o, 90s).output;
  };

  EXPECT_NE(load("https://shop.zarn/").find("<p id=\"x\">hello from the shop</p>"),
            std::string::npos)
      << bridge.log();
  EXPECT_NE(load("https://liar.zarn/").find("This is not the site it claims to be"),
            std::string::npos)
      << bridge.log();
  EXPECT_NE(load("https://nokey.zarn/").find("No key fingerprint published for this name"),
            std::string::npos)
      << bridge.log();
  // A name outside the zones goes direct (through the proxy it would be refused): a plain
  // server on a loopback port, under a name the browser maps there itself.
  const int port = test::freeLoopbackPort();
  ASSERT_TRUE(files::writeFile(tmp.path() + "/index.html", "<p>served directly</p>\n"));
  test::ChildProcess plain({"python3", "-m", "http.server", "--bind", "127.0.0.1",
                            std::to_string(port), "--directory", tmp.path()});
  ASSERT_TRUE(plain.waitForPort(port));
  const std::string direct = load("http://outside.test:" + std::to_string(port) + "/",
                                  {"--host-resolver-rules=MAP outside.test 127.0.0.1"});
  EXPECT_NE(direct.find("<p>served directly</p>"), std::string::npos) << direct.substr(0, 3000);
  const std::string log = bridge.log();
  EXPECT_NE(log.find("shop.zarn verified against the chain — key " + shop.pin()), std::string::npos)
      << log;
  EXPECT_NE(log.find("WARN liar.zarn refused: "), std::string::npos) << log;
  started->service->Stop();
}

}  // namespace
}  // namespace fenra::launcher
