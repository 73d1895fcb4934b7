// The proxy front and the TLS front against real clients (curl, openssl s_client) and a real
// origin (openssl s_server) for passthrough.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "altls/bridge/bridge.hpp"
#include "altls/bridge/proxy_front.hpp"
#include "altls/bridge/tls_front.hpp"
#include "altls/sources/chain_pins.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "fixtures/local_authority.hpp"
#include "fixtures/origin_site.hpp"
#include "support/client_hello.hpp"
#include "support/cut_relay.hpp"
#include "support/eventually.hpp"
#include "support/io_runner.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/site_table.hpp"
#include "support/temp_dir.hpp"

namespace fenra::bridge {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using namespace std::chrono_literals;

using TablePins = test::SiteTable;

void setServerName(SSL* s, const std::string& name) {
  SSL_ctrl(s, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
           const_cast<char*>(name.c_str()));
}

// Runs a serve loop until its listener closes.
template <typename Serve>
void spawnServe(asio::io_context& ioc, Serve serve) {
  asio::co_spawn(
      ioc,
      [serve = std::move(serve)]() mutable -> asio::awaitable<void> { (void)co_await serve(); },
      asio::detached);
}

// The subject organisation and unit of the leaf a TLS server presents for the name.
std::pair<std::string, std::string> leafNote(asio::io_context& ioc, tcp::endpoint at,
                                             const std::string& name) {
  ssl::context ctx(ssl::context::tls_client);
  ssl::stream<tcp::socket> tls(ioc, ctx);
  setServerName(tls.native_handle(), name);
  tls.next_layer().connect(at);
  tls.handshake(ssl::stream_base::client);
  X509* leaf = SSL_get0_peer_certificate(tls.native_handle());
  auto field = [&](int nid) {
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), nid, buf, sizeof buf);
    return std::string(buf);
  };
  auto out = std::pair{field(NID_organizationName), field(NID_organizationalUnitName)};
  boost::system::error_code ignored;
  tls.next_layer().close(ignored);
  return out;
}

struct Fronts : ::testing::Test {
  test::IoRunner io{2};
  test::TempDir dir;
  test::LocalAuthority device;
  std::shared_ptr<TablePins> pins = std::make_shared<TablePins>();
  std::shared_ptr<Bridge> bridge = std::make_shared<Bridge>();
  std::shared_ptr<TLSFront> tlsFront = std::make_shared<TLSFront>();
  std::shared_ptr<ProxyFront> proxy = std::make_shared<ProxyFront>();
  std::unique_ptr<tcp::acceptor> proxyLn, tlsLn;
  Context serving = Context().child();
  std::unique_ptr<test::OriginSite> site;

  std::mutex mu;
  std::vector<std::pair<std::string, Error>> errors;
  std::vector<std::string> verified;

  void SetUp() override {
    site = std::make_unique<test::OriginSite>("site.zarn");
    site->put("a", "page a\n");
    site->put("plain", "page plain\n");
    pins->set("site.zarn", {site->pin()}, site->address());

    auto onError = [this](const std::string& host, const Error& e) {
      std::lock_guard lock(mu);
      errors.emplace_back(host, e);
    };
    auto onVerified = [this](const std::string& host, const sources::PinSet&) {
      std::lock_guard lock(mu);
      verified.push_back(host);
    };
    auto policy = std::make_shared<OriginPolicy>();
    policy->Pins = pins;
    policy->OnVerified = onVerified;
    policy->OnError = onError;
    bridge->Policy = policy;
    tlsFront->Policy = bridge->Policy;
    tlsFront->CA = device.ca;
    tlsFront->Bridge = bridge;

    proxy->Zones = {"zarn", "fenra", "zrn"};
    proxy->TLS = tlsFront;
    proxy->HTTP = bridge->Handler();
  }

  void TearDown() override {
    serving.cancel();
    // Closed on the serving threads, and waited for: the listener goes with this fixture.
    std::promise<void> closed;
    asio::post(io.context(), [this, &closed] {
      if (tlsLn) tlsLn->close();
      closed.set_value();
    });
    closed.get_future().wait();
    std::this_thread::sleep_for(50ms);
  }

  std::string proxyAddr() const {
    return "127.0.0.1:" + std::to_string(proxyLn->local_endpoint().port());
  }
  int tlsPort() const { return tlsLn->local_endpoint().port(); }

