// The service in the tunnel mode: keys and addresses from a real DNS server (NSD), nginx sites,
// curl as the browser, every connection made through the service's tunnel dialer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "altls/service/service.hpp"
#include "common/text.hpp"
#include "fixtures/dns_server.hpp"
#include "fixtures/fake_provider.hpp"
#include "fixtures/origin_site.hpp"
#include "support/eventually.hpp"
#include "support/io_runner.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fenra::bridge {
namespace {

using service::Service;

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string tlsaLine(const std::string& owner, const std::string& pin) {
  return "_443._tcp." + owner + " IN TLSA 3 1 1 " + pin;
}

// A tunnel that is plain TCP underneath and remembers every address it was asked for.
struct CountingTunnel {
  std::mutex mu;
  std::vector<std::string> dialled;

  DialFn fn() {
    return [this](const Context& ctx, std::string network,
                  std::string address) -> asio::awaitable<Result<tcp::socket>> {
      {
        std::lock_guard lock(mu);
        dialled.push_back(network + " " + address);
      }
      std::string host, port;
      if (!splitHostPort(address, host, port)) co_return fail(Error("bad address " + address));
      co_return co_await dialTcp(ctx, host, port);
    };
  }
  bool used(const std::string& address) {
    std::lock_guard lock(mu);
    return std::find(dialled.begin(), dialled.end(), "tcp " + address) != dialled.end();
  }
};

struct Outcomes {
  std::mutex mu;
  std::vector<std::string> verified;
  std::vector<std::pair<std::string, Error>> refused;

