// The bridge against real sites (nginx on loopback addresses at port 443), a misbehaving origin
// of our own, and curl as the browser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <map>
#include <regex>
#include <sstream>

#include "altls/bridge/bridge.hpp"
#include "altls/bridge/diagnosis.hpp"
#include "altls/sources/chain_pins.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "fixtures/devnet.hpp"
#include "fixtures/origin_site.hpp"
#include "support/cut_relay.hpp"
#include "support/eventually.hpp"
#include "support/http_bridge.hpp"
#include "support/io_runner.hpp"
#include "support/proc_status.hpp"
#include "support/process.hpp"
#include "support/site_table.hpp"
#include "support/temp_dir.hpp"

namespace fenra::bridge {
namespace {

using namespace std::chrono_literals;
using test::openDescriptors;
using ::testing::HasSubstr;
using ::testing::Not;
using tcp = asio::ip::tcp;

// This suite's waits are for the bridge's own work: five seconds is ample.
bool eventually(const std::function<bool()>& cond) { return test::eventually(cond, 5s); }

// A browser connection kept open across requests.
class KeptConnection {
 public:
  explicit KeptConnection(int port) : s_(ioc_) {
    s_.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  }
  std::string get(const std::string& host, const std::string& path) {
    asio::write(s_, asio::buffer("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    http::response<http::string_body> res;
    http::read(s_, buf_, res);
    return res.body();
  }
  void close() { s_.close(); }

 private:
  asio::io_context ioc_;
  tcp::socket s_;
  beast::flat_buffer buf_;
};

// The bridge on a plain-HTTP listener, on three threads, with the origin options given. Its pins
// come from the site table unless another reader is given.
class Harness : public test::HttpBridge {
 public:
  explicit Harness(PlainTransportOptions origin = {},
                   std::shared_ptr<sources::PinSource> pins = nullptr)
      : HttpBridge({.pins = std::move(pins),
                    .origin = origin,
                    .pieces = {},
                    .marks = nullptr,
                    .threads = 3,
                    .dialer = nullptr}) {}
};

constexpr const char* pinA = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr const char* pinB = "2222222222222222222222222222222222222222222222222222222222222222";

TEST(BridgeSites, AcceptsOnlyPinnedKeys) {
  Harness h;
  test::OriginSite good("good.alpha");
  test::OriginSite impostor("impostor.alpha");  // a valid-looking chain, key not pinned
  test::OriginSite expired("expired.alpha", test::SiteCert::SelfSignedExpiredOtherName);
  for (auto* s : {&good, &impostor, &expired}) s->put("index.html", "site body\n");
  h.source->set("good.alpha", {pinA, good.pin(), pinB}, good.address());
  h.source->set("impostor.alpha", {pinA, pinB}, impostor.address());
  h.source->set("expired.alpha", {expired.pin()}, expired.address());
  h.source->set("down.alpha", {pinA}, test::freeLoopbackAddress() + ":443");
  h.source->set("nopin.alpha", {}, good.address());

  struct Case {
    std::string host;
    int status;
    std::string title;  // on the error page
    const Kind* kind;
  };
  const std::vector<Case> cases = {
      {"good.alpha", 200, "", nullptr},
      {"expired.alpha", 200, "", nullptr},
      {"impostor.alpha", 502, "This is not the site it claims to be", &kinds::KeyMismatch},
      {"down.alpha", 502, "The site did not answer", &kinds::NoAnswer},
      {"nopin.alpha", 502, "No key fingerprint published for this name", &kinds::NoKey},
      {"unknown.alpha", 502, "No key fingerprint published for this name", &kinds::NoKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    h.clearErrors();
    auto r = h.get(c.host, "/index.html");
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, "site body\n");
      EXPECT_EQ(h.verified(c.host), 1);
      EXPECT_TRUE(h.errors().empty());
      continue;
    }
    EXPECT_THAT(r.body, HasSubstr("<h1>" + htmlEscape(c.title) + "</h1>"));
    EXPECT_THAT(r.headers, HasSubstr("Cache-Control: no-store"));
    // It runs no script and loads nothing: it is shown at the site's own address.
    EXPECT_THAT(r.headers, HasSubstr("\r\nContent-Security-Policy: default-src 'none'; style-src "
                                     "'unsafe-inline'; img-src data:\r\n"));
    auto errs = h.errors();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].first, c.host);
    EXPECT_TRUE(errs[0].second.is(*c.kind)) << errs[0].second.message();
    EXPECT_EQ(h.verified(c.host), 0);
  }
  // The refusal names the presented key and the pins.
  h.clearErrors();
  h.get("impostor.alpha", "/");
  auto errs = h.errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].second.message(), std::string(kinds::KeyMismatch.message) + " (presented " +
                                          impostor.pin() + ", pinned " + pinA + ", " + pinB + ")");

  // Verify opens one connection and returns the matched pins; the next request uses that
  // connection.
  h.bridge->ForgetIdle();
  auto pins = h.io().run(h.bridge->Verify(Context(), " Good.Alpha.:443 "));
  ASSERT_TRUE(pins.has_value()) << pins.error().message();
  EXPECT_EQ(pins->Digests, (std::vector<std::string>{pinA, good.pin(), pinB}));
  EXPECT_EQ(h.verified("good.alpha"), 2);
  EXPECT_EQ(h.get("good.alpha", "/index.html").body, "site body\n");
  EXPECT_EQ(h.verified("good.alpha"), 2);
}

