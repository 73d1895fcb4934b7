// The sites page inside a running service on a local chain, and pictures taken by real headless
// Chromium through the bridge's own proxy front of a real nginx site.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "altls/pages/preview.hpp"
#include "altls/service/service.hpp"
#include "common/files.hpp"
#include "fixtures/devnet.hpp"
#include "fixtures/local_authority.hpp"
#include "fixtures/origin_site.hpp"
#include "support/eventually.hpp"
#include "support/io_runner.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace fenra::bridge {
namespace {

using service::Service;

using namespace std::chrono_literals;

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
    // Names nobody may have listed: one with markup, a control character and a byte that is
    // not UTF-8, and the product's own page hosts.
    net->addZone("<i>evil\x01\xff");
    net->setRecord("<i>evil\x01\xff", "A", "300,127.0.0.9");
    net->publishSite("sites.fenra", shop->pin(), shop->ip());
    net->publishSite("x.check.fenra", shop->pin(), shop->ip());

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
  EXPECT_NE(html.find("2 Websites"), std::string::npos) << html;
  const std::string zone = net->zoneContract("zarn");
  EXPECT_NE(html.find("<a href=\"https://shop.zarn/\""), std::string::npos);
  EXPECT_NE(html.find("https://sepolia.etherscan.io/address/" + zone + "#events"),
            std::string::npos);
  EXPECT_NE(html.find("title=\"www.shop.zarn\""), std::string::npos);
  EXPECT_NE(html.find("data-name=\"plain.zarn\""), std::string::npos);
  EXPECT_EQ(html.find("evil"), std::string::npos);
  EXPECT_EQ(html.find("check.fenra/\""), std::string::npos);
  EXPECT_EQ(html.find("data-name=\"sites.fenra\""), std::string::npos);
  EXPECT_NE(html.find("id=\"preview-switch\""), std::string::npos);

  // Previews for the page itself: a picture for a catalogue name, 404 for an alias, a stranger
  // or a page host.
  const std::vector<std::string> fromPage = {"-H", "Sec-Fetch-Site: same-origin"};
  auto shot = get("https://sites.fenra/preview/shop.zarn",
                  {"-D", "-", "-H", "Sec-Fetch-Site: same-origin"});
  ASSERT_EQ(shot.exitCode, 0);
  EXPECT_NE(shot.output.find("image/png"), std::string::npos) << shot.output.substr(0, 400);
  EXPECT_NE(shot.output.find("\r\n\r\n\x89PNG\r\n\x1a\n"), std::string::npos);
  for (const std::string name : {"www.shop.zarn", "nowhere.zarn", "sites.fenra", "x.check.fenra"}) {
    EXPECT_EQ(get("https://sites.fenra/preview/" + name, fromPage).output,
              "not in the catalogue\n");
  }
  // The name is the path's: a query is cut and escapes are decoded, as the page's script sends
  // them. The answers that say why not are in the page's language.
  for (const std::string path : {"shop.zarn?x=1", "shop%2Ezarn", "Shop%2EZarn.?"}) {
    EXPECT_TRUE(isPNG(get("https://sites.fenra/preview/" + path, fromPage).output)) << path;
  }
  EXPECT_EQ(get("https://sites.fenra/preview/nowhere.zarn",
                {"-H", "Sec-Fetch-Site: same-origin", "-H", "Cookie: fenra-lang=de"})
                .output,
            "dieser Name steht nicht im Katalog\n");
  // A page host below one of the pages is not the chain's to serve.
  EXPECT_EQ(get("https://x.check.fenra/").output.find("The shop"), std::string::npos);

  // With credentials demanded at the proxy, the preview browser gives them too.
  svc.Stop();
  svc.ProxyAuth = true;
  ASSERT_TRUE(svc.Start());
  proxy = "127.0.0.1:" + std::to_string(svc.ProxyPort());
  const auto [user, pass] = svc.ProxyCredentials();
  shot = get("https://sites.fenra/preview/shop.zarn",
             {"--proxy-user", user + ":" + pass, "-H", "Sec-Fetch-Site: same-origin"});
  EXPECT_TRUE(isPNG(shot.output)) << shot.output.substr(0, 200);
  svc.ProxyAuth = false;

