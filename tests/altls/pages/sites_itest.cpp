// The sites page inside a running service on a local chain, and pictures taken by real headless
// Chromium through the bridge's own proxy front of a real nginx site.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "altls/bridge/service.hpp"
#include "altls/pages/preview.hpp"
#include "common/files.hpp"
#include "fixtures/devnet.hpp"
#include "fixtures/local_authority.hpp"
#include "fixtures/origin_site.hpp"
#include "support/io_runner.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace fenra::bridge {
namespace {

const std::vector<std::string> builtIn = {"zarn", "fenra", "zrn"};
const std::string chromium = "/usr/bin/chromium";

bool isPNG(std::string_view b) { return b.starts_with("\x89PNG\r\n\x1a\n"); }

class SitesPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!files::exists(chromium)) GTEST_SKIP() << "Chromium is not installed";
    net = std::make_unique<test::Devnet>(2);
    shop = std::make_unique<test::OriginSite>("shop.zarn");
    shop->put("index.html", "<!DOCTYPE html><html><body><h1>The shop</h1></body></html>\n");
    net->publishSite("shop.zarn", shop->pin(), shop->ip());
    net->setRecord("www.shop.zarn", "A", "300," + shop->ip());
    net->setRecord("plain.zarn", "A", "300," + shop->ip());
    // A name with markup, a control character and a byte that is not UTF-8.
    net->addZone("<i>evil\x01\xff");
    net->setRecord("<i>evil\x01\xff", "A", "300,127.0.0.9");

    svc.Direct = true;
    svc.Zones = builtIn;
    svc.Chain = std::make_shared<sources::ChainPins>();
    // The query makes them Sepolia providers to the pages (anvil ignores it): explorer links.
    for (const auto& url : net->rpcUrls()) svc.Chain->RPCURLs.push_back(url + "/?net=sepolia");
    svc.Chain->Registry = net->registry();
    svc.CA = device.ca;
    svc.ProxyCA = browser.ca;
    svc.CheckPage = true;
    svc.PreviewBrowser = chromium;
    ASSERT_TRUE(svc.Start());
    proxy = "127.0.0.1:" + std::to_string(svc.ProxyPort());
  }
  void TearDown() override { svc.Stop(); }

  test::ProgramResult get(const std::string& url, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--cacert", browser.rootFile, "-x", "http://" + proxy};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    return test::runCurl(args, 60);
  }

  std::unique_ptr<test::Devnet> net;
  std::unique_ptr<test::OriginSite> shop;
  test::LocalAuthority device, browser;
  Service svc;
  std::string proxy;
};