  void attach(Service& svc) {
    svc.OnVerified = [this](const std::string& host, const sources::PinSet&) {
      std::lock_guard lock(mu);
      verified.push_back(host);
    };
    svc.OnError = [this](const std::string& host, const Error& err) {
      std::lock_guard lock(mu);
      refused.emplace_back(host, err);
    };
  }
  bool wasVerified(const std::string& host) {
    std::lock_guard lock(mu);
    return std::find(verified.begin(), verified.end(), host) != verified.end();
  }
  std::vector<Error> errorsFor(const std::string& host) {
    std::lock_guard lock(mu);
    std::vector<Error> out;
    for (const auto& [h, e] : refused) {
      if (h == host) out.push_back(e);
    }
    return out;
  }
  bool refusedFor(const std::string& host, const Kind& kind) {
    std::lock_guard lock(mu);
    for (const auto& [h, e] : refused) {
      if (h == host && e.is(kind)) return true;
    }
    return false;
  }
};

// This suite's waits are for the bridge's own work: five seconds is ample.
bool eventually(const std::function<bool()>& cond) { return test::eventually(cond, 5s); }

TEST(TunnelService, ServesSitesWhoseKeyTheResolverPublishesAndRefusesOthers) {
  test::OriginSite shop("shop.zarn"), liar("liar.zarn");
  shop.put("hello", "hello from the shop\n");
  liar.put("hello", "should never be seen\n");
  test::DnsServer dns(
      "zarn", {"shop IN A " + shop.ip(), tlsaLine("shop", shop.pin()), "liar IN A " + liar.ip(),
               tlsaLine("liar", test::makeSiteKey().pin)});
  CountingTunnel tunnel;
  Outcomes seen;
  Service svc;
  svc.ResolverAddr = dns.address();
  svc.Dial = tunnel.fn();
  seen.attach(svc);
  ASSERT_TRUE(svc.Start());
  EXPECT_EQ(svc.ProxyPort(), 0);  // no proxy front in the tunnel mode
  EXPECT_EQ(svc.StatusURL(), "");
  const auto [httpPort, httpsPort] = svc.Ports();
  const std::string plain = "http://127.0.0.1:" + std::to_string(httpPort);

  EXPECT_EQ(test::runCurl({"-x", plain, "http://shop.zarn/hello"}).output, "hello from the shop\n");
  // Without an authority the TLS listener passes the client's own session through to the
  // site once the site's key has been checked: the client sees the site's certificate.
  const std::string tls = "shop.zarn:443:127.0.0.1:" + std::to_string(httpsPort);
  EXPECT_EQ(test::runCurl({"-k", "--connect-to", tls, "https://shop.zarn/hello"}).output,
            "hello from the shop\n");
  EXPECT_TRUE(seen.wasVerified("shop.zarn"));

  auto refused = test::runCurl({"-x", plain, "http://liar.zarn/hello", "-w", "\n%{http_code}"});
  EXPECT_EQ(refused.output.find("should never be seen"), std::string::npos) << refused.output;
  EXPECT_TRUE(refused.output.ends_with("\n502")) << refused.output;
  EXPECT_NE(refused.output.find("does not match"), std::string::npos) << refused.output;
  auto refusedTls =
      test::runCurl({"-k", "--connect-to", "liar.zarn:443:127.0.0.1:" + std::to_string(httpsPort),
                     "https://liar.zarn/hello"});
  EXPECT_NE(refusedTls.exitCode, 0);
  EXPECT_EQ(refusedTls.output.find("should never be seen"), std::string::npos);
  EXPECT_TRUE(seen.refusedFor("liar.zarn", kinds::KeyMismatch));

  // The resolver and the sites were all reached through the tunnel.
  EXPECT_TRUE(tunnel.used(dns.address()));
  EXPECT_TRUE(tunnel.used(shop.address()));
  EXPECT_TRUE(tunnel.used(liar.address()));

  svc.Stop();
  EXPECT_FALSE(test::portOpen(httpPort));
  EXPECT_FALSE(test::portOpen(httpsPort));
}

TEST(TunnelService, WithAChainItsPinsComeFirstAndTheChainUsesTheTunnel) {
  test::OriginSite shop("shop.zarn");
  shop.put("hello", "hello from the shop\n");
  // The resolver publishes a key that is not the site's: only the chain's key lets it through.
  test::DnsServer dns("zarn",
                      {"shop IN A " + shop.ip(), tlsaLine("shop", test::makeSiteKey().pin)});
  test::FakeProvider provider;
  provider.setRecord("_443._tcp.shop.zarn", "TLSA", "300,3 1 1 " + shop.pin());
  provider.setRecord("ext.zarn", "CNAME", "300,cdn.example.com");
  auto chain = std::make_shared<sources::ChainPins>();
  chain->RPCURLs = {provider.url()};
  chain->Registry = "0x00000000000000000000000000000000000000aa";
  chain->Agreement = 1;

  CountingTunnel tunnel;
  Outcomes seen;
  Service svc;
  svc.ResolverAddr = dns.address();
  svc.Dial = tunnel.fn();
  svc.Chain = chain;
  seen.attach(svc);
  ASSERT_TRUE(svc.Start());
  const std::string plain = "http://127.0.0.1:" + std::to_string(svc.Ports().first);
  EXPECT_EQ(test::runCurl({"-x", plain, "http://shop.zarn/hello"}).output, "hello from the shop\n");
  EXPECT_TRUE(seen.wasVerified("shop.zarn"));
  EXPECT_TRUE(tunnel.used("127.0.0.1:" + std::to_string(provider.port())));
  EXPECT_TRUE(tunnel.used(dns.address()));
  EXPECT_TRUE(tunnel.used(shop.address()));

  // On the tunnel the chain does not ask this machine's resolver about names outside the
  // namespace.
  ASSERT_TRUE(chain->Dial);
  svc.Stop();
  // The idle provider connections belong to the service's threads: drop them before asking
  // from other threads.
  chain->ForgetConnections();
  test::IoRunner io;
  auto outside = io.run(chain->AddrFor(Context(), "ext.zarn"));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(),
            "the site did not answer: ext.zarn points at cdn.example.com, outside our namespace, "
            "and this reader is on the tunnel");
  chain->ForgetConnections();
  io.stop();
}