// Pins and addresses published on a local chain and read by the chain reader.
TEST(BridgeSites, FollowsThePinsOnTheChain) {
  test::Devnet chain(3);
  test::OriginSite shop("shop.zarn");
  test::OriginSite bank("bank.zarn");
  shop.put("index.html", "the shop\n");
  chain.publishSite("shop.zarn", shop.pin(), shop.ip());
  // The bank's record pins another key than the one its server has.
  chain.publishSite("bank.zarn", std::string(64, 'e'), bank.ip());

  auto reader = std::make_shared<sources::ChainPins>();
  reader->RPCURLs = chain.rpcUrls();
  reader->Registry = chain.registry();
  // The bridge alone holds it, so it goes before the harness's io_context, with its connections.
  Harness h({}, std::move(reader));

  auto ok = h.get("Shop.Zarn", "/index.html");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "the shop\n");
  EXPECT_EQ(h.verified("shop.zarn"), 1);
  auto refused = h.get("bank.zarn", "/");
  EXPECT_EQ(refused.status, 502);
  EXPECT_THAT(refused.body, HasSubstr("This is not the site it claims to be"));
  EXPECT_THAT(refused.body, HasSubstr("pinned " + std::string(64, 'e')));
  EXPECT_THAT(h.get("none.zarn", "/").body,
              HasSubstr("No key fingerprint published for this name"));
}

