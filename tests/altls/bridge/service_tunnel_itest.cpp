// The service in the tunnel mode: keys and addresses from a real DNS server (NSD), nginx sites,
// curl as the browser, every connection made through the service's tunnel dialer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <mutex>
#include <thread>

#include "altls/bridge/service.hpp"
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

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

test::ProgramResult curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::runProgram(argv);
}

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

// What a browser connection receives until it ends; ended stays false when it outlived the wait.
struct Received {
  std::string bytes;
  bool ended = false;
};

template <typename Stream>
asio::awaitable<void> readToEnd(Stream& s, Received& out) {
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.bytes.append(buf.data(), n);
    if (ec) {
      out.ended = true;
      co_return;
    }
  }
}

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

  EXPECT_EQ(curl({"-x", plain, "http://shop.zarn/hello"}).output, "hello from the shop\n");
  // Without an authority the TLS listener passes the client's own session through to the
  // site once the site's key has been checked: the client sees the site's certificate.
  const std::string tls = "shop.zarn:443:127.0.0.1:" + std::to_string(httpsPort);
  EXPECT_EQ(curl({"-k", "--connect-to", tls, "https://shop.zarn/hello"}).output,
            "hello from the shop\n");
  EXPECT_TRUE(seen.wasVerified("shop.zarn"));

  auto refused = curl({"-x", plain, "http://liar.zarn/hello", "-w", "\n%{http_code}"});
  EXPECT_EQ(refused.output.find("should never be seen"), std::string::npos) << refused.output;
  EXPECT_TRUE(refused.output.ends_with("\n502")) << refused.output;
  EXPECT_NE(refused.output.find("does not match"), std::string::npos) << refused.output;
  auto refusedTls =
      curl({"-k", "--connect-to", "liar.zarn:443:127.0.0.1:" + std::to_string(httpsPort),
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
  EXPECT_EQ(curl({"-x", plain, "http://shop.zarn/hello"}).output, "hello from the shop\n");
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

// Stop ends the requests still waiting for their site on the plain listener and on the TLS
// front alike, and each is reported as cut by the stop, not by the browser.
TEST(TunnelService, StopCutsRequestsInFlightOnEveryListenerAndSaysWhy) {
  test::FaultOrigin stall;
  test::DnsServer dns("zarn", {"stall IN A " + stall.ip(), tlsaLine("stall", stall.pin())});
  test::TempDir dir;
  auto ca = authority::OpenLocalCA(dir.path(), {"zarn"});
  ASSERT_TRUE(ca) << ca.error().message();
  Outcomes seen;
  Service svc;
  svc.ResolverAddr = dns.address();
  svc.CA = *ca;  // the TLS front terminates and serves the request itself
  seen.attach(svc);
  ASSERT_TRUE(svc.Start());
  const auto [httpPort, httpsPort] = svc.Ports();
  const auto at = [](int port) {
    return tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  };
  const std::string request = "GET /stall-head HTTP/1.1\r\nHost: stall.zarn\r\n\r\n";

  Received plainGot, tlsGot;
  asio::io_context ioc;
  ssl::context tlsCtx(ssl::context::tls_client);
  ssl::stream<tcp::socket> tls(ioc, tlsCtx);
  std::string name = "stall.zarn";
  SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
           name.data());
  tls.next_layer().connect(at(httpsPort));
  tls.handshake(ssl::stream_base::client);
  asio::write(tls, asio::buffer(request));
  tcp::socket plain(ioc);
  plain.connect(at(httpPort));
  asio::write(plain, asio::buffer(request));
  // The leaf's check made one site connection, which one of the requests took; the other made
  // its own. Both requests are then on their way to a site that never answers.
  ASSERT_TRUE(eventually([&] { return stall.accepted() >= 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(seen.errorsFor("stall.zarn").empty());

  svc.Stop();
  asio::co_spawn(ioc, readToEnd(plain, plainGot), asio::detached);
  asio::co_spawn(ioc, readToEnd(tls, tlsGot), asio::detached);
  ioc.run_for(10s);
  for (const auto& [label, got] : {std::pair{"plain", &plainGot}, std::pair{"tls", &tlsGot}}) {
    EXPECT_TRUE(got->ended) << label << ": still open after Stop";
    EXPECT_EQ(got->bytes, "") << label;  // too late for an error page: the connection is cut
  }
  std::vector<Error> errs;
  ASSERT_TRUE(eventually([&] { return (errs = seen.errorsFor("stall.zarn")).size() >= 2; }))
      << errs.size();
  EXPECT_EQ(errs.size(), 2u);
  for (const auto& e : errs) {
    EXPECT_TRUE(e.is(kinds::Stopping)) << e.message();
    EXPECT_FALSE(e.is(kinds::Cancelled)) << e.message();
  }
}

}  // namespace
}  // namespace fenra::bridge