TEST_F(SitesPage, ListsTheCatalogueEscapedAndServesPreviews) {
  auto page = get("https://sites.fenra/?lang=de", {"-D", "-"});
  ASSERT_EQ(page.exitCode, 0) << page.output;
  const std::string& html = page.output;
  EXPECT_NE(html.find("img-src data: blob:; connect-src 'self'"), std::string::npos);
  EXPECT_NE(html.find("<html lang=\"de\">"), std::string::npos);
  EXPECT_NE(html.find("3 Websites"), std::string::npos) << html;
  const std::string zone = net->zoneContract("zarn");
  EXPECT_NE(html.find("<a href=\"https://shop.zarn/\""), std::string::npos);
  EXPECT_NE(html.find("https://sepolia.etherscan.io/address/" + zone + "#events"),
            std::string::npos);
  EXPECT_NE(html.find("title=\"www.shop.zarn\""), std::string::npos);
  EXPECT_NE(html.find("data-name=\"plain.zarn\""), std::string::npos);
  EXPECT_EQ(html.find("<i>evil"), std::string::npos);
  EXPECT_NE(html.find("&lt;i&gt;evil\uFFFD\uFFFD"), std::string::npos);
  EXPECT_NE(html.find("id=\"preview-switch\""), std::string::npos);

  // Previews: a picture for a catalogue name, 404 for an alias or a stranger.
  auto shot = get("https://sites.fenra/preview/shop.zarn", {"-D", "-"});
  ASSERT_EQ(shot.exitCode, 0);
  EXPECT_NE(shot.output.find("image/png"), std::string::npos) << shot.output.substr(0, 400);
  EXPECT_NE(shot.output.find("\r\n\r\n\x89PNG\r\n\x1a\n"), std::string::npos);
  EXPECT_EQ(get("https://sites.fenra/preview/www.shop.zarn").output, "not in the catalogue\n");
  EXPECT_EQ(get("https://sites.fenra/preview/nowhere.zarn").output, "not in the catalogue\n");

  // With credentials demanded at the proxy, the preview browser gives them too.
  svc.Stop();
  svc.ProxyAuth = true;
  ASSERT_TRUE(svc.Start());
  proxy = "127.0.0.1:" + std::to_string(svc.ProxyPort());
  const auto [user, pass] = svc.ProxyCredentials();
  shot = get("https://sites.fenra/preview/shop.zarn", {"--proxy-user", user + ":" + pass});
  EXPECT_TRUE(isPNG(shot.output)) << shot.output.substr(0, 200);
  svc.ProxyAuth = false;

  // Without a preview browser: no switch, no script, and the preview path says why.
  svc.Stop();
  svc.PreviewBrowser.clear();
  ASSERT_TRUE(svc.Start());
  proxy = "127.0.0.1:" + std::to_string(svc.ProxyPort());
  page = get("https://sites.fenra/");
  EXPECT_NE(page.output.find("3 sites"), std::string::npos);
  EXPECT_EQ(page.output.find("preview-switch"), std::string::npos);
  EXPECT_EQ(get("https://sites.fenra/preview/shop.zarn").output,
            "previews need Fenra Browser's own Chromium\n");

  // Without a catalogue the sites host is not a local page.
  svc.Stop();
  svc.NoCatalog = true;
  ASSERT_TRUE(svc.Start());
  proxy = "127.0.0.1:" + std::to_string(svc.ProxyPort());
  EXPECT_FALSE(svc.NameInfo("sites.fenra").local);
  EXPECT_TRUE(svc.NameInfo("check.fenra").local);
}

TEST_F(SitesPage, PreviewerCachesBoundsBrowsersAndLeavesNoProfiles) {
  test::TempDir tmp;
  // The system's temporary folder, where previews make their profiles.
  const test::ScopedEnv here("TMPDIR", tmp.path());

  auto p = std::make_shared<pages::Previewer>();
  p->Browser = chromium;
  p->Proxy = proxy;
  for (const auto& d : browser.ca->SPKIHashes()) p->SPKI += (p->SPKI.empty() ? "" : ",") + d;
  std::atomic<int> runs{0}, active{0}, peak{0};
  p->Run = [&](const Context& ctx, const std::string& name, const std::vector<std::string>& args) {
    ++runs;
    const int now = ++active;
    for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    auto out = authority::ExecRunner(ctx, name, args);
    --active;
    return out;
  };
  test::IoRunner io(4);

  // Three at once: two browsers work, the third waits for a slot. (Shot takes its context by
  // reference: it must outlive the pictures.)
  const Context ctx;
  std::vector<std::future<Result<std::string>>> shots;
  for (const char* name : {"shop.zarn", "plain.zarn", "www.shop.zarn"}) {
    shots.push_back(
        boost::asio::co_spawn(io.context(), p->Shot(ctx, name), boost::asio::use_future));
  }
  for (auto& f : shots) {
    auto png = f.get();
    ASSERT_TRUE(png) << png.error().message();
    EXPECT_TRUE(isPNG(*png));
  }
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(peak.load(), 2);

  // Remembered: no browser starts for the same name again.
  auto again = io.run(p->Shot(Context(), "shop.zarn"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(isPNG(*again));
  EXPECT_EQ(runs.load(), 3);

  // Every profile folder is gone.
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path())) ++left;
  EXPECT_EQ(left, 0u);
}