TEST(BridgeSites, RewritesTheRequestAndReviewsTheResponse) {
  Harness h;
  test::OriginSite site("shop.alpha");
  h.source->set("shop.alpha", {site.pin()}, site.address());

  // However the browser writes the host, the site sees the bare name over https.
  for (const std::string host : {"Shop.Alpha.:8443", "SHOP.ALPHA", "shop.alpha.", " shop.alpha "}) {
    SCOPED_TRACE(host);
    auto r = h.get(host, "/headers?q=1",
                   {"-H", "X-Forwarded-For: 10.0.0.1", "-H", "X-Forwarded-Host: evil", "-H",
                    "Forwarded: for=10.0.0.1", "-H", "X-Forwarded-Proto: http", "-H",
                    "Keep-Alive: timeout=5", "-H", "Connection: keep-alive, X-Secret", "-H",
                    "X-Secret: hop", "-H", "Via: 1.0 corp-proxy"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              "host=shop.alpha proto=https xff= xfh= fwd= conn= te= "
              "via=1.0 corp-proxy, 1.1 fenra-bridge mf= uri=/headers?q=1");
    EXPECT_THAT(r.headers, HasSubstr("\r\nVia: 1.1 fenra-bridge\r\n"));
  }
  // OPTIONS counts down Max-Forwards; at 0 the bridge answers for itself.
  auto options = h.get("shop.alpha", "/headers", {"-X", "OPTIONS", "-H", "Max-Forwards: 3"});
  EXPECT_EQ(options.status, 200);
  EXPECT_THAT(options.body, HasSubstr(" mf=2 "));

  // No Host at all: the browser's fault, not the site's.
  h.clearErrors();
  auto none = h.get("", "/", {"-H", "Host:"});
  EXPECT_EQ(none.status, 400);
  EXPECT_THAT(none.body, HasSubstr("<code>(unknown site)</code>"));
  EXPECT_THAT(none.body,
              HasSubstr(std::string(kinds::NoKey.message) + ": the request carried no site name"));

  // HSTS never reaches the browser; other fields do.
  auto hsts = h.get("shop.alpha", "/hsts");
  EXPECT_EQ(hsts.status, 200);
  EXPECT_THAT(hsts.headers, Not(HasSubstr("Strict-Transport-Security")));
  EXPECT_THAT(hsts.headers, HasSubstr("X-Kept: yes"));
  EXPECT_THAT(hsts.headers, HasSubstr("\r\nVia: 1.1 cdn-edge, 1.1 fenra-bridge\r\n"));

  // A page linking to itself absolutely: one report with the first three links as written.
  std::string page =
      "<html><a href=\"https://shop.alpha/a\">a</a> <img src='HTTPS://SHOP.ALPHA/B.png'>"
      "<a href=https://shop.alpha/c>c</a> (https://shop.alpha/d) "
      "<a href=\"/relative\">r</a>";
  page += std::string(70000, 'x');  // longer than what is read ahead
  page += "https://shop.alpha/late";
  site.put("page.html", page);
  h.clearErrors();
  auto r = h.get("shop.alpha", "/page.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, page);
  auto errs = h.errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(errs[0].second.is(kinds::AbsoluteLinks));
  EXPECT_EQ(errs[0].second.message(),
            std::string(kinds::AbsoluteLinks.message) +
                " (e.g. https://shop.alpha/a, HTTPS://SHOP.ALPHA/B.png, https://shop.alpha/c)");

  // HEAD keeps the length and sends no body.
  auto head = h.get("shop.alpha", "/page.html", {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_THAT(head.headers, HasSubstr("Content-Length: " + std::to_string(page.size())));
}

TEST(BridgeSites, ReusesOneVerifiedConnection) {
  Harness h;
  test::OriginSite site("keep.alpha");
  site.put("small.txt", "small");
  h.source->set("keep.alpha", {site.pin()}, site.address());
  // 100 requests on one browser connection.
  std::vector<std::string> args = {"-o", "/dev/null",       "-w", "%{http_code}\\n",
                                   "-H", "Host: keep.alpha"};
  for (int i = 0; i < 100; ++i) args.push_back(h.url("/small.txt?" + std::to_string(i)));
  auto r = test::runCurl(args, 120);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 100);
  EXPECT_THAT(r.output, Not(HasSubstr("502")));
  EXPECT_EQ(h.verified("keep.alpha"), 1);
  // nginx saw all of them on one connection.
  auto log = files::readFile(site.accessLog()).value_or("");
  std::set<std::string> conns;
  int lines = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line); ++lines)
    conns.insert(line.substr(0, line.find(' ')));
  EXPECT_EQ(lines, 100);
  EXPECT_EQ(conns.size(), 1u);

  // Dropping idle connections, or replacing the transport, means a new verified connection.
  h.bridge->ForgetIdle();
  EXPECT_EQ(h.get("keep.alpha", "/small.txt").status, 200);
  EXPECT_EQ(h.verified("keep.alpha"), 2);
  h.bridge->SetPieces(DefaultPieces, nullptr);
  EXPECT_EQ(h.get("keep.alpha", "/small.txt").body, "small");
  EXPECT_EQ(h.verified("keep.alpha"), 3);
}

TEST(BridgeSites, VerifiesTheSitesAPageLoadsFromBeforeTheBrowserAsks) {
  Harness h;
  test::OriginSite site("page.alpha");
  site.put("page.html",
           "<!doctype html><a href=\"https://link.alpha/\">a link</a>"
           "<link rel=stylesheet href=\"https://css.alpha/s.css\">"
           "<script src=\"/j.js\"></script><script src=k.js></script>"
           "<p><img src=\"https://img.alpha/i.txt\" alt=\"\"><img src=//img.alpha/j.txt></p>\n");
  site.put("i.txt", "image");
  for (const char* name : {"page.alpha", "img.alpha", "css.alpha", "link.alpha"}) {
    h.source->set(name, {site.pin()}, site.address());
  }
  EXPECT_EQ(h.get("page.alpha", "/page.html").status, 200);
  // Looked up and dialled while the page passed, before anything asked for them, a connection
  // for each part (the page's own site too, beside the page's connection); a link the reader
  // may never follow is not.
  ASSERT_TRUE(eventually([&] {
    return h.verified("img.alpha") == 2 && h.verified("css.alpha") == 1 &&
           h.verified("page.alpha") == 3;
  }));
  EXPECT_EQ(h.verified("link.alpha"), 0);
  // The leaf of the browser's first connection takes that verification, and its request the
  // connection it made: nothing is dialled again.
  auto pins = h.io().run(h.bridge->Verify(Context(), "img.alpha"));
  ASSERT_TRUE(pins.has_value()) << pins.error().message();
  EXPECT_EQ(pins->Digests, std::vector<std::string>{site.pin()});
  EXPECT_EQ(h.get("img.alpha", "/i.txt").body, "image");
  EXPECT_EQ(h.verified("img.alpha"), 2);
  // The page again soon: the sites are not dialled again.
  EXPECT_EQ(h.get("page.alpha", "/page.html").status, 200);
  EXPECT_EQ(h.get("css.alpha", "/i.txt").body, "image");
  EXPECT_EQ(h.verified("css.alpha"), 1);
  EXPECT_EQ(h.verified("img.alpha"), 2);
  EXPECT_EQ(h.verified("page.alpha"), 3);
}

TEST(BridgeSites, KeepsAtMostFourIdleConnectionsPerSite) {
  Harness h;
  test::OriginSite site("many.alpha");
  site.putZeros("mid.bin", 16 << 20);
  h.source->set("many.alpha", {site.pin()}, site.address());
  test::TempDir dir;
  // Six slow downloads at once need six origin connections.
  std::vector<std::unique_ptr<test::ChildProcess>> browsers;
  for (int i = 0; i < 6; ++i) {
    browsers.push_back(std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"curl", "-s", "-o", "/dev/null", "--limit-rate", "4M", "-w",
                                 "%{http_code}", "-H", "Host: many.alpha", h.url("/mid.bin")},
        test::ProcessOptions{
            .env = {}, .outputFile = dir.path() + "/out" + std::to_string(i), .workDir = ""}));
  }
  for (auto& b : browsers) {
    ASSERT_EQ(b->wait(60s), 0);
    EXPECT_EQ(b->output(), "200");
  }
  auto* plain = dynamic_cast<PlainTransport*>(h.bridge->transport().get());
  ASSERT_NE(plain, nullptr);
  // The browser connections' own holds give their connections to the pool as they close.
  ASSERT_TRUE(eventually([&] { return plain->heldCount() == 0; }));
  // Four-second transfers started together overlap (socket buffers hold a few MiB, so the
  // origin connection is busy for most of that time).
  EXPECT_GT(plain->connectionsMade(), 4u);
  EXPECT_EQ(h.verified("many.alpha"), static_cast<int>(plain->connectionsMade()));
  EXPECT_EQ(plain->idleCount(), 4u);
  h.bridge->ForgetIdle();
  EXPECT_EQ(plain->idleCount(), 0u);
}