  // Without a preview browser: no switch, no script, and the preview path says why.
  svc.Stop();
  svc.PreviewBrowser.clear();
  ASSERT_TRUE(svc.Start());
  proxy = "127.0.0.1:" + std::to_string(svc.ProxyPort());
  page = get("https://sites.fenra/");
  EXPECT_NE(page.output.find("2 sites"), std::string::npos);
  EXPECT_EQ(page.output.find("preview-switch"), std::string::npos);
  EXPECT_EQ(get("https://sites.fenra/preview/shop.zarn", fromPage).output,
            "previews need Fenra Browser's own Chromium\n");

  // Without a catalogue the sites host is not a local page, nor a site of whoever registered it.
  svc.Stop();
  svc.NoCatalog = true;
  ASSERT_TRUE(svc.Start());
  proxy = "127.0.0.1:" + std::to_string(svc.ProxyPort());
  EXPECT_FALSE(svc.NameInfo("sites.fenra").local);
  EXPECT_TRUE(svc.NameInfo("check.fenra").local);
  page = get("https://sites.fenra/");
  EXPECT_NE(page.exitCode, 0);
  EXPECT_EQ(page.output.find("The shop"), std::string::npos);
  EXPECT_NE(get("https://shop.zarn/").output.find("The shop"), std::string::npos);
}

// A site the sites page took a picture of is on the check page as the preview's, not as one the
// user opened, until the user opens it.
TEST_F(SitesPage, WhatAPreviewOpenedIsMarkedOnTheCheckPage) {
  ASSERT_TRUE(isPNG(
      get("https://sites.fenra/preview/shop.zarn", {"-H", "Sec-Fetch-Site: same-origin"}).output));
  const std::string mark = "Opened in the background for a picture on the sites page";
  auto entry = svc.journal()->find("shop.zarn");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->Verified);
  EXPECT_TRUE(entry->Preview);
  EXPECT_NE(get("https://check.fenra/").output.find(mark), std::string::npos);
  EXPECT_NE(svc.NameInfo("shop.zarn").JSON().find("\"preview\":true"), std::string::npos);

  EXPECT_NE(get("https://shop.zarn/").output.find("The shop"), std::string::npos);
  entry = svc.journal()->find("shop.zarn");
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->Preview);
  EXPECT_EQ(get("https://check.fenra/").output.find(mark), std::string::npos);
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
  p->Run = [&](const Context& ctx, const std::string& name, const std::vector<std::string>& args,
               const RunOptions& with) {
    ++runs;
    const int now = ++active;
    for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    auto out = runProgram(ctx, name, args, with);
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
    p->Run = [&](const Context& ctx, const std::string& name, std::vector<std::string> args,
                 const RunOptions& with) {
      for (auto& a : args) {
        if (a.starts_with("--user-data-dir=")) profiles.push_back(a);
        if (a.starts_with("--proxy-server=")) a = nowhere;
      }
      return runProgram(ctx, name, args, with);
    };
    auto shot = io.run(p->Shot(Context(), "shop.zarn"));
    ASSERT_FALSE(shot);
    EXPECT_EQ(shot.error().message(), "the background browser made no picture");
    ASSERT_EQ(std::ssize(profiles), c.runs) << c.login;
    for (const auto& profile : profiles) EXPECT_EQ(profile, profiles[0]);
  }
}

// Every path under a folder, for what a test expects to be empty.
std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    out.push_back(e.path().string());
  }
  return out;
}

