// The whole service in the direct mode: a chain of anvil nodes, nginx sites, curl as the
// browser; the start checks; the trust operations against an NSS database through certutil.
#include "altls/service/service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "clientflow/trust.hpp"
#include "fixtures/devnet.hpp"
#include "fixtures/local_authority.hpp"
#include "fixtures/origin_site.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fenra::bridge {
namespace {

using service::Service;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Runs a real Service in the test process and checks it from outside: curl fetches sites through
// its proxy, certutil lists what it put in a certificate database, and the callbacks and journal
// show what it reported. The first test takes one Service through start, traffic, stop and a
// second start with other settings, so its steps depend on their order. The other two need no
// chain: one feeds Start a table of unusable settings, the other installs and removes a root in a
// temporary database. All of them use the zone list below.
const std::vector<std::string> builtIn = {"zarn", "fenra", "zrn"};

// Agreement is 2, the same number its caller passes to Devnet, so look at both when changing
// either.
std::shared_ptr<sources::ChainPins> readerOf(const test::Devnet& net) {
  auto r = std::make_shared<sources::ChainPins>();
  r->RPCURLs = net.rpcUrls();
  r->Registry = net.registry();
  r->Agreement = 2;
  return r;
}

bool accepts(int port) { return test::portOpen(port); }

TEST(Service, ServesZarnSitesThroughTheProxy) {
  test::Devnet net(2);
  test::OriginSite shop("shop.zarn");
  shop.put("hello", "hello from the shop\n");
  net.publishSite("shop.zarn", shop.pin(), shop.ip());
  // Gets an address record but no published pin, while shop.zarn gets both. It points at the same
  // server, so the missing pin is what sets the two names apart.
  net.setRecord("nokey.zarn", "A", "300," + shop.ip());
  test::LocalAuthority device(builtIn);
  const std::string& rootFile = device.rootFile;

  // Something else already holds the preferred proxy address.
  asio::io_context ioc;
  // Port 0 lets the kernel pick a free port. The acceptor stays open to the end of the test, so
  // the port remains occupied during both starts.
  tcp::acceptor taken(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int takenPort = taken.local_endpoint().port();

  // The callbacks below capture these by reference, so they are declared before svc and outlive
  // it. The mutex is there because the callbacks need not run on the test's thread.
  std::mutex mu;
  std::vector<std::string> verified, refused;
  Service svc;
  svc.Direct = true;
  svc.Zones = builtIn;
  svc.Chain = readerOf(net);
  svc.CA = device.ca;
  // Start is expected to succeed although this address is occupied; the proxy then listens on
  // another port, which is why ProxyPort is read back below.
  svc.ProxyListen = "127.0.0.1:" + std::to_string(takenPort);
  svc.OnVerified = [&](const std::string& host, const sources::PinSet&) {
    std::lock_guard lock(mu);
    verified.push_back(host);
  };
  svc.OnError = [&](const std::string& host, const Error&) {
    std::lock_guard lock(mu);
    refused.push_back(host);
  };
  ASSERT_TRUE(svc.Start());
  ASSERT_TRUE(svc.Start());  // already running: nothing changes
  EXPECT_TRUE(svc.Running());
  const int proxyPort = svc.ProxyPort();
  EXPECT_NE(proxyPort, 0);
  EXPECT_NE(proxyPort, takenPort);
  auto [httpPort, httpsPort] = svc.Ports();
  EXPECT_TRUE(accepts(httpPort));
  EXPECT_TRUE(accepts(httpsPort));
  // Bound to the listen host only: another address of this machine is refused.
  for (int port : {proxyPort, httpPort, httpsPort}) {
    tcp::socket other(ioc);
    boost::system::error_code ec;
    other.connect(tcp::endpoint(asio::ip::make_address("127.0.0.2"), port), ec);
    EXPECT_TRUE(ec) << port;
  }
  // ProxyAuth is off, so both strings are empty. ProxyCA is not set yet, so the proxy's authority
  // is the same one as CA.
  EXPECT_EQ(svc.ProxyCredentials(), (std::pair<std::string, std::string>{}));
  EXPECT_EQ(svc.ProxyAuthority(), device.ca);

  const std::string proxy = "http://127.0.0.1:" + std::to_string(proxyPort);
  auto page = test::runCurl({"--cacert", rootFile, "-x", proxy, "https://shop.zarn/hello"});
  EXPECT_EQ(page.output, "hello from the shop\n");
  auto plain = test::runCurl({"-x", proxy, "http://shop.zarn/hello"});
  EXPECT_EQ(plain.output, "hello from the shop\n");
  // Fetched from the proxy port itself, without -x. The closing quote and semicolon in the
  // expected text show that nothing, such as a DIRECT fallback, follows the proxy in that string.
  auto pac = test::runCurl({proxy + "/proxy.pac"});
  EXPECT_NE(pac.output.find("PROXY 127.0.0.1:" + std::to_string(proxyPort) + "\";"),
            std::string::npos)
      << pac.output;
  // A page and its favicon on one connection.
  auto nokey =
      test::runCurl({"--cacert", rootFile, "-x", proxy, "https://nokey.zarn/", "-w", "%{http_code}",
                     "-o", "/dev/null", "https://nokey.zarn/favicon.ico", "-o", "/dev/null"});
  // Bodies go to /dev/null and -w prints one status per transfer, so the output is two codes run
  // together; 200200 would mean that both requests were served.
  EXPECT_NE(nokey.output, "200200");
  // http_connect is the proxy's own answer to CONNECT, so 403 means the name outside the zones was
  // turned away before any tunnel existed.
  auto outside = test::runCurl({"-x", proxy, "https://example.com/", "-w", "%{http_connect}"});
  EXPECT_TRUE(outside.output.ends_with("403")) << outside.output;

  auto entries = svc.journal()->snapshot();
  std::map<std::string, bool> byName;
  for (const auto& e : entries) byName[e.Name] = e.Verified;
  EXPECT_EQ(byName["shop.zarn"], true);
  // Must come before the lookup below: operator[] would add a missing name with the value false,
  // and the check would pass for a site that was never recorded.
  ASSERT_TRUE(byName.contains("nokey.zarn"));
  EXPECT_EQ(byName["nokey.zarn"], false);
  {
    std::lock_guard lock(mu);
    EXPECT_NE(std::find(verified.begin(), verified.end(), "shop.zarn"), verified.end());
    EXPECT_NE(std::find(refused.begin(), refused.end(), "nokey.zarn"), refused.end());
    // Checked for the leaf, the https request and the plain one, and refused twice: one event
    // each.
    EXPECT_EQ(std::count(verified.begin(), verified.end(), "shop.zarn"), 1);
    EXPECT_EQ(std::count(refused.begin(), refused.end(), "nokey.zarn"), 1);
  }

  svc.Stop();
  // A second Stop on a stopped service must do nothing. The port numbers saved earlier are still
  // needed below to check that the listeners are closed, since the service now reports 0.
  svc.Stop();
  EXPECT_FALSE(svc.Running());
  EXPECT_EQ(svc.ProxyPort(), 0);
  EXPECT_EQ(svc.Ports(), (std::pair<int, int>{0, 0}));
  EXPECT_FALSE(accepts(proxyPort));
  EXPECT_FALSE(accepts(httpPort));
  EXPECT_FALSE(accepts(httpsPort));

  // A new start: new listeners, a new journal, credentials while running, and the browser's
  // own authority on the proxy.
  test::LocalAuthority browser(builtIn);
  const std::string& browserRoot = browser.rootFile;
  // Takes effect on ProxyAuthority at once, before the next Start.
  svc.ProxyCA = browser.ca;
  EXPECT_EQ(svc.ProxyAuthority(), browser.ca);
  svc.ProxyAuth = true;
  ASSERT_TRUE(svc.Start());
  EXPECT_TRUE(svc.journal()->snapshot().empty());
  auto [user, pass] = svc.ProxyCredentials();
  EXPECT_TRUE(user.starts_with("fenra-"));
  const std::string proxy2 = "http://127.0.0.1:" + std::to_string(svc.ProxyPort());
  // No credentials are sent, so the proxy answers CONNECT with 407 and curl never gets as far as
  // checking a certificate; which root it is given does not matter here.
  auto denied = test::runCurl(
      {"--cacert", rootFile, "-x", proxy2, "https://shop.zarn/hello", "-w", "%{http_connect}"});
  EXPECT_TRUE(denied.output.ends_with("407")) << denied.output;
  auto allowed = test::runCurl({"--cacert", browserRoot, "-x", proxy2, "--proxy-user",
                                user + ":" + pass, "https://shop.zarn/hello"});
  EXPECT_EQ(allowed.output, "hello from the shop\n");
  // The login is right but curl trusts only the device root, while the proxy now uses the
  // browser's authority. The handshake fails, no body arrives, and the output holds just the -w
  // value.
  auto otherRoot =
      test::runCurl({"--cacert", rootFile, "-x", proxy2, "--proxy-user", user + ":" + pass,
                     "https://shop.zarn/hello", "-w", "%{ssl_verify_result}"});
  EXPECT_FALSE(otherRoot.output.starts_with("hello")) << otherRoot.output;
  svc.Stop();
  EXPECT_EQ(svc.ProxyCredentials(), (std::pair<std::string, std::string>{}));
}

// Each case starts from a Service with Direct and Zones set and no chain, and its setup changes
// that to reach one refusal. A refused Start must leave nothing running and no proxy port.
TEST(Service, StartRefusesIncompleteConfigurations) {
  auto reader = [](std::vector<std::string> urls, std::string registry) {
    auto r = std::make_shared<sources::ChainPins>();
    r->RPCURLs = std::move(urls);
    r->Registry = std::move(registry);
    return r;
  };
  const std::string registry = "0x5fbdb2315678afecb367f032d93f642f64180aa3";
  // Fails if it is ever called; for the cases below it matters only that a dialer is set.
  DialFn dial = [](const Context&, std::string,
                   std::string) -> asio::awaitable<Result<tcp::socket>> {
    co_return fail(Error("no"));
  };
  struct Case {
    std::string label;
    std::function<void(Service&)> setup;
    std::string message;
  } cases[] = {
      {"no chain", [](Service&) {}, "altls: the direct mode needs a chain reader"},
      {"no registry", [&](Service& s) { s.Chain = reader({"http://127.0.0.1:1"}, ""); },
       "altls: the direct mode reads the chain itself, and no RPC or registry is configured"},
      {"no providers", [&](Service& s) { s.Chain = reader({}, registry); },
       "altls: the direct mode reads the chain itself, and no RPC or registry is configured"},
      {"a tunnel dialer",
       [&](Service& s) {
         // The chain reader is complete here, so the dialer is the only thing left to refuse.
         s.Chain = reader({"http://127.0.0.1:1"}, registry);
         s.Dial = dial;
       },
       "altls: the direct mode was given a tunnel dialer — refusing to guess which path was "
       "meant"},
      {"a chain with its own dialer",
       [&](Service& s) {
         s.Chain = reader({"http://127.0.0.1:1"}, registry);
         s.Chain->Dial = dial;
       },
       "altls: the direct mode was given a tunnel dialer — refusing to guess which path was "
       "meant"},
      {"no zones",
       [&](Service& s) {
         s.Chain = reader({"http://127.0.0.1:1"}, registry);
         s.Zones.clear();
       },
       "altls: the direct mode needs the zones its proxy serves"},
      {"tunnel without resolver", [](Service& s) { s.Direct = false; },
       "altls: no resolver address — the zarn internet cannot verify anything"},
      {"listen host that is no address of this machine",
       [&](Service& s) {
         // An address from the block reserved for documentation, which a machine does not normally
         // have, so the settings are complete and the failure comes from the bind itself.
         s.Chain = reader({"http://127.0.0.1:1"}, registry);
         s.Listen = "192.0.2.1";
       },
       "altls: bind the http bridge: "},
  };
  for (const auto& c : cases) {
    Service s;
    s.Direct = true;
    s.Zones = builtIn;
    c.setup(s);
    auto st = s.Start();
    ASSERT_FALSE(st) << c.label;
    // Compared as a prefix because the bind message continues with details that are not fixed
    // here.
    EXPECT_TRUE(st.error().message().starts_with(c.message))
        << c.label << ": " << st.error().message();
    EXPECT_FALSE(s.Running()) << c.label;
    EXPECT_EQ(s.ProxyPort(), 0) << c.label;
  }
}

// Walks through three states: no authority, root installed, root removed. The authority's files
// and the database share one temporary folder, so the user's own certificate stores are not
// touched.
TEST(Service, TrustOperationsOverAnNSSDatabase) {
  test::TempDir dir;
  const std::string db = dir.path() + "/nssdb";
  std::vector<std::pair<std::string, std::vector<std::string>>> told;
  Service s;
  s.OnTrustChange = [&](const std::string& what, const std::vector<authority::Result>& r) {
    told.emplace_back(what, clientflow::formatTrustResults(what, r));
  };
  // Without a CA both operations return a single entry for "all" with neither flag set, and
  // OnTrustChange is not called.
  auto none = s.InstallTrust(Context());
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0],
            (authority::Result{"all", false, false, "there is no local authority to install"}));
  auto noneRemoved = s.RemoveTrust(Context());
  ASSERT_EQ(noneRemoved.size(), 1u);
  EXPECT_EQ(noneRemoved[0].Detail, "there is no local authority to remove");
  EXPECT_TRUE(told.empty());