  // Connects straight to the TLS front, as a browser that asked for host, and shakes hands.
  void connectTls(ssl::stream<tcp::socket>& tls, const std::string& host) const {
    setServerName(tls.native_handle(), host);
    tls.next_layer().connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(tlsPort())));
    tls.handshake(ssl::stream_base::client);
  }

  void start(ServerLimits limits = {}) {
    auto loopback = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    proxyLn = std::make_unique<tcp::acceptor>(io.context(), loopback);
    tlsLn = std::make_unique<tcp::acceptor>(io.context(), loopback);
    proxy->PAC = PAC(proxy->Zones, proxyAddr(), "");
    spawnServe(io.context(), [this, limits] {
      return serveListener(*proxyLn, proxyHandler(proxy), limits, serving);
    });
    spawnServe(io.context(), [this] { return tlsFront->Serve(*tlsLn, serving); });
  }

  std::vector<std::pair<std::string, Error>> takeErrors(std::size_t atLeast) {
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lock(mu);
        if (errors.size() >= atLeast) return std::exchange(errors, {});
      }
      std::this_thread::sleep_for(50ms);
    }
    std::lock_guard lock(mu);
    return std::exchange(errors, {});
  }

  static test::ProgramResult curl(const std::vector<std::string>& args) {
    return test::runCurl(args, 10);
  }
};

TEST_F(Fronts, CurlThroughTheProxy) {
  start();
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string out;  // the whole standard output (body, then the -w text)
  } cases[] = {
      {"https through CONNECT, leaf trusted through the device's root",
       {"--cacert", device.rootFile, "-x", "http://" + proxyAddr(), "https://Site.Zarn/a", "-w",
        " %{http_connect} %{ssl_verify_result}"},
       "page a\n 200 0"},
      {"plain http through the proxy",
       {"-x", "http://" + proxyAddr(), "http://site.zarn/plain", "-w", " %{http_code}"},
       "page plain\n 200"},
      {"https outside the zones",
       {"-x", "http://" + proxyAddr(), "https://example.com/", "-w", "%{http_connect}"},
       "403"},
      {"https to another port",
       {"-x", "http://" + proxyAddr(), "https://site.zarn:8443/", "-w", "%{http_connect}"},
       "403"},
      {"http outside the zones",
       {"-x", "http://" + proxyAddr(), "http://example.com/", "-w", " %{http_code}"},
       "this proxy serves only Fenra Internet sites over http:// and https://\n 403"},
      {"http to another port",
       {"-x", "http://" + proxyAddr(), "http://site.zarn:8080/", "-w", " %{http_code}"},
       "this proxy serves only Fenra Internet sites over http:// and https://\n 403"},
      {"not a proxy request",
       {"http://" + proxyAddr() + "/", "-w", " %{http_code}"},
       "not a proxy request\n 400"},
  };
  for (const auto& c : cases) {
    auto r = curl(c.args);
    EXPECT_TRUE(r.output.ends_with(c.out)) << c.label << ": " << r.output;
  }

  // The PAC file, and the leaf's note as curl sees it.
  auto pac = curl({"http://" + proxyAddr() + "/proxy.pac", "-D", "-"});
  EXPECT_NE(pac.output.find("application/x-ns-proxy-autoconfig"), std::string::npos);
  EXPECT_NE(pac.output.find(proxy->PAC), std::string::npos) << pac.output;
  EXPECT_NE(pac.output.find("PROXY " + proxyAddr() + "\";"), std::string::npos);
  auto verbose = curl(
      {"-v", "--cacert", device.rootFile, "-x", "http://" + proxyAddr(), "https://site.zarn/"});
  EXPECT_NE(verbose.output.find("O=Fenra: checked against the blockchain"), std::string::npos)
      << verbose.output;
}