TEST(BridgeSites, IdleConnectionsAreBoundedOverAllSitesAndClosedWhenOld) {
  PlainTransportOptions origin;
  origin.maxIdleTotal = 3;
  origin.idleTimeout = 1500ms;
  Harness h(origin);
  test::OriginSite site("one.alpha");
  site.put("index.html", "site body\n");
  // Names for the same server: to the pool, each is a site of its own.
  const std::vector<std::string> names = {"a.alpha", "b.alpha", "c.alpha", "d.alpha", "e.alpha"};
  for (const auto& name : names) h.source->set(name, {site.pin()}, site.address());
  auto* plain = dynamic_cast<PlainTransport*>(h.bridge->transport().get());
  ASSERT_NE(plain, nullptr);
  // Each browser connection's hold gives its connection to the pool as the browser leaves.
  auto fetch = [&](const std::string& name) {
    EXPECT_EQ(h.get(name, "/index.html").body, "site body\n");
    ASSERT_TRUE(eventually([&] { return plain->heldCount() == 0; }));
  };
  for (const auto& name : names) fetch(name);
  EXPECT_EQ(plain->idleCount(), 3u);
  // The longest idle went: the last three sites reuse theirs, the first needs a new one.
  for (const std::string name : {"e.alpha", "d.alpha", "c.alpha", "a.alpha"}) fetch(name);
  EXPECT_EQ(h.verified("c.alpha"), 1);
  EXPECT_EQ(h.verified("d.alpha"), 1);
  EXPECT_EQ(h.verified("e.alpha"), 1);
  EXPECT_EQ(h.verified("a.alpha"), 2);
  EXPECT_EQ(plain->idleCount(), 3u);

  // Once they are older than the idle timeout, the next connection to come back closes them.
  const std::size_t socketsIdle = openDescriptors();
  std::this_thread::sleep_for(1600ms);
  h.source->set("f.alpha", {site.pin()}, site.address());
  fetch("f.alpha");
  EXPECT_EQ(plain->idleCount(), 1u);
  // The pool closes the connections it lets go just after it lets them go, and the browser's own
  // connection closes on the serving thread: either can come after the count above.
  EXPECT_TRUE(eventually([&] { return openDescriptors() < socketsIdle; }))
      << openDescriptors() << " descriptors open, " << socketsIdle << " with the old connections";
}

TEST(BridgeSites, EachBrowserConnectionKeepsItsOriginConnection) {
  Harness h;
  test::OriginSite site("busy.alpha");
  site.put("small.txt", "small");
  h.source->set("busy.alpha", {site.pin()}, site.address());
  test::TempDir dir;
  // Eight browser connections, each with 40 requests back to back: more requests end at once
  // than the shared pool keeps, yet no request needs a new handshake.
  std::vector<std::unique_ptr<test::ChildProcess>> browsers;
  for (int i = 0; i < 8; ++i) {
    std::vector<std::string> argv = {
        "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}\\n", "-H", "Host: busy.alpha"};
    for (int j = 0; j < 40; ++j) argv.push_back(h.url("/small.txt?" + std::to_string(j)));
    browsers.push_back(std::make_unique<test::ChildProcess>(
        argv,
        test::ProcessOptions{
            .env = {}, .outputFile = dir.path() + "/out" + std::to_string(i), .workDir = ""}));
  }
  for (auto& b : browsers) {
    ASSERT_EQ(b->wait(60s), 0);
    const std::string out = b->output();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 40);
    EXPECT_THAT(out, Not(HasSubstr("502")));
  }
  auto* plain = dynamic_cast<PlainTransport*>(h.bridge->transport().get());
  ASSERT_NE(plain, nullptr);
  EXPECT_LE(plain->connectionsMade(), 8u);
  EXPECT_EQ(h.verified("busy.alpha"), static_cast<int>(plain->connectionsMade()));
  ASSERT_TRUE(eventually([&] { return plain->heldCount() == 0; }));
  EXPECT_LE(plain->idleCount(), 4u);

  // A browser connection that stays open keeps its origin connection until it is forgotten.
  h.bridge->ForgetIdle();
  KeptConnection browser(h.port());
  const int before = h.verified("busy.alpha");
  EXPECT_EQ(browser.get("busy.alpha", "/small.txt"), "small");
  EXPECT_EQ(browser.get("busy.alpha", "/small.txt"), "small");
  EXPECT_EQ(h.verified("busy.alpha"), before + 1);
  EXPECT_EQ(plain->heldCount(), 1u);
  EXPECT_EQ(plain->idleCount(), 0u);
  h.bridge->ForgetIdle();
  EXPECT_EQ(plain->heldCount(), 0u);
  EXPECT_EQ(browser.get("busy.alpha", "/small.txt"), "small");
  EXPECT_EQ(h.verified("busy.alpha"), before + 2);
  // Closing the browser connection gives the origin connection to the shared pool.
  browser.close();
  EXPECT_TRUE(eventually([&] { return plain->idleCount() == 1 && plain->heldCount() == 0; }));
}

