// New TLS connections through the proxy front and the TLS front, side by side in one run with a
// plain TLS server presenting the same kind of leaf:
//   - reference: TLS handshakes straight to an Asio/OpenSSL server (no proxy, no peek);
//   - CONNECT to one host whose leaf is cached: proxy request, 39-byte answer, client-hello
//     peek, replay, handshake;
//   - CONNECT to a new host each time: the leaf's note verified against a local nginx origin
//     (a pinned TLS connection) and the leaf issued before the handshake; beside it the two
//     parts alone (Bridge::Verify, LocalCA::IssueNoted).
// Usage: fronts_bench [handshakes = 500] [new hosts = 100]
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "altls/bridge/bridge.hpp"
#include "altls/bridge/proxy_front.hpp"
#include "altls/bridge/tls_front.hpp"
#include "fixtures/origin_site.hpp"
#include "support/io_runner.hpp"
#include "support/site_table.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using namespace fenra;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

using test::OneSite;

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void setName(SSL* s, const std::string& name) {
  SSL_ctrl(s, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
           const_cast<char*>(name.c_str()));
}

// One client connection: optionally through CONNECT, then a full handshake, then close.
bool handshake(asio::io_context& ioc, ssl::context& ctx, tcp::endpoint at, const std::string& host,
               bool viaProxy) {
  ssl::stream<tcp::socket> s(ioc, ctx);
  setName(s.native_handle(), host);
  boost::system::error_code ec;
  s.next_layer().connect(at, ec);
  if (ec) return false;
  if (viaProxy) {
    const std::string req = "CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host + ":443\r\n\r\n";
    asio::write(s.next_layer(), asio::buffer(req), ec);
    std::array<char, 39> answer;
    asio::read(s.next_layer(), asio::buffer(answer), ec);
    if (ec) return false;
  }
  s.handshake(ssl::stream_base::client, ec);
  s.next_layer().close();
  return !ec;
}

void report(const char* what, int n, double secs) {
  std::printf("%-58s %6d in %6.2f s: %8.1f per second, %7.2f ms each\n", what, n, secs, n / secs,
              1000 * secs / n);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 500;
  const int fresh = argc > 2 ? std::atoi(argv[2]) : 100;
  test::IoRunner server{2};
  test::TempDir dir;
  auto ca = authority::OpenLocalCA(dir.path(), {"zarn", "fenra", "zrn"});
  if (!ca) {
    std::fprintf(stderr, "%s\n", ca.error().message().c_str());
    return 1;
  }
  test::OriginSite origin("origin.zarn");
  auto pins = std::make_shared<OneSite>(origin.pin(), origin.address());
  auto bridge = std::make_shared<bridge::Bridge>();
  auto policy = std::make_shared<bridge::OriginPolicy>();
  // The sites here are on loopback addresses.
  policy->AllowLocalAddresses = true;
  policy->Pins = pins;
  bridge->Policy = policy;
  auto front = std::make_shared<bridge::TLSFront>();
  front->Policy = bridge->Policy;
  front->CA = *ca;
  front->Bridge = bridge;
  auto proxy = std::make_shared<bridge::ProxyFront>();
  proxy->Zones = {"zarn", "fenra", "zrn"};
  proxy->TLS = front;
  tcp::acceptor proxyLn(server.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Context serving = Context().child();
  asio::co_spawn(
      server.context(),
      [&]() -> asio::awaitable<void> {
        (void)co_await bridge::serveListener(proxyLn, bridge::proxyHandler(proxy),
                                             bridge::ServerLimits{}, serving);
      },
      asio::detached);

  // The reference: a plain TLS server with a leaf of the same authority.
  auto leaf = (*ca)->Issue("site.zarn");
  ssl::context serverCtx(ssl::context::tls_server);
  SSL_CTX_use_certificate(serverCtx.native_handle(), leaf->leaf.get());
  SSL_CTX_use_PrivateKey(serverCtx.native_handle(), leaf->key.get());
  tcp::acceptor plainLn(server.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(
      server.context(),
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, sock] = co_await plainLn.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          asio::co_spawn(
              plainLn.get_executor(),
              [&serverCtx, s = std::move(sock)]() mutable -> asio::awaitable<void> {
                ssl::stream<tcp::socket> tls(std::move(s), serverCtx);
                co_await tls.async_handshake(ssl::stream_base::server,
                                             asio::as_tuple(asio::use_awaitable));
                std::array<char, 1> b;
                co_await tls.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
              },
              asio::detached);
        }
      },
      asio::detached);

  asio::io_context clients;
  ssl::context clientCtx(ssl::context::tls_client);
  clientCtx.set_verify_mode(ssl::verify_none);
  int failures = 0;

  // Warm-up: the leaf for site.zarn enters the table, and both servers have run once.
  handshake(clients, clientCtx, proxyLn.local_endpoint(), "site.zarn", true);
  handshake(clients, clientCtx, plainLn.local_endpoint(), "site.zarn", false);

  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    failures += !handshake(clients, clientCtx, plainLn.local_endpoint(), "site.zarn", false);
  }
  report("reference: TLS handshake straight to a TLS server", n, secondsSince(t0));

  t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    failures += !handshake(clients, clientCtx, proxyLn.local_endpoint(), "site.zarn", true);
  }
  report("CONNECT + peek + handshake, leaf cached", n, secondsSince(t0));

  t0 = Clock::now();
  for (int i = 0; i < fresh; ++i) {
    failures += !handshake(clients, clientCtx, proxyLn.local_endpoint(),
                           "new" + std::to_string(i) + ".zarn", true);
  }
  report("CONNECT to a new host: note verified, leaf issued", fresh, secondsSince(t0));

  t0 = Clock::now();
  for (int i = 0; i < fresh; ++i) {
    auto r = server.run(bridge->Verify(Context().withTimeout(15s), "alone.zarn"));
    failures += !r;
  }
  report("  part: Bridge::Verify against the nginx origin", fresh, secondsSince(t0));
  t0 = Clock::now();
  for (int i = 0; i < fresh; ++i) {
    failures += !(*ca)->IssueNoted("issue" + std::to_string(i) + ".zarn",
                                   authority::LeafNote{"Fenra: checked", {"unit"}});
  }
  report("  part: LocalCA::IssueNoted", fresh, secondsSince(t0));

  serving.cancel();
  boost::system::error_code ignored;
  asio::post(server.context(), [&] { plainLn.close(ignored); });
  std::this_thread::sleep_for(100ms);
  if (failures) std::printf("failures: %d\n", failures);
  return failures ? 1 : 0;
}