TEST_F(Fronts, ProxyCredentials) {
  auto creds = NewProxyCreds();
  ASSERT_TRUE(creds);
  proxy->Auth = *creds;
  start();
  const std::vector<std::string> base = {
      "--cacert", device.rootFile,   "-x", "http://" + proxyAddr(), "https://site.zarn/a",
      "-w",       " %{http_connect}"};
  struct Case {
    std::string label;
    std::optional<std::string> user;
    std::string out;
  } cases[] = {
      {"missing", std::nullopt, "407"},
      {"wrong password", creds->User + ":" + creds->Pass.substr(1) + "0", "407"},
      {"wrong user", "fenra-0000000000000000:" + creds->Pass, "407"},
      {"right", creds->User + ":" + creds->Pass, "page a\n 200"},
  };
  for (const auto& c : cases) {
    auto args = base;
    if (c.user) args.insert(args.begin(), {"--proxy-user", *c.user});
    auto r = curl(args);
    EXPECT_TRUE(r.output.ends_with(c.out)) << c.label << ": " << r.output;
  }
  auto pac = curl({"http://" + proxyAddr() + "/proxy.pac", "-w", " %{http_code}"});
  EXPECT_TRUE(pac.output.ends_with(" 200")) << pac.output;
}

TEST_F(Fronts, OpensslClients) {
  start();
  test::TempDir other;
  const std::string otherCA = other.path() + "/other.pem";
  auto made =
      test::runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", other.path() + "/other.key",
                        "-out", otherCA, "-subj", "/CN=not the device", "-days", "2"});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  const std::string connect = "127.0.0.1:" + std::to_string(tlsPort());

  auto ok = test::runProgram(
      {"openssl", "s_client", "-connect", connect, "-servername", "site.zarn", "-CAfile",
       device.rootFile, "-verify_return_error", "-verify_hostname", "site.zarn", "-brief"},
      {}, 20s);
  EXPECT_NE(ok.output.find("Verification: OK"), std::string::npos) << ok.output;
  EXPECT_NE(ok.output.find("Fenra: checked against the blockchain"), std::string::npos);

  auto noName = test::runProgram(
      {"openssl", "s_client", "-connect", connect, "-noservername", "-brief"}, {}, 20s);
  EXPECT_NE(noName.exitCode, 0);
  auto errs = takeErrors(1);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].first, "");
  EXPECT_EQ(errs[0].second.message(),
            "this zarn name has published no TLS key fingerprint: the connection carried no "
            "server name");

  auto distrust =
      test::runProgram({"openssl", "s_client", "-connect", connect, "-servername", "site.zarn",
                        "-CAfile", otherCA, "-verify_return_error", "-brief"},
                       {}, 20s);
  EXPECT_NE(distrust.exitCode, 0);
  errs = takeErrors(1);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].first, "site.zarn");
  EXPECT_TRUE(errs[0].second.is(kinds::Refused)) << errs[0].second.message();

  // A client that sends its hello and hangs up before the handshake is done.
  {
    tcp::socket s(io.context());
    s.connect(tlsLn->local_endpoint());
    asio::write(s, asio::buffer(test::clientHelloBytes("site.zarn")));
    std::this_thread::sleep_for(100ms);
    s.close();
  }
  errs = takeErrors(1);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].first, "site.zarn");
  EXPECT_TRUE(errs[0].second.is(kinds::Closed)) << errs[0].second.message();

  // Random bytes instead of a hello: reported and closed, nothing answered.
  {
    tcp::socket s(io.context());
    s.connect(tlsLn->local_endpoint());
    asio::write(s, asio::buffer(std::string(700, '\x16') + "garbage"));
    std::array<char, 16> buf;
    boost::system::error_code ec;
    const auto n = s.read_some(asio::buffer(buf), ec);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ec, asio::error::eof);
  }
  errs = takeErrors(1);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].first, "");
  EXPECT_TRUE(errs[0].second.message().find("could not read the TLS client hello") !=
              std::string::npos)
      << errs[0].second.message();
}