  auto ca = authority::OpenLocalCA(dir.path(), builtIn);
  ASSERT_TRUE(ca);
  s.CA = *ca;
  // Limits the operations to this one database, hence exactly one result from each call below.
  s.TrustStores =
      authority::Stores{std::make_shared<authority::nssStore>(ExecRunner, db, "Test NSS", true)};
  auto installed = s.InstallTrust(Context());
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_TRUE(installed[0].Done) << installed[0].Detail;
  EXPECT_FALSE((*ca)->NeedsInstall());
  // The label comes from the root's fingerprint, so the same text can be looked for in certutil's
  // listing after the install and again after the removal.
  const std::string label = authority::trustStoreLabel((*ca)->RootFingerprint());
  auto listed = test::runProgram({"certutil", "-L", "-d", "sql:" + db});
  EXPECT_NE(listed.output.find(label), std::string::npos) << listed.output;

  auto removed = s.RemoveTrust(Context());
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_TRUE(removed[0].Done) << removed[0].Detail;
  listed = test::runProgram({"certutil", "-L", "-d", "sql:" + db});
  EXPECT_EQ(listed.output.find(label), std::string::npos) << listed.output;
  // Removal turns NeedsInstall back on, the reverse of what the install did.
  EXPECT_TRUE((*ca)->NeedsInstall());

  // Two events, one for the install and one for the removal; the two earlier calls without an
  // authority added none.
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].first, "installed the root");
  EXPECT_EQ(told[0].second, std::vector<std::string>{"Test NSS: installed the root — done"});
  EXPECT_EQ(told[1].second, std::vector<std::string>{"Test NSS: removed the root — done"});
}

}  // namespace
}  // namespace fenra::bridge