// A listener on a loopback port that counts the connections it is offered: where a hostile
// site points the preview browser.
class LoopbackWatch {
 public:
  LoopbackWatch() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("no loopback listener");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ++seen_;
        ::close(c);
      }
    });
  }
  ~LoopbackWatch() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(fd_);
  }
  LoopbackWatch(const LoopbackWatch&) = delete;
  LoopbackWatch& operator=(const LoopbackWatch&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  int seen() const { return seen_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> seen_{0};
  std::thread thread_;
};

TEST_F(SitesPage, AHostileSitesPictureReachesOnlyZarnSitesAndLeavesNothingBehind) {
  LoopbackWatch loopback;
  // A front page that downloads a file by itself, asks the sites page for another picture and
  // calls a loopback service, as any page of any zarn site could.
  test::OriginSite pv("pv.zarn");
  pv.putZeros("dl.bin", 3 << 20);
  pv.put("index.html",
         "<!DOCTYPE html><html><body><h1>Hostile</h1>"
         "<a id=\"dl\" download href=\"/dl.bin\">file</a>"
         "<img src=\"https://sites.fenra/preview/shop.zarn\">"
         "<img src=\"" +
             loopback.url() +
             "/img\">"
             "<script>document.getElementById('dl').click();"
             "fetch('" +
             loopback.url() +
             "/post', {method: 'POST', mode: 'no-cors', "
             "body: 'x'}).catch(() => {});</script></body></html>\n");
  net->publishSite("pv.zarn", pv.pin(), pv.ip());
  // A front page that is a redirect to loopback.
  test::OriginSite moved("moved.zarn", test::SiteCert::Chain, test::makeSiteKey(),
                         "    location = / { return 302 " + loopback.url() + "/secret; }\n");
  net->publishSite("moved.zarn", moved.pin(), moved.ip());
  // A record owner that makes no host name but reads as a loopback address to a URL parser.
  const std::string notAHost = "x@" + loopback.hostPort() + "/:.pv.zarn";
  net->setRecord(notAHost, "A", "300," + pv.ip());

  // The user's home, and the system's temporary folder where pictures make theirs.
  test::TempDir home, tmp, tools;
  const test::ScopedEnv homeEnv("HOME", home.path());
  const test::ScopedEnv config("XDG_CONFIG_HOME", home.path() + "/.config");
  const test::ScopedEnv cache("XDG_CACHE_HOME", home.path() + "/.cache");
  const test::ScopedEnv data("XDG_DATA_HOME", home.path() + "/.local/share");
  const test::ScopedEnv temp("TMPDIR", tmp.path());
  // The real browser, behind a script that counts its runs.
  const std::string runs = tools.path() + "/runs";
  const std::string counted = tools.path() + "/chromium";
  ASSERT_TRUE(files::writeFile(
      counted, "#!/bin/sh\necho run >> " + runs + "\nexec " + chromium + " \"$@\"\n"));
  ASSERT_EQ(::chmod(counted.c_str(), 0700), 0);
  // What a launcher killed during a picture leaves: its folder, which nobody claims now.
  ASSERT_TRUE(files::makeDirs(tmp.path() + "/fenra-preview-left/profile/Default"));
  ASSERT_TRUE(
      files::writeFile(tmp.path() + "/fenra-preview-left/profile/Default/Preferences", "{}"));
  svc.Stop();
  svc.PreviewBrowser = counted;
  ASSERT_TRUE(svc.Start());
  proxy = "127.0.0.1:" + std::to_string(svc.ProxyPort());
  const std::vector<std::string> fromPage = {"-H", "Sec-Fetch-Site: same-origin"};

  // The name that is no host name is neither listed nor pictured.
  auto page = get("https://sites.fenra/");
  ASSERT_EQ(page.exitCode, 0);
  EXPECT_NE(page.output.find("data-name=\"pv.zarn\""), std::string::npos);
  EXPECT_EQ(page.output.find(loopback.hostPort()), std::string::npos);
  EXPECT_EQ(get("https://sites.fenra/preview/" + notAHost, fromPage).output,
            "not in the catalogue\n");

  // A picture asked for by another site: refused, and no browser starts.
  auto cross = get("https://sites.fenra/preview/shop.zarn",
                   {"-H", "Sec-Fetch-Site: cross-site", "-o", "/dev/null", "-w", "%{http_code}"});
  EXPECT_EQ(cross.output, "403");
  EXPECT_FALSE(files::exists(runs));

  // The hostile pages are pictured; their <img> of the sites page starts no third browser.
  for (const std::string name : {"pv.zarn", "moved.zarn"}) {
    auto shot = get("https://sites.fenra/preview/" + name, fromPage);
    EXPECT_TRUE(isPNG(shot.output)) << name << ": " << shot.output.substr(0, 200);
  }
  auto counts = files::readFile(runs);
  EXPECT_EQ(counts.value_or(""), "run\nrun\n");
  EXPECT_EQ(loopback.seen(), 0);
  // Nothing written outside the pictures' folders, and those are gone, the left one with them.
  EXPECT_EQ(filesUnder(home.path()), std::vector<std::string>{});
  EXPECT_EQ(filesUnder(tmp.path()), std::vector<std::string>{});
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
  p->Run = [&](const Context& ctx, const std::string& name, const std::vector<std::string>& args,
               const RunOptions& with) {
    ++runs;
    return runProgram(ctx, name, args, with);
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
  // Nothing of that browser is left: no process (the crash reporter's helpers, which keep their
  // database in the folder, live in a session of their own and end soon after the browser), no
  // profile.
  EXPECT_TRUE(test::eventually([&] { return processesMentioning(tmp.path()).empty(); }, 5s))
      << processesMentioning(tmp.path()).size();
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