TEST_F(Fronts, PassthroughOutsideTheAuthority) {
  const std::string key = dir.path() + "/origin.key", crt = dir.path() + "/origin.crt";
  auto made = test::runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", crt,
                                "-subj", "/CN=pinned.other", "-addext",
                                "subjectAltName=DNS:pinned.other", "-days", "2"});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  // The pin: SHA-256 of the DER public key.
  auto der = test::runProgram({"sh", "-c",
                               "openssl x509 -in '" + crt +
                                   "' -pubkey -noout | openssl pkey -pubin -outform DER | "
                                   "openssl dgst -sha256 -r"});
  ASSERT_EQ(der.exitCode, 0) << der.output;
  const std::string pin = der.output.substr(0, 64);

  const int port = test::freeLoopbackPort();
  test::ChildProcess origin({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                             "-cert", crt, "-key", key, "-rev"},
                            {.env = {}, .outputFile = dir.path() + "/origin.log", .workDir = {}});
  ASSERT_TRUE(origin.waitForPort(port)) << origin.output();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  pins->set("pinned.other", {pin}, addr);
  pins->set("wrong.other", {std::string(64, 'b')}, addr);
  start();

  // The client trusts only the origin's own certificate and checks its name.
  ssl::context clientCtx(ssl::context::tls_client);
  clientCtx.load_verify_file(crt);
  clientCtx.set_verify_mode(ssl::verify_peer);
  ssl::stream<tcp::socket> tls(io.context(), clientCtx);
  setServerName(tls.native_handle(), "pinned.other");
  tls.set_verify_callback(ssl::host_name_verification("pinned.other"));
  tls.next_layer().connect(tlsLn->local_endpoint());
  tls.handshake(ssl::stream_base::client);
  const std::string sent = "exact bytes 0123\n";
  asio::write(tls, asio::buffer(sent));
  std::string back(sent.size(), '\0');
  asio::read(tls, asio::buffer(back));
  EXPECT_EQ(back, "3210 setyb tcaxe\n");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(verified, std::vector<std::string>{"pinned.other"});
  }

  // s_server serves one connection at a time.
  boost::system::error_code ignored;
  tls.next_layer().close(ignored);

  // A pinned name whose site shows another key is never spliced.
  tcp::socket s(io.context());
  s.connect(tlsLn->local_endpoint());
  asio::write(s, asio::buffer(test::clientHelloBytes("wrong.other")));
  auto errs = takeErrors(1);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].first, "wrong.other");
  EXPECT_TRUE(errs[0].second.is(kinds::KeyMismatch)) << errs[0].second.message();
  // And a name with neither pins nor the authority's cover is refused.
  tcp::socket s2(io.context());
  s2.connect(tlsLn->local_endpoint());
  asio::write(s2, asio::buffer(test::clientHelloBytes("nopins.other")));
  errs = takeErrors(1);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].second.message(),
            "this zarn name has published no TLS key fingerprint: nopins.other");
}

// Providers that cannot be reached: the front cannot learn a site's pins. A name the device's
// authority covers is terminated on a leaf whose note says it was not verified, and its request
// gets the page that explains the failure; the site is never asked. The connection is closed
// after the page, so a reload asks again. A passthrough name has no page of ours to show: its
// connection is closed at once.
TEST_F(Fronts, AChainThatCannotBeReadIsExplainedOnCoveredNames) {
  auto chain = std::make_shared<sources::ChainPins>();
  for (int i = 0; i < 2; ++i) {
    chain->RPCURLs.push_back("http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/");
  }
  chain->Registry = "0x" + std::string(40, '1');
  auto policy = std::make_shared<OriginPolicy>(*bridge->Policy);
  policy->Pins = chain;
  bridge->Policy = policy;
  tlsFront->Policy = policy;
  start();

  auto r = curl({"-v", "--cacert", device.rootFile, "-x", "http://" + proxyAddr(),
                 "https://site.zarn/a", "https://site.zarn/plain", "-w", "[%{http_code}]"});
  EXPECT_NE(r.output.find("O=Fenra: site NOT verified"), std::string::npos) << r.output;
  std::size_t pages = 0;
  for (std::size_t at = 0;
       (at = r.output.find("could not be checked against the chain</h1>", at)) != std::string::npos;
       ++at) {
    ++pages;
  }
  EXPECT_EQ(pages, 2u) << r.output;
  EXPECT_NE(r.output.find("[502]"), std::string::npos);
  EXPECT_EQ(r.output.find("page a"), std::string::npos);
  EXPECT_EQ(files::readFile(site->accessLog()).value_or(""), "");
  // One report per connection, made by the front's lookup.
  auto errs = takeErrors(2);
  ASSERT_EQ(errs.size(), 2u);
  for (const auto& [host, err] : errs) {
    EXPECT_EQ(host, "site.zarn");
    EXPECT_TRUE(err.is(kinds::Chain)) << err.message();
  }

  tcp::socket s(io.context());
  s.connect(tlsLn->local_endpoint());
  asio::write(s, asio::buffer(test::clientHelloBytes("pinned.other")));
  char byte = 0;
  boost::system::error_code ec;
  EXPECT_EQ(asio::read(s, asio::buffer(&byte, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  errs = takeErrors(1);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].first, "pinned.other");
  EXPECT_TRUE(errs[0].second.is(kinds::Chain)) << errs[0].second.message();
  chain->ForgetConnections();
}

// A pinned name passed through whole is probed and dialled by the same rule as the bridge's own
// connections: without local addresses allowed, a name on a loopback address is never dialled.
TEST_F(Fronts, PassthroughNeverDialsALocalAddressUnlessAllowed) {
  test::CutRelay internal(site->address(), test::RelayFault::Cut, 0);
  pins->set("pinned.other", {site->pin()}, internal.address());
  auto strict = std::make_shared<OriginPolicy>(*bridge->Policy);
  strict->AllowLocalAddresses = false;
  bridge->Policy = strict;
  tlsFront->Policy = strict;
  start();
  tcp::socket s(io.context());
  s.connect(tlsLn->local_endpoint());
  asio::write(s, asio::buffer(test::clientHelloBytes("pinned.other")));
  auto errs = takeErrors(1);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].first, "pinned.other");
  EXPECT_TRUE(errs[0].second.is(kinds::LocalAddress)) << errs[0].second.message();
  EXPECT_FALSE(errs[0].second.is(kinds::NoAnswer)) << errs[0].second.message();
  EXPECT_EQ(internal.accepted(), 0);
}

