// The local pages inside a running service: reached through the proxy's TLS front under their
// reserved hosts, as plain http through the proxy, and at the random status path; the journal
// filled by real sites on a local chain; the settings form applied to the running bridge.
#include <gtest/gtest.h>

#include <regex>

#include "altls/service/service.hpp"
#include "altls/sources/chain_rpc.hpp"
#include "config/builtin.hpp"
#include "fixtures/devnet.hpp"
#include "fixtures/local_authority.hpp"
#include "fixtures/origin_site.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"

namespace fenra::bridge {
namespace {

using service::Service;

const std::vector<std::string> builtIn = {"zarn", "fenra", "zrn"};

using test::runCurl;

// A direct-mode service on the chain with the check page and the browser's own authority.
void configure(Service& svc, const test::Devnet& net, const test::LocalAuthority& device,
               const test::LocalAuthority& browser) {
  svc.Direct = true;
  svc.Zones = builtIn;
  svc.Chain = std::make_shared<sources::ChainPins>();
  svc.Chain->RPCURLs = net.rpcUrls();
  svc.Chain->Registry = net.registry();
  svc.CA = device.ca;
  svc.ProxyCA = browser.ca;
  svc.CheckPage = true;
}

TEST(LocalPages, NameReportIsForTheBridgesOwnPagesAndToolbarOnly) {
  test::Devnet net(2);
  test::OriginSite shop("shop.zarn");
  net.publishSite("shop.zarn", shop.pin(), shop.ip());
  net.publishSite("liar.zarn", std::string(64, 'b'), shop.ip());
  test::LocalAuthority device, browser;
  Service svc;
  configure(svc, net, device, browser);
  ASSERT_TRUE(svc.Start());
  const std::string proxy = "http://127.0.0.1:" + std::to_string(svc.ProxyPort());
  auto fetch = [&](const std::string& target, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--cacert", browser.rootFile, "-x", proxy};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("https://check.fenra" + target);
    return test::curlFetch(args);
  };
  for (const char* site : {"https://shop.zarn/", "https://liar.zarn/"}) {
    runCurl({"--cacert", browser.rootFile, "-x", proxy, "-o", "/dev/null", site});
  }

  const std::string extension = "chrome-extension://" + std::string(builtin::toolbarExtensionId);
  struct Case {
    std::vector<std::string> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {{}, 200},  // a program, or the address typed
      {{"-H", "Sec-Fetch-Site: none"}, 200},
      {{"-H", "Sec-Fetch-Site: same-origin"}, 200},
      {{"-H", "Origin: " + extension, "-H", "Sec-Fetch-Site: none"}, 200},
      {{"-H", "Origin: https://sites.fenra", "-H", "Sec-Fetch-Site: cross-site"}, 200},
      // What a zarn site's page can make the browser send.
      {{"-H", "Sec-Fetch-Site: cross-site"}, 403},
      {{"-H", "Sec-Fetch-Site: same-site"}, 403},
      {{"-H", "Origin: https://shop.zarn", "-H", "Sec-Fetch-Site: cross-site"}, 403},
      {{"-H", "Origin: null"}, 403},
      {{"-H", "Origin: chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "no headers" : c.headers[1]);
    auto r = fetch("/name?q=shop.zarn", c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.body.find("shop.zarn"), std::string::npos);
      continue;
    }
    EXPECT_NE(r.headers.find("Content-Type: application/json"), std::string::npos);
    EXPECT_NE(r.headers.find("Cache-Control: no-store"), std::string::npos);
  }
  // The extension's origin may read it across origins.
  EXPECT_NE(fetch("/name?q=shop.zarn", {"-H", "Origin: " + extension})
                .headers.find("Access-Control-Allow-Origin: " + extension),
            std::string::npos);

  struct Report {
    std::string query;
    std::string has;
  };
  const std::vector<Report> reports = {
      {"shop.zarn", "\"verified\":true,\"keys\":[\"" + shop.pin() + "\"]"},
      {"https%3A%2F%2FShop.Zarn%2Fcart", "\"name\":\"shop.zarn\""},
      {"liar.zarn",
       "\"verified\":false,\"problem\":\"the site presented a key that does not match"},
      {"liar.zarn", "\"headline\":\"This is not the site it claims to be\""},
      // The headline in the language the toolbar asks for, or the browser's.
      {"liar.zarn&lang=de", "\"headline\":\"Das ist nicht die Website, die sie vorgibt zu sein\""},
      {"liar.zarn&lang=cs", "\"headline\":\"Tohle není web, za který se vydává\""},
      {"example.com", "\"name\":\"example.com\",\"in_zone\":false,\"known\":false"},
      {"check.fenra", "\"local\":true"},
  };
  for (const auto& rep : reports) {
    SCOPED_TRACE(rep.query);
    auto r = fetch("/name?q=" + rep.query, {});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(rep.has), std::string::npos) << r.body;
  }
  EXPECT_NE(fetch("/name?q=liar.zarn", {"-H", "Accept-Language: ru, en;q=0.5"})
                .body.find("\"headline\":\"Это не тот сайт, за который он себя выдаёт\""),
            std::string::npos);
  EXPECT_EQ(fetch("/name", {}).status, 400);
  EXPECT_EQ(fetch("/name?q=shop.zarn", {"--data", "x=1"}).status, 405);
  // The check page itself marks each name's entry for the toolbar's link.
  EXPECT_NE(fetch("/", {}).body.find("id=\"shop.zarn\""), std::string::npos);
  svc.Stop();
}

TEST(LocalPages, ServedThroughTheProxyAndAtTheStatusPath) {
  test::Devnet net(2);
  test::OriginSite shop("shop.zarn");
  shop.put("hello", "hello\n");
  net.publishSite("shop.zarn", shop.pin(), shop.ip());
  test::LocalAuthority device, browser;

  std::vector<std::pair<std::string, Pieces>> saved;
  Service svc;
  configure(svc, net, device, browser);
  pages::BridgeSettings hooks;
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

// A page that links to itself with absolute https:// addresses is delivered as it is, and the
// check page lists its site as verified with the report as a note, not as refused.
TEST(LocalPages, ASelfLinkingPageIsVerifiedWithANote) {
  test::Devnet net(2);
  test::OriginSite shop("shop.zarn");
  const std::string html = "<a href=\"https://shop.zarn/next.html\">next</a>\n";
  shop.put("self.html", html);
  net.publishSite("shop.zarn", shop.pin(), shop.ip());
  test::LocalAuthority device, browser;
  Service svc;
  configure(svc, net, device, browser);
  ASSERT_TRUE(svc.Start());
  const std::string proxy = "http://127.0.0.1:" + std::to_string(svc.ProxyPort());

  const auto reply =
      test::curlFetch({"--cacert", browser.rootFile, "-x", proxy, "https://shop.zarn/self.html"});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, html);
  ASSERT_TRUE(test::eventually([&] {
    auto e = svc.journal()->find("shop.zarn");
    return e && !e->Note.empty();
  }));
  const auto entry = svc.journal()->find("shop.zarn");
  EXPECT_TRUE(entry->Verified);
  EXPECT_EQ(entry->Digests, std::vector<std::string>{shop.pin()});
  EXPECT_TRUE(entry->Problem.empty()) << entry->Problem;
  EXPECT_NE(entry->Note.find("https://shop.zarn/next.html"), std::string::npos) << entry->Note;

  const auto page = runCurl({"--cacert", browser.rootFile, "-x", proxy, "https://check.fenra/"});
  EXPECT_NE(page.output.find("<code>" + shop.pin() + "</code>"), std::string::npos);
  EXPECT_NE(page.output.find("links to itself with absolute https:// URLs"), std::string::npos);
  EXPECT_EQ(page.output.find(">Refused<"), std::string::npos) << page.output;
  const auto info = svc.NameInfo("shop.zarn");
  EXPECT_TRUE(info.verified);
  EXPECT_NE(info.JSON().find("\"note\":"), std::string::npos) << info.JSON();
  svc.Stop();
}

// Text as the browser shows it from the page's escaped HTML.
std::string unescaped(std::string html) {
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    for (auto at = html.find(from); at != std::string::npos; at = html.find(from, at + 1)) {
      html.replace(at, from.size(), to);
    }
  }
  return html;
}

// "Read it yourself": each record is shown under the key its zone's contract keeps it by, and the
// ready command, pasted into a shell, reads from the first provider the very record the bridge
// checked the site against.
TEST(LocalPages, ReadItYourselfShowsTheZonesKeysAndACommandThatReadsTheRecord) {
  test::Devnet net(2);
  net.addZone("shop.zarn");
  test::OriginSite www("www.shop.zarn");
  struct Case {
    std::string site, key, addrKey, zone;
  };
  const std::vector<Case> cases = {
      {"www.shop.zarn", "_443._tcp.www,TLSA", "www,A", "shop.zarn"},
      {"shop.zarn", "_443._tcp.,TLSA", ".,A", "shop.zarn"},
      {"other.zarn", "_443._tcp.other,TLSA", "other,A", "zarn"},
  };
  for (const auto& c : cases) net.publishSite(c.site, www.pin(), www.ip());
  test::LocalAuthority device, browser;
  Service svc;
  configure(svc, net, device, browser);
  // Sepolia providers to the pages (anvil ignores the query): the records are shown.
  for (auto& url : svc.Chain->RPCURLs) url += "/?net=sepolia";
  ASSERT_TRUE(svc.Start());
  const std::string proxy = "http://127.0.0.1:" + std::to_string(svc.ProxyPort());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.site);
    runCurl({"--cacert", browser.rootFile, "-x", proxy, "-o", "/dev/null", "https://" + c.site});
    const auto used = svc.Chain->RecordOf(c.site);
    ASSERT_TRUE(used && !used->empty());
    const auto page =
        runCurl({"--cacert", browser.rootFile, "-x", proxy, "https://check.fenra/"}).output;
    const auto card = page.find("id=\"" + c.site + "\"");
    ASSERT_NE(card, std::string::npos) << page;
    const auto cardText = page.substr(card, page.find("</details>", card) - card);
    EXPECT_NE(cardText.find("<code>" + c.key + "</code> in the zone " + c.zone + "</h3>"),
              std::string::npos)
        << cardText;
    EXPECT_NE(cardText.find("<code>" + c.addrKey + "</code> in the zone " + c.zone),
              std::string::npos)
        << cardText;

    // The newest entry's command, beside the description of the call.
    EXPECT_NE(page.find("Ready to paste: the same call for " + c.site), std::string::npos);
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(page, m, std::regex("<code class=\"hex command\">([^<]*)</code>")));
    const std::string command = unescaped(m[1].str());
    EXPECT_NE(command.find(net.rpcUrls().front()), std::string::npos) << command;
    const auto ran = test::runProgram({"sh", "-c", command});
    ASSERT_EQ(ran.exitCode, 0) << command << "\n" << ran.output;
    const auto answer = sources::parseRpcAnswer("the pasted command", ran.output);
    ASSERT_TRUE(answer) << answer.error().message() << "\n" << ran.output;
    const auto record = sources::decodeResolveAnswer(*answer);
    ASSERT_TRUE(record && record->found) << ran.output;
    EXPECT_EQ(record->record, *used);
    EXPECT_EQ(record->zone, net.zoneContract(c.zone));
  }
  svc.Stop();
}

}  // namespace
}  // namespace fenra::bridge