TEST(BridgeSites, HeldConnectionsPerSiteAreBounded) {
  PlainTransportOptions origin;
  origin.maxHeldPerHost = 1;
  Harness h(origin);
  test::OriginSite site("held.alpha");
  site.put("small.txt", "small");
  h.source->set("held.alpha", {site.pin()}, site.address());
  KeptConnection first(h.port()), second(h.port());
  EXPECT_EQ(first.get("held.alpha", "/small.txt"), "small");
  EXPECT_EQ(second.get("held.alpha", "/small.txt"), "small");
  auto* plain = dynamic_cast<PlainTransport*>(h.bridge->transport().get());
  ASSERT_NE(plain, nullptr);
  // One is held; the other waits in the shared pool, where the next request finds it.
  EXPECT_EQ(plain->heldCount(), 1u);
  EXPECT_EQ(plain->idleCount(), 1u);
  EXPECT_EQ(second.get("held.alpha", "/small.txt"), "small");
  EXPECT_EQ(first.get("held.alpha", "/small.txt"), "small");
  EXPECT_EQ(plain->connectionsMade(), 2u);
}

TEST(BridgeSites, ReplacedTransportLetsARunningDownloadFinish) {
  Harness h;
  test::OriginSite site("swap.alpha");
  constexpr long long size = 32LL << 20;
  site.putZeros("big.bin", size);
  site.put("small.txt", "small");
  h.source->set("swap.alpha", {site.pin()}, site.address());
  test::TempDir dir;
  // A slow browser keeps the download running while the transport is replaced.
  test::ChildProcess slow(
      {"curl", "-s", "-o", "/dev/null", "--limit-rate", "16M", "-w",
       "%{http_code} %{size_download}", "-H", "Host: swap.alpha", h.url("/big.bin")},
      {.env = {}, .outputFile = dir.path() + "/out", .workDir = ""});
  ASSERT_TRUE(eventually([&] { return h.verified("swap.alpha") != 0; }));
  ASSERT_EQ(h.verified("swap.alpha"), 1);
  h.bridge->SetPieces(DefaultPieces, nullptr);
  // The next request goes through the new transport: a connection of its own.
  EXPECT_EQ(h.get("swap.alpha", "/small.txt").body, "small");
  EXPECT_EQ(h.verified("swap.alpha"), 2);
  ASSERT_EQ(slow.wait(60s), 0);
  EXPECT_EQ(slow.output(), "200 " + std::to_string(size));
}

TEST(BridgeSites, StreamsALargeDownload) {
  Harness h;
  test::OriginSite site("big.alpha");
  constexpr long long size = 256LL << 20;
  site.putZeros("big.bin", size);
  h.source->set("big.alpha", {site.pin()}, site.address());
  [[maybe_unused]] const long before = test::statusKiB("VmRSS");
  auto r = test::runCurl({"-o", "/dev/null", "-w", "%{http_code} %{size_download}", "-H",
                          "Host: big.alpha", h.url("/big.bin")},
                         300);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "200 " + std::to_string(size));
  // The body passed through in pieces: the peak stays far below its size. (A sanitizer's
  // allocator keeps freed memory aside for a while, so there the peak says nothing; scripts/test
  // runs this test in the debug build too.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const long peak = test::statusKiB("VmHWM");
  EXPECT_LT(peak - before, 64 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
#endif
}