TEST_F(Fronts, PipelinedBytesReachTheTLSFrontFirst) {
  start();
  const std::string hello = test::clientHelloBytes("Site.Zarn");
  tcp::socket s(io.context());
  s.connect(proxyLn->local_endpoint());
  // The first half of the hello rides with the CONNECT request, the rest follows the answer.
  asio::write(s, asio::buffer("CONNECT site.zarn:443 HTTP/1.1\r\nHost: site.zarn:443\r\n\r\n" +
                              hello.substr(0, hello.size() / 2)));
  std::array<char, 39> answer;
  asio::read(s, asio::buffer(answer));
  EXPECT_EQ(std::string_view(answer.data(), answer.size()), connectEstablished);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.available(), 0u);  // nothing more: the peek answers nothing
  asio::write(s, asio::buffer(hello.substr(hello.size() / 2)));
  std::this_thread::sleep_for(200ms);
  s.close();  // the handshake never finishes
  auto errs = takeErrors(1);
  ASSERT_EQ(errs.size(), 1u);
  // The name was read from the two halves in order, and the handshake began for it.
  EXPECT_EQ(errs[0].first, "site.zarn");
  EXPECT_TRUE(errs[0].second.is(kinds::Closed)) << errs[0].second.message();
}

TEST_F(Fronts, LeafNotesSayWhatWasChecked) {
  test::OriginSite impostor("impostor.zarn");
  pins->set("impostor.zarn", {site->pin()}, impostor.address());  // shows another key
  const std::string fake1(64, 'c'), fake2(64, 'd');
  test::OriginSite many("many.zarn");
  pins->set("many.zarn", {many.pin(), fake1, fake2}, many.address());
  tlsFront->Local["check.fenra"] = [](Exchange& ex) -> asio::awaitable<void> {
    co_await writeSimple(ex, http::response<http::string_body>{http::status::ok, 11});
  };
  start();
  struct Case {
    std::string host, org, unit;
  } cases[] = {
      {"site.zarn", "Fenra: checked against the blockchain",
       "site matched on-chain key " + site->pin().substr(0, 16) + "…"},
      {"many.zarn", "Fenra: checked against the blockchain",
       "site matched on-chain key " + many.pin().substr(0, 16) + "… (+2)"},
      {"impostor.zarn", "Fenra: site NOT verified", "the page explains why"},
      {"check.fenra", "Fenra: a page of this computer", "served by Fenra Browser"},
  };
  for (const auto& c : cases) {
    auto [org, unit] = leafNote(io.context(), tlsLn->local_endpoint(), c.host);
    EXPECT_EQ(org, c.org) << c.host;
    EXPECT_EQ(unit, c.unit) << c.host;
  }
}

