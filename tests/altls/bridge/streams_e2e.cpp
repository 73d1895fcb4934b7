// Server-sent events from a small site (a Python event stream behind nginx) reach Debian's
// Chromium live through a bridge started as the launcher starts it, in the automatic piece mode
// that every GET goes through. Driven by playwright-core (tests/browser/streams.mjs).
#include <gtest/gtest.h>

#include "altls/bridge/piece_settings.hpp"
#include "clientflow/direct.hpp"
#include "common/files.hpp"
#include "fixtures/devnet.hpp"
#include "fixtures/origin_site.hpp"
#include "support/logged_bridge.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fenra::bridge {
namespace {

using namespace std::chrono_literals;

TEST(StreamsInBrowser, EventSourceGetsEachEventAsTheSiteSendsIt) {
  // A machine without Chromium skips the test, but missing node packages fail it on the next
  // check, since the setup script is expected to have installed them.
  if (test::chromiumBinary().empty()) GTEST_SKIP() << "Chromium is not installed";
  const std::string browserDir = std::string(FENRA_SOURCE_DIR) + "/tests/browser";
  ASSERT_TRUE(files::exists(browserDir + "/node_modules/playwright-core/package.json"))
      << "run scripts/setup: the browser tests' node packages are missing";

  test::TempDir tmp;
  // The port is chosen before anything listens on it, because both the event stream's command line
  // and the nginx location below need its number. Waiting for the port then makes sure the stream
  // is up before nginx has to pass requests to it.
  const int eventsPort = test::freeLoopbackPort();
  test::ProcessOptions siteOpts;
  siteOpts.outputFile = tmp.path() + "/sse_site.log";
  test::ChildProcess events(
      {"python3", std::string(FENRA_SOURCE_DIR) + "/tests/fixtures/sse_site.py",
       std::to_string(eventsPort)},
      siteOpts);
  ASSERT_TRUE(events.waitForPort(eventsPort)) << events.output();
  // With proxy_buffering on, nginx may hold back small events in its own buffers, and the browser
  // would not see them as they are sent, whatever the bridge does.
  test::OriginSite site("live.zarn", test::SiteCert::Chain, test::makeSiteKey(),
                        "    location = /events {\n"
                        "      proxy_pass http://127.0.0.1:" +
                            std::to_string(eventsPort) +
                            ";\n"
                            "      proxy_buffering off;\n"
                            "    }\n");
  site.put("index.html", "<!doctype html><html><body><p>live</p></body></html>\n");
  test::Devnet net(2);
  net.publishSite("live.zarn", site.pin(), site.ip());

  config::Client cfg;
  cfg.StateDir = tmp.path() + "/core";
  cfg.ZarnChainRPCs = net.rpcUrls();
  cfg.ZarnZoneRegistry = net.registry();
  // Both settings go into the state directory named in cfg, and before the bridge is made from it,
  // so it starts with them in place.
  ASSERT_TRUE(clientflow::SetDirect(cfg.StateDir, true));
  ASSERT_TRUE(clientflow::SavePiecesMode(cfg.StateDir, "auto", DefaultPieces));
  test::LoggedBridge bridge(cfg);
  auto& started = bridge.started;
  ASSERT_TRUE(started) << started.error().message();

  std::string digests;
  // The comma goes before each digest but the first, when the text is still empty: x and y become
  // "x,y", and a single digest stays bare.
  for (const auto& d : started->keyDigests) digests += (digests.empty() ? "" : ",") + d;
  test::ProcessOptions opts;
  opts.workDir = browserDir;
  opts.outputFile = tmp.path() + "/node.log";
  opts.env = {
      "FENRA_CHROMIUM=" + test::chromiumBinary(),
      "FENRA_PAC=" + started->pac,
      "FENRA_SPKI=" + digests,
      "FENRA_SITE=https://live.zarn/",
      "FENRA_TMP=" + tmp.path(),
  };
  test::ChildProcess node({"node", "streams.mjs"}, opts);
  const auto code = node.wait(120s);
  // The service is stopped before the checks, so the bridge log printed on a failure covers the
  // whole run. Only an exit code of 0 passes.
  started->service->Stop();
  EXPECT_EQ(code, std::optional<int>(0)) << node.output() << "\nbridge log:\n" << bridge.log();
  // A stream is no transfer the network cut: the site stays unmarked.
  EXPECT_TRUE(started->service->AutoPiecedSites().empty());
  std::cout << node.output();
}

}  // namespace
}  // namespace fenra::bridge
