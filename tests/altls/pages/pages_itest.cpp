// The local pages inside a running service: reached through the proxy's TLS front under their
// reserved hosts, as plain http through the proxy, and at the random status path; the journal
// filled by real sites on a local chain; the settings form applied to the running bridge.
#include <gtest/gtest.h>

#include <regex>

#include "altls/bridge/service.hpp"
#include "fixtures/devnet.hpp"
#include "fixtures/local_authority.hpp"
#include "fixtures/origin_site.hpp"
#include "support/process.hpp"

namespace fenra::bridge {
namespace {

const std::vector<std::string> builtIn = {"zarn", "fenra", "zrn"};

using test::runCurl;

TEST(LocalPages, ServedThroughTheProxyAndAtTheStatusPath) {
  test::Devnet net(2);
  test::OriginSite shop("shop.zarn");
  shop.put("hello", "hello\n");
  net.publishSite("shop.zarn", shop.pin(), shop.ip());
  test::LocalAuthority device, browser;

  std::vector<std::pair<std::string, Pieces>> saved;
  Service svc;
  svc.Direct = true;
  svc.Zones = builtIn;
  svc.Chain = std::make_shared<sources::ChainPins>();
  svc.Chain->RPCURLs = net.rpcUrls();
  svc.Chain->Registry = net.registry();
  svc.CA = device.ca;
  svc.ProxyCA = browser.ca;
  svc.CheckPage = true;
  BridgeSettings hooks;
  hooks.Load = [&] {
    return saved.empty() ? std::pair{std::string("off"), Pieces{}} : saved.back();
  };
  hooks.Save = [&](const std::string& mode, const Pieces& p) -> Status {
    saved.emplace_back(mode, p);
    return {};
  };
  svc.Settings = hooks;
  ASSERT_TRUE(svc.Start());
  const std::string proxy = "http://127.0.0.1:" + std::to_string(svc.ProxyPort());

  ASSERT_EQ(runCurl({"--cacert", browser.rootFile, "-x", proxy, "https://shop.zarn/hello"}).output,
            "hello\n");
  auto page =
      runCurl({"--cacert", browser.rootFile, "-x", proxy, "-D", "-", "https://check.fenra/"});
  EXPECT_EQ(page.exitCode, 0) << page.output;
  EXPECT_NE(page.output.find("Content-Security-Policy: default-src 'none'"), std::string::npos)
      << page.output.substr(0, 600);
  EXPECT_NE(page.output.find("https://shop.zarn/"), std::string::npos);
  EXPECT_NE(page.output.find("<code>" + shop.pin() + "</code>"), std::string::npos);
  EXPECT_NE(page.output.find("<code>" + browser.ca->RootFingerprint() + "</code>"),
            std::string::npos);

  // Plain http to a page host through the proxy, and the unguessable status path.
  auto plain = runCurl({"-x", proxy, "http://check.fenra/?lang=cs"});
  EXPECT_NE(plain.output.find("<html lang=\"cs\">"), std::string::npos)
      << plain.output.substr(0, 300);
  const std::string statusURL = svc.StatusURL();
  ASSERT_TRUE(std::regex_match(
      statusURL, std::regex("http://127\\.0\\.0\\.1:[0-9]+/fenra/status/[0-9a-f]{32}")))
      << statusURL;
  auto status = runCurl({statusURL});
  EXPECT_NE(status.output.find("https://shop.zarn/"), std::string::npos);
  auto guessed = runCurl({"-w", "%{http_code}", "-o", "/dev/null", proxy + "/fenra/status/0"});
  EXPECT_EQ(guessed.output, "400");

  // The settings page: a form from the page applies at once; one too large is refused unread.
  auto form = runCurl({"--cacert", browser.rootFile, "-x", proxy, "https://settings.fenra/"});
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(form.output, m, std::regex("name=\"token\" value=\"([0-9a-f]{24})\"")));
  auto post = runCurl(
      {"--cacert", browser.rootFile, "-x", proxy, "-w", "%{http_code} %{redirect_url}", "-o",
       "/dev/null", "-H", "Origin: https://settings.fenra", "--data",
       "token=" + m[1].str() + "&mode=on&size=4096&parallel=3&delay=0", "https://settings.fenra/"});
  EXPECT_EQ(post.output, "303 https://settings.fenra/?saved=1");
  EXPECT_EQ(svc.Pieces, (Pieces{4096, 3, std::chrono::nanoseconds(0)}));
  ASSERT_EQ(saved.size(), 1u);
  auto huge =
      runCurl({"--cacert", browser.rootFile, "-x", proxy, "-w", "%{http_code}", "-o", "/dev/null",
               "--data-binary", "token=" + m[1].str() + "&mode=off&x=" + std::string(70000, 'a'),
               "https://settings.fenra/"});
  EXPECT_EQ(huge.output, "413");
  EXPECT_EQ(saved.size(), 1u);

  auto info = svc.NameInfo("https://Shop.Zarn:443/x");
  EXPECT_TRUE(info.known);
  EXPECT_TRUE(info.verified);
  EXPECT_EQ(info.keys, std::vector<std::string>{shop.pin()});
  EXPECT_EQ(info.check_url, "https://check.fenra/");
  EXPECT_EQ(info.authority, browser.ca->RootFingerprint());
  EXPECT_TRUE(svc.NameInfo("settings.fenra").local);
  svc.Stop();
  EXPECT_FALSE(svc.NameInfo("settings.fenra").local);

  // Without an authority of the browser's own, the reserved hosts are not answered locally; the
  // status path still is.
  svc.ProxyCA = nullptr;
  ASSERT_TRUE(svc.Start());
  EXPECT_FALSE(svc.NameInfo("check.fenra").local);
  EXPECT_NE(runCurl({svc.StatusURL()}).output.find("<html lang=\"en\">"), std::string::npos);
  auto notLocal = runCurl({"--cacert", device.rootFile, "-x",
                           "http://127.0.0.1:" + std::to_string(svc.ProxyPort()), "-w",
                           "%{http_code}", "-o", "/dev/null", "https://settings.fenra/"});
  EXPECT_NE(notLocal.output, "200");
}

}  // namespace
}  // namespace fenra::bridge