// A browser that leaves while the site is still asked ends the site's request, whether it closes
// its TLS connection properly or just drops it.
TEST_F(Fronts, BrowserLeavingOverTLSCancelsTheSiteRequest) {
  test::FaultOrigin fault;
  pins->set("stall.zarn", {fault.pin()}, fault.address());
  start();
  for (const bool closeNotify : {false, true}) {
    SCOPED_TRACE(closeNotify ? "close_notify, then close" : "dropped");
    asio::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    ssl::stream<tcp::socket> tls(ioc, ctx);
    connectTls(tls, "stall.zarn");
    asio::write(tls,
                asio::buffer(std::string("GET /stall-head HTTP/1.1\r\nHost: stall.zarn\r\n\r\n")));
    std::this_thread::sleep_for(200ms);  // the request reaches the site, which never answers
    boost::system::error_code ignored;
    if (closeNotify) tls.shutdown(ignored);
    tls.next_layer().close(ignored);
    auto errs = takeErrors(1);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].first, "stall.zarn");
    EXPECT_TRUE(errs[0].second.is(kinds::Cancelled)) << errs[0].second.message();
  }
}

// A kept-alive connection that rests past its time gives its TLS buffers back; its next request
// is served as if it had not.
TEST_F(Fronts, AConnectionThatRestedServesItsNextRequest) {
  tlsFront->Limits.rest = 20ms;
  start();
  asio::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  ssl::stream<tcp::socket> tls(ioc, ctx);
  connectTls(tls, "site.zarn");
  beast::flat_buffer buf;
  for (const char* path : {"/a", "/a", "/plain"}) {
    asio::write(tls,
                asio::buffer("GET " + std::string(path) + " HTTP/1.1\r\nHost: site.zarn\r\n\r\n"));
    http::response<http::string_body> res;
    http::read(tls, buf, res);
    EXPECT_EQ(res.result_int(), 200) << path;
    EXPECT_EQ(res.body(), "page " + std::string(path + 1) + "\n") << path;
    std::this_thread::sleep_for(150ms);
  }
}

// A browser that leaves after a kept-alive request, before or after its connection rested, ends
// the session at once: its hold gives the site connection back, and the next browser connection
// is served on it instead of dialling the site again. A session that missed the end would keep
// the hold until the idle limit, and with enough of them no browser connection could keep one.
TEST_F(Fronts, ABrowserLeavingAKeptConnectionGivesItsSiteConnectionBack) {
  tlsFront->Limits.rest = 20ms;
  start();
  auto* plain = dynamic_cast<PlainTransport*>(bridge->transport().get());
  ASSERT_NE(plain, nullptr);
  enum class Leave { closeNotify, close, reset };
  const struct {
    Leave leave;
    std::chrono::milliseconds after;
    const char* what;
  } cases[] = {
      {Leave::closeNotify, 0ms, "close_notify at once"},
      {Leave::close, 0ms, "closed at once"},
      {Leave::reset, 0ms, "reset at once"},
      {Leave::closeNotify, 100ms, "close_notify after a rest"},
      {Leave::close, 100ms, "closed after a rest"},
      {Leave::reset, 100ms, "reset after a rest"},
  };
  asio::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  beast::flat_buffer buf;
  auto get = [&](ssl::stream<tcp::socket>& tls) {
    asio::write(tls, asio::buffer(std::string("GET /a HTTP/1.1\r\nHost: site.zarn\r\n\r\n")));
    http::response<http::string_body> res;
    http::read(tls, buf, res);
    EXPECT_EQ(res.body(), "page a\n");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    buf.clear();
    ssl::stream<tcp::socket> tls(ioc, ctx);
    connectTls(tls, "site.zarn");
    get(tls);
    ASSERT_TRUE(test::eventually([&] { return plain->heldCount() == 1; }));
    const std::uint64_t made = plain->connectionsMade();
    std::this_thread::sleep_for(c.after);
    boost::system::error_code ignored;
    if (c.leave == Leave::closeNotify) tls.shutdown(ignored);
    if (c.leave == Leave::reset) tls.next_layer().set_option(asio::socket_base::linger(true, 0));
    tls.next_layer().close(ignored);
    EXPECT_TRUE(test::eventually([&] { return plain->heldCount() == 0; }, 3s))
        << "the session still holds its site connection";

    buf.clear();
    ssl::stream<tcp::socket> next(ioc, ctx);
    connectTls(next, "site.zarn");
    get(next);
    EXPECT_EQ(plain->connectionsMade(), made) << "the next connection dialled the site again";
    next.next_layer().close(ignored);
    ASSERT_TRUE(test::eventually([&] { return plain->heldCount() == 0; }));
  }
}