TEST(BridgeFaults, ErrorPageBeforeTheAnswerCutTransferAfter) {
  PlainTransportOptions origin;
  origin.responseTimeout = 1500ms;
  Harness h(origin);
  test::FaultOrigin fault;
  h.source->set("fault.alpha", {fault.pin()}, fault.address());
  // Warm up so that lazily made things (the transport, TLS settings) are not counted.
  ASSERT_EQ(h.get("fault.alpha", "/").body, "fault origin");
  h.bridge->ForgetIdle();
  // Counted once the closing connections have settled: the same count for 100 ms.
  std::size_t fdsBefore = openDescriptors();
  int same = 0;
  ASSERT_TRUE(eventually([&] {
    const std::size_t now = openDescriptors();
    same = now == fdsBefore ? same + 1 : 0;
    fdsBefore = now;
    return same == 10;
  }));

  struct Case {
    std::string path;
    int status;    // what the browser was told
    int curlExit;  // 0, or 18 for a transfer cut short
    std::string bodyHas;
  };
  const std::vector<Case> cases = {
      {"/reset", 200, 18, ""},
      {"/bad-status", 502, 0, "This site could not be verified"},
      {"/bad-header", 502, 0, "This site could not be verified"},
      {"/stall-head", 502, 0, "The site did not answer"},
      // A verified site that hangs up: its key was fine, so it is not "could not be verified".
      {"/hang-up", 502, 0, "The connection to the site broke off"},
      {"/stall-body", 200, 18, ""},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      h.clearErrors();
      auto r = h.get("fault.alpha", c.path);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.exitCode, c.curlExit);
      if (!c.bodyHas.empty()) {
        EXPECT_THAT(r.body, HasSubstr(c.bodyHas));
      }
    }
  }
  // The bridge keeps serving, and nothing it opened stays open.
  EXPECT_EQ(h.get("fault.alpha", "/").body, "fault origin");
  h.bridge->ForgetIdle();
  std::size_t fdsAfter = 0;
  eventually([&] { return (fdsAfter = openDescriptors()) == fdsBefore; });
  EXPECT_EQ(fdsAfter, fdsBefore);
}

// A kept site connection whose site stops answering (the relay in front of it stopped, as by
// SIGSTOP, after the first request) is given up on at the answer limit, as a new one would be,
// and the browser gets the page that says the site did not answer.
TEST(BridgeFaults, AKeptConnectionToAStoppedSiteEndsAtTheAnswerLimit) {
  PlainTransportOptions origin;
  origin.responseTimeout = 1500ms;
  Harness h(origin);
  test::OriginSite site("stop.alpha");
  site.put("page", "page\n");
  test::CutRelay relay(site.address(), test::RelayFault::Cut, 0);
  h.source->set("stop.alpha", {site.pin()}, relay.address());
  ASSERT_EQ(h.get("stop.alpha", "/page").body, "page\n");
  relay.freeze();
  const auto start = std::chrono::steady_clock::now();
  const auto r = h.get("stop.alpha", "/page");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 502);
  EXPECT_THAT(r.body, HasSubstr("The site did not answer"));
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(relay.accepted(), 1);  // the request went out on the kept connection
}

// A kept site connection that turns out closed before any byte of the answer: a request that is
// safe to repeat goes once more on a new verified connection; any other gets the error page, as
// the site may have acted on it before it closed.
TEST(BridgeFaults, AClosedKeptConnectionRepeatsOnlyWhatIsSafeToRepeat) {
  Harness h;
  test::FaultOrigin fault;
  h.source->set("fault.alpha", {fault.pin()}, fault.address());
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{}, 200},
      {{"-I"}, 200},
      {{"-X", "OPTIONS"}, 200},
      {{"-X", "POST"}, 502},
      {{"-X", "DELETE"}, 502},
      {{"-X", "PUT", "-H", "Content-Length: 0"}, 502},
      {{"-X", "POST", "--data", "x=1"}, 502},
  };
  for (const auto& [curl, status] : cases) {
    SCOPED_TRACE(::testing::PrintToString(curl));
    ASSERT_EQ(h.get("fault.alpha", "/last").status, 200);
    const int accepted = fault.accepted();
    const int verified = h.verified("fault.alpha");
    EXPECT_EQ(h.get("fault.alpha", "/", curl).status, status);
    const int retried = status == 200 ? 1 : 0;
    EXPECT_EQ(fault.accepted(), accepted + retried);
    EXPECT_EQ(h.verified("fault.alpha"), verified + retried);
  }
}