// Sends one request and reads its whole answer as "<status> <body>"; empty when the connection
// ended first.
template <typename Stream>
asio::awaitable<void> ask(Stream& s, std::string request, std::string& answer) {
  auto [wec, wn] =
      co_await asio::async_write(s, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  auto [rec, rn] = co_await http::async_read(s, buf, res, asio::as_tuple(asio::use_awaitable));
  answer = wec || rec ? "" : std::to_string(res.result_int()) + " " + res.body();
}

// Stop closes the listeners but leaves the browser's open connections to be served, on the plain
// listener and on the TLS front alike; only the service's end cuts them, and each request it
// cuts is reported as cut by the stop, not by the browser.
TEST(TunnelService, StopLeavesOpenConnectionsServedAndTheServiceEndCutsThemSayingWhy) {
  test::FaultOrigin site;
  test::DnsServer dns("zarn", {"site IN A " + site.ip(), tlsaLine("site", site.pin())});
  test::TempDir dir;
  auto ca = authority::OpenLocalCA(dir.path(), {"zarn"});
  ASSERT_TRUE(ca) << ca.error().message();
  Outcomes seen;
  auto svc = std::make_unique<Service>();
  svc->ResolverAddr = dns.address();
  svc->CA = *ca;  // the TLS front terminates and serves the requests itself
  seen.attach(*svc);
  ASSERT_TRUE(svc->Start());
  const auto [httpPort, httpsPort] = svc->Ports();
  const auto at = [](int port) {
    return tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  };
  const auto request = [](const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: site.zarn\r\n\r\n";
  };

  asio::io_context ioc;
  ssl::context tlsCtx(ssl::context::tls_client);
  ssl::stream<tcp::socket> tls(ioc, tlsCtx);
  std::string name = "site.zarn";
  SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
           name.data());
  tls.next_layer().connect(at(httpsPort));
  tls.handshake(ssl::stream_base::client);
  tcp::socket plain(ioc);
  plain.connect(at(httpPort));
  beast::websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(at(httpPort));
  ws.handshake("site.zarn", "/ws");
  std::string plainGot, tlsGot;
  // "-" while an answer is still awaited.
  const auto askBoth = [&](const std::string& path) {
    plainGot = tlsGot = "-";
    ioc.restart();
    asio::co_spawn(ioc, ask(plain, request(path), plainGot), asio::detached);
    asio::co_spawn(ioc, ask(tls, request(path), tlsGot), asio::detached);
  };

  // Both requests reach the site, which answers after 300 ms; Stop comes in between.
  askBoth("/slow");
  ASSERT_TRUE(eventually([&] {
    ioc.poll();
    return site.requests() >= 2;
  }));
  svc->Stop();
  boost::system::error_code refused;
  tcp::socket late(ioc);
  (void)late.connect(at(httpPort), refused);
  EXPECT_TRUE(refused) << "the plain listener still accepts after Stop";
  ioc.run_for(10s);
  EXPECT_EQ(plainGot, "200 slow");
  EXPECT_EQ(tlsGot, "200 slow");
  // The connections take further requests, from the bridge of the run that accepted them.
  askBoth("/");
  ioc.run_for(10s);
  EXPECT_EQ(plainGot, "200 fault origin");
  EXPECT_EQ(tlsGot, "200 fault origin");
  // A WebSocket spliced to the site before Stop goes on too.
  beast::flat_buffer echo;
  ws.write(asio::buffer(std::string("after stop")));
  ws.read(echo);
  EXPECT_EQ(beast::buffers_to_string(echo.data()), "after stop");
  EXPECT_TRUE(seen.errorsFor("site.zarn").empty());

  // Two requests wait for a site that never answers, until the service ends.
  askBoth("/stall-head");
  ASSERT_TRUE(eventually([&] {
    ioc.poll();
    return site.requests() >= 6;
  }));
  std::optional<boost::system::error_code> wsEnd;
  echo.clear();
  ws.async_read(echo, [&](boost::system::error_code ec, std::size_t) { wsEnd = ec; });
  svc.reset();
  ioc.restart();
  ioc.run_for(10s);
  EXPECT_EQ(plainGot, "") << "too late for an error page: the connection is cut";
  EXPECT_EQ(tlsGot, "");
  ASSERT_TRUE(wsEnd) << "the WebSocket outlived the service";
  EXPECT_TRUE(wsEnd->failed());
  const auto errs = seen.errorsFor("site.zarn");
  EXPECT_EQ(errs.size(), 2u);
  for (const auto& e : errs) {
    EXPECT_TRUE(e.is(kinds::Stopping)) << e.message();
    EXPECT_FALSE(e.is(kinds::Cancelled)) << e.message();
  }
}

}  // namespace
}  // namespace fenra::bridge