// Past its first MiB a body for a TLS browser is encrypted and sent on another thread while the
// next piece is read from the site: every byte still arrives, in order, whether the browser
// reads as fast as it can or slower than the site sends (the rest of each piece then waits for
// it), with or without a length; a browser that leaves mid-way ends only its own transfer.
TEST_F(Fronts, LargeDownloadsOverTLSArriveWhole) {
  // gzip takes the length away: the body reaches the browser in chunks.
  test::OriginSite big("big.zarn", test::SiteCert::Chain, test::makeSiteKey(),
                       "    location /gz/ {\n"
                       "      gzip on; gzip_types application/octet-stream; gzip_min_length 0;\n"
                       "      rewrite ^/gz/(.*)$ /$1 break;\n"
                       "    }\n");
  std::string data(24 << 20, '\0');
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i < data.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(data.data() + i, &word, 8);
  }
  big.put("big.bin", data);
  big.put("small.txt", "small");
  pins->set("big.zarn", {big.pin()}, big.address());
  start();
  const std::string out = dir.path() + "/out";
  auto fetch = [&](const std::string& path, std::vector<std::string> more, int maxSeconds) {
    std::vector<std::string> args = {"--cacert",
                                     device.rootFile,
                                     "-x",
                                     "http://" + proxyAddr(),
                                     "https://big.zarn" + path,
                                     "-o",
                                     out,
                                     "-w",
                                     "%{http_code} %{size_download}"};
    args.insert(args.end(), more.begin(), more.end());
    return test::runCurl(args, maxSeconds);
  };
  struct Case {
    std::string label;
    std::string path;
    std::vector<std::string> curlArgs;
  } cases[] = {
      {"with a length, read at once", "/big.bin", {}},
      {"with a length, read slower than sent", "/big.bin", {"--limit-rate", "48M"}},
      {"in chunks", "/gz/big.bin", {"--compressed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(out);
    const auto r = fetch(c.path, c.curlArgs, 60);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(r.output.starts_with("200 ")) << r.output;
    auto got = files::readFile(out, 64u << 20);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), data.size());
    EXPECT_TRUE(*got == data) << "the body arrived changed";
  }
  // A browser that gives up mid-way (curl's time limit, code 28).
  const auto cut = fetch("/big.bin", {"--limit-rate", "8M", "--max-time", "1"}, 30);
  EXPECT_EQ(cut.exitCode, 28) << cut.output;
  const auto after = fetch("/small.txt", {}, 30);
  EXPECT_EQ(after.output, "200 5");
}

TEST_F(Fronts, SlowClientsAreCut) {
  ServerLimits limits;
  limits.readHeader = 1s;
  limits.idle = 2s;
  start(limits);
  auto closedAfter = [&](auto&& behave) {
    tcp::socket s(io.context());
    s.connect(proxyLn->local_endpoint());
    const auto t0 = std::chrono::steady_clock::now();
    behave(s);
    std::array<char, 4096> buf;
    boost::system::error_code ec;
    std::string got;
    while (!ec) {
      const auto n = s.read_some(asio::buffer(buf), ec);
      got.append(buf.data(), n);
    }
    return std::pair{std::chrono::steady_clock::now() - t0, got};
  };
  auto [silent, silentGot] = closedAfter([](tcp::socket&) {});
  EXPECT_GE(silent, 900ms);
  EXPECT_LT(silent, 5s);
  EXPECT_EQ(silentGot, "");

  auto [dribble, dribbleGot] = closedAfter([](tcp::socket& s) {
    for (char c : std::string("GET /proxy.pac HTTP/1.1\r\nHost: x\r\nX-Slow: aaaaaaaa")) {
      boost::system::error_code ec;
      asio::write(s, asio::buffer(&c, 1), ec);
      if (ec) break;
      std::this_thread::sleep_for(100ms);
    }
  });
  EXPECT_LT(dribble, 5s);
  EXPECT_EQ(dribbleGot, "");

  auto [idle, idleGot] = closedAfter([](tcp::socket& s) {
    asio::write(s, asio::buffer(std::string("GET /proxy.pac HTTP/1.1\r\nHost: x\r\n\r\n")));
  });
  EXPECT_GE(idle, 1900ms);
  EXPECT_LT(idle, 6s);
  EXPECT_TRUE(idleGot.starts_with("HTTP/1.1 200")) << idleGot;
}

}  // namespace
}  // namespace fenra::bridge