TEST(BridgeFaults, ProtocolDetailsPassThrough) {
  Harness h;
  test::FaultOrigin fault;
  h.source->set("fault.alpha", {fault.pin()}, fault.address());
  test::TempDir dir;
  std::string upload = randomBytes(3 << 20);
  ASSERT_TRUE(files::writeFile(dir.path() + "/up", upload));
  const std::string expect = std::to_string(upload.size()) + " " + sha256Hex(upload);

  // Uploads with a length and chunked.
  EXPECT_EQ(h.get("fault.alpha", "/upload", {"--data-binary", "@" + dir.path() + "/up"}).body,
            expect);
  EXPECT_EQ(h.get("fault.alpha", "/upload",
                  {"--data-binary", "@" + dir.path() + "/up", "-H", "Transfer-Encoding: chunked"})
                .body,
            expect);
  // A chunked upload that turns into garbage is the browser's fault, not the site's.
  {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(h.port())));
    asio::write(s, asio::buffer(std::string("POST /upload HTTP/1.1\r\nHost: fault.alpha\r\n"
                                            "Transfer-Encoding: chunked\r\n\r\n"
                                            "5\r\nhello\r\nzz\r\n")));
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    boost::system::error_code ec;
    http::read(s, buf, res, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), 400u);
    EXPECT_THAT(res.body(), HasSubstr("The browser sent something that could not be read"));
  }
  // Chunked body with a trailer.
  auto t = h.get("fault.alpha", "/trailers");
  EXPECT_EQ(t.body, "hello");
  EXPECT_THAT(t.headers, HasSubstr("X-Sum: abc"));
  // An interim answer before the final one.
  auto hints = h.get("fault.alpha", "/hints");
  EXPECT_THAT(hints.headers, HasSubstr("103 Early Hints"));
  EXPECT_EQ(hints.status, 200);
  EXPECT_EQ(hints.body, "ok");
}

// The whole answer to a request written as it stands, read until the bridge closes.
std::string rawAnswer(int port, const std::string& request) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  asio::write(s, asio::buffer(request));
  std::string out;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

TEST(BridgeFaults, AnswersOfItsOwnAreDatedAndNeverEcho) {
  Harness h;
  test::FaultOrigin fault;
  h.source->set("fault.alpha", {fault.pin()}, fault.address());
  const std::regex date(
      "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] [A-Z][a-z]{2} "
      "20[0-9]{2} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT\r\n");
  struct Case {
    std::string name;
    std::string request;
    std::string status;  // the status line's start
    std::string has;     // in the answer
  };
  const std::string end = "\r\nConnection: close\r\n\r\n";
  const std::vector<Case> cases = {
      {"error page", "GET / HTTP/1.1\r\nHost: unknown.alpha" + end, "HTTP/1.1 502", "<h1>"},
      {"no valid name", "GET / HTTP/1.1\r\nHost: a..alpha" + end, "HTTP/1.1 400", ""},
      {"two hosts", "GET / HTTP/1.1\r\nHost: fault.alpha\r\nHost: a.alpha" + end, "HTTP/1.1 400",
       ""},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: fault.alpha\r\nTransfer-Encoding: gzip" + end,
       "HTTP/1.1 501", ""},
      {"trace", "TRACE / HTTP/1.1\r\nHost: fault.alpha\r\nCookie: secret=1" + end, "HTTP/1.1 405",
       "\r\nAllow: GET, HEAD, POST, PUT, DELETE, OPTIONS, PATCH\r\n"},
      {"options at its last hop",
       "OPTIONS /x HTTP/1.1\r\nHost: fault.alpha\r\nMax-Forwards: 0" + end, "HTTP/1.1 200",
       "\r\nAllow: GET, HEAD, POST, PUT, DELETE, OPTIONS, PATCH\r\n"},
      // Forwarded, from a site that sends no Date: the bridge dates it.
      {"forwarded", "GET / HTTP/1.1\r\nHost: fault.alpha" + end, "HTTP/1.1 200",
       "\r\nVia: 1.1 fenra-bridge\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = rawAnswer(h.port(), c.request);
    EXPECT_EQ(answer.substr(0, c.status.size()), c.status) << answer;
    const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    EXPECT_TRUE(std::regex_search(head, date)) << head;
    EXPECT_THAT(answer, HasSubstr(c.has));
    EXPECT_THAT(answer, Not(HasSubstr("secret=1")));
  }
  // Only the forwarded request reached the site.
  EXPECT_EQ(fault.requests(), 1);
}

