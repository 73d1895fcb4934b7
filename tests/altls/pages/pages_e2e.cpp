// The local pages in Debian's Chromium, driven by playwright-core (tests/browser/pages.mjs)
// through a bridge started as the launcher starts it, on a local chain with nginx sites.
#include <gtest/gtest.h>

#include "clientflow/direct.hpp"
#include "clientflow/start.hpp"
#include "common/files.hpp"
#include "config/builtin.hpp"
#include "fixtures/devnet.hpp"
#include "fixtures/origin_site.hpp"
#include "support/logged_bridge.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fenra::pages {
namespace {

using namespace std::chrono_literals;

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : std::string(sep)) + s;
  return out;
}

TEST(PagesInBrowser, LanguagesThemesJournalSettingsSitesHostileDataAndAccessibility) {
  const std::string chromium = "/usr/bin/chromium";
  if (!files::exists(chromium)) GTEST_SKIP() << "Chromium is not installed";
  const std::string browserDir = std::string(FENRA_SOURCE_DIR) + "/tests/browser";
  ASSERT_TRUE(files::exists(browserDir + "/node_modules/playwright-core/package.json"))
      << "run scripts/setup: the browser tests' node packages are missing";

  test::Devnet net(2);
  test::OriginSite shop("shop.zarn");
  shop.put(
      "index.html",
      "<!DOCTYPE html><html lang=\"en\"><head><title>Shop</title></head>"
      "<body><main><h1>The shop</h1><p>Hello from a verified site.</p></main></body></html>\n");
  net.publishSite("shop.zarn", shop.pin(), shop.ip());
  net.publishSite("fresh.zarn", shop.pin(), shop.ip());
  // A long name, which a phone's narrow list must not break inside.
  net.publishSite("liquorandantiques.zarn", shop.pin(), shop.ip());
  // An impostor: the name publishes a key the server does not have.
  net.publishSite("liar.zarn", std::string(64, 'b'), shop.ip());
  // A verified site whose key record carries markup and quotes after its pin.
  net.setRecord(
      "_443._tcp.hostile.zarn", "TLSA",
      "300,3 1 1 " + shop.pin() + ",<script>alert(1)</script>\"'<img src=x onerror=alert(2)>");
  net.setRecord("hostile.zarn", "A", "300," + shop.ip());
  // For the sites page: a name with markup, a control character and a byte that is not UTF-8,
  // which it must not list, and enough keyed sites (one zone contract behind seventeen names)
  // to run past the fold.
  net.addZone("<i>evil\x01\xff");
  net.setRecord("<i>evil\x01\xff", "A", "300,127.0.0.9");
  const std::string gallery = net.addZone("g00.zarn");
  net.setRecord("g00.zarn", "A", "300," + shop.ip());
  net.setRecord("_443._tcp.g00.zarn", "TLSA", "300,3 1 1 " + shop.pin());
  std::vector<std::string> more;
  for (int i = 1; i <= 16; ++i) more.push_back((i < 10 ? "g0" : "g") + std::to_string(i) + ".zarn");
  net.registerZones(more, gallery);

  test::TempDir tmp;
  config::Client cfg;
  cfg.StateDir = tmp.path() + "/core";
  // The query makes the providers Sepolia ones to the pages (anvil ignores it), so the check page
  // shows explorer links and the raw records as it does for the real chain.
  // They are saved as the settings page saves them (the built-in registry is the devnet's), so
  // the page may change them.
  std::vector<std::string> rpcs;
  for (const auto& url : net.rpcUrls()) rpcs.push_back(url + "/?net=sepolia");
  ASSERT_EQ(net.registry(), builtin::defaultRegistry());
  ASSERT_TRUE(clientflow::SetDirect(cfg.StateDir, true));
  ASSERT_TRUE(clientflow::SaveDirectChain(cfg.StateDir, rpcs, 2));
  test::LoggedBridge bridge(cfg);
  auto& started = bridge.started;
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(started->service);
  auto svc = started->service;

  const std::string shots = std::string(FENRA_BINARY_DIR) + "/screenshots";
  test::ProcessOptions opts;
  opts.workDir = browserDir;
  opts.outputFile = tmp.path() + "/node.log";
  opts.env = {
      "FENRA_CHROMIUM=" + chromium,
      "FENRA_PAC=" + started->pac,
      "FENRA_SPKI=" + joined(started->keyDigests, ","),
      "FENRA_STATUS_URL=" + svc->StatusURL(),
      "FENRA_ROOT_FP=" + svc->ProxyAuthority()->RootFingerprint(),
      "FENRA_SITE_PIN=" + shop.pin(),
      "FENRA_STATE=" + cfg.StateDir,
      "FENRA_RPCS=" + joined(rpcs, ","),
      "FENRA_SHOTS=" + shots,
      "FENRA_TMP=" + tmp.path(),
      "FENRA_EXTENSION=" + std::string(FENRA_SOURCE_DIR) + "/extension",
      "FENRA_EXTENSION_ID=" + std::string(builtin::toolbarExtensionId),
  };
  test::ChildProcess node({"node", "pages.mjs"}, opts);
  const auto code = node.wait(300s);
  svc->Stop();
  EXPECT_EQ(code, std::optional<int>(0)) << node.output() << "\nbridge log:\n" << bridge.log();
  std::cout << node.output();
}

}  // namespace
}  // namespace fenra::pages