TEST_F(SitesPage, BehindAProxyLoginARunWithNoPictureIsRepeatedInItsProfile) {
  svc.Stop();
  svc.ProxyAuth = true;
  ASSERT_TRUE(svc.Start());
  proxy = "127.0.0.1:" + std::to_string(svc.ProxyPort());
  const auto [user, pass] = svc.ProxyCredentials();
  test::TempDir tmp;
  const test::ScopedEnv here("TMPDIR", tmp.path());
  test::IoRunner io;

  // Every run's page load fails at once, as when the proxy's challenge comes before the login
  // extension listens: its proxy is a port where nothing listens.
  const std::string nowhere =
      "--proxy-server=http://127.0.0.1:" + std::to_string(test::freeLoopbackPort());
  struct Case {
    bool login;
    int runs;
  } cases[] = {{true, pages::previewRunsBehindLogin}, {false, 1}};
  for (const auto& c : cases) {
    auto p = std::make_shared<pages::Previewer>();
    p->Browser = chromium;
    p->Proxy = proxy;
    if (c.login) {
      p->ProxyUser = user;
      p->ProxyPass = pass;
    }
    for (const auto& d : browser.ca->SPKIHashes()) p->SPKI += (p->SPKI.empty() ? "" : ",") + d;
    std::vector<std::string> profiles;
    p->Run = [&](const Context& ctx, const std::string& name, std::vector<std::string> args) {
      for (auto& a : args) {
        if (a.starts_with("--user-data-dir=")) profiles.push_back(a);
        if (a.starts_with("--proxy-server=")) a = nowhere;
      }
      return authority::ExecRunner(ctx, name, args);
    };
    auto shot = io.run(p->Shot(Context(), "shop.zarn"));
    ASSERT_FALSE(shot);
    EXPECT_EQ(shot.error().message(), "the background browser made no picture");
    ASSERT_EQ(std::ssize(profiles), c.runs) << c.login;
    for (const auto& profile : profiles) EXPECT_EQ(profile, profiles[0]);
  }
}

// Command lines of the processes now running that mention the text (a preview's folder).
std::vector<std::string> processesMentioning(const std::string& text) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream f(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmd.find(text) != std::string::npos) out.push_back(cmd.substr(0, 200));
  }
  return out;
}

TEST_F(SitesPage, AFrontPageThatNeverLoadsCostsOneBrowserForTheLimit) {
  // The page itself arrives, but a picture on it never does: the load never finishes.
  test::FaultOrigin stall;
  net->publishSite("stall.zarn", stall.pin(), stall.ip());
  test::OriginSite hang("hang.zarn");
  hang.put("index.html",
           "<!DOCTYPE html><html><body><h1>Nearly</h1>"
           "<img src=\"https://stall.zarn/stall-body\"></body></html>\n");
  net->publishSite("hang.zarn", hang.pin(), hang.ip());

  test::TempDir tmp;
  // The system's temporary folder, where previews make their profiles.
  const test::ScopedEnv here("TMPDIR", tmp.path());
  auto p = std::make_shared<pages::Previewer>();
  p->Browser = chromium;
  p->Proxy = proxy;
  p->Limit = std::chrono::seconds(10);  // room for the other picture on a busy machine
  for (const auto& d : browser.ca->SPKIHashes()) p->SPKI += (p->SPKI.empty() ? "" : ",") + d;
  std::atomic<int> runs{0};
  p->Run = [&](const Context& ctx, const std::string& name, const std::vector<std::string>& args) {
    ++runs;
    return authority::ExecRunner(ctx, name, args);
  };
  test::IoRunner io(4);

  // The stalled site holds one browser; the other slot still takes a picture meanwhile.
  const auto t0 = std::chrono::steady_clock::now();
  const Context ctx;  // outlives the picture, which holds it by reference
  auto stalled =
      boost::asio::co_spawn(io.context(), p->Shot(ctx, "hang.zarn"), boost::asio::use_future);
  auto fine = io.run(p->Shot(Context(), "shop.zarn"));
  ASSERT_TRUE(fine) << fine.error().message();
  EXPECT_TRUE(isPNG(*fine));
  auto failed = stalled.get();
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the site did not finish loading in 10s");
  EXPECT_GE(took, p->Limit);
  EXPECT_EQ(runs.load(), 2);
  // Nothing of that browser is left: no process, no profile.
  EXPECT_EQ(processesMentioning(tmp.path()), std::vector<std::string>{});
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path())) {
    left.push_back(e.path().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{});

  // The failure is remembered: asking again starts no browser.
  auto again = io.run(p->Shot(Context(), "hang.zarn"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the site did not finish loading in 10s");
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace fenra::bridge