TEST(BridgeFaults, UploadWaitsForTheSitesContinue) {
  Harness h;
  test::FaultOrigin fault;
  test::OriginSite nginx("small.alpha");
  h.source->set("fault.alpha", {fault.pin()}, fault.address());
  h.source->set("small.alpha", {nginx.pin()}, nginx.address());
  test::TempDir dir;
  const std::string big = dir.path() + "/big", small = dir.path() + "/small";
  ASSERT_TRUE(files::writeFile(big, std::string(30'000'000, 'u')));
  const std::string smallBody = randomBytes(700);
  ASSERT_TRUE(files::writeFile(small, smallBody));
  const std::string smallSum = std::to_string(smallBody.size()) + " " + sha256Hex(smallBody);

  struct Case {
    std::string host, path, file, expect;
    int status;
    std::string body;  // empty: not looked at
  };
  const std::vector<Case> cases = {
      // Refused before the body: the browser gets the site's answer, not a 100 of the bridge's.
      {"small.alpha", "/small-uploads", big, "100-continue", 413, ""},
      {"fault.alpha", "/limited", big, "100-continue", 413, ""},
      {"fault.alpha", "/limited", big, "100-CONTINUE", 413, ""},
      // Taken: the site's 100, then the body.
      {"small.alpha", "/small-uploads", small, "100-continue", 200, "taken"},
      {"fault.alpha", "/upload", small, "100-Continue", 200, smallSum},
      // A site that ignores the expectation gets the body after a moment.
      {"fault.alpha", "/upload-ignoring-expect", small, "100-continue", 200, smallSum},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + c.path + " " + c.expect);
    // curl waits a long time for the 100, so an answer of the bridge's own would show.
    auto r = test::runCurl({"-o", dir.path() + "/out", "-w", "%{http_code} %{size_upload}", "-H",
                            "Host: " + c.host, "-H", "Expect: " + c.expect, "--expect100-timeout",
                            "30", "--data-binary", "@" + c.file, h.url(c.path)},
                           60);
    std::istringstream got(r.output);
    int status = 0;
    long long uploaded = -1;
    got >> status >> uploaded;
    EXPECT_EQ(status, c.status) << r.output;
    if (c.status == 413) {
      // Of 30,000,000 bytes, at most what the browser's connection had in flight.
      EXPECT_LT(uploaded, 1 << 20);
      if (c.host == "fault.alpha") {
        EXPECT_LT(fault.refusedBytes(), 1 << 20);
      }
    } else {
      EXPECT_EQ(files::readFile(dir.path() + "/out").value_or(""), c.body);
    }
  }
}

TEST(BridgeFaults, UploadTrailerReachesTheSiteAndCodedAnswersDoNotPass) {
  Harness h;
  test::FaultOrigin fault;
  h.source->set("fault.alpha", {fault.pin()}, fault.address());
  const std::string upload =
      "POST /upload-trailer HTTP/1.1\r\nHost: fault.alpha\r\nTransfer-Encoding: chunked\r\n"
      "Trailer: X-Checksum\r\nConnection: close\r\n\r\n"
      "5\r\nhello\r\n0\r\nX-Checksum: abc\r\n\r\n";
  const std::string answer = rawAnswer(h.port(), upload);
  EXPECT_THAT(answer, HasSubstr("\r\n\r\nchecksum=abc")) << answer;

  // Gzip as a transfer coding would reach the browser as plain chunks of gzip bytes.
  h.clearErrors();
  auto coded = h.get("fault.alpha", "/gzip-chunked");
  EXPECT_EQ(coded.status, 502);
  EXPECT_THAT(coded.body, Not(HasSubstr("gzipped")));
  auto errs = h.errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_THAT(errs[0].second.message(), HasSubstr("transfer coding \"gzip\""));
}

TEST(BridgeFaults, BrowserGoingAwayCancelsTheSiteRequest) {
  Harness h;  // the site would be waited for far longer than the browser waits
  test::FaultOrigin fault;
  h.source->set("fault.alpha", {fault.pin()}, fault.address());
  auto r = h.get("fault.alpha", "/stall-head", {"--max-time", "1"});
  EXPECT_EQ(r.exitCode, 28);  // curl's own timeout
  std::vector<std::pair<std::string, Error>> errs;
  eventually([&] { return !(errs = h.errors()).empty(); });
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(errs[0].second.is(kinds::Cancelled)) << errs[0].second.message();
}

TEST(BridgeFaults, RequestSentWhileTheSiteIsAskedIsServedNext) {
  Harness h;
  test::FaultOrigin fault;
  h.source->set("fault.alpha", {fault.pin()}, fault.address());
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(h.port())));
  const std::string head = " HTTP/1.1\r\nHost: fault.alpha\r\n\r\n";
  asio::write(s, asio::buffer("GET /slow" + head));
  // The next request arrives while the bridge still waits for the site's first answer.
  ASSERT_TRUE(eventually([&] { return fault.accepted() == 1; }));
  asio::write(s, asio::buffer("GET /next" + head));
  // A lost request would leave the read waiting: the connection is cut after a while instead.
  std::promise<void> read;
  auto cut = std::async(std::launch::async, [&s, f = read.get_future()] {
    if (f.wait_for(10s) == std::future_status::timeout) ::shutdown(s.native_handle(), SHUT_RDWR);
  });
  beast::flat_buffer buf;
  for (const char* want : {"slow", "fault origin"}) {
    http::response<http::string_body> res;
    boost::system::error_code ec;
    http::read(s, buf, res, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), want);
  }
  read.set_value();
  EXPECT_TRUE(h.errors().empty());
}

TEST(BridgeWebSocket, UpgradePassesThrough) {
  Harness h;
  test::FaultOrigin fault;
  h.source->set("live.alpha", {fault.pin()}, fault.address());
  asio::io_context ioc;
  beast::websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), h.port()));
  ws.handshake("live.alpha", "/ws");
  for (const std::string& msg : std::vector<std::string>{"hello", std::string(100000, 'w')}) {
    ws.write(asio::buffer(msg));
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), msg);
  }
  ws.close(beast::websocket::close_code::normal);
}

}  // namespace
}  // namespace fenra::bridge
