// Load on the proxy front and the TLS front: thousands of idle tunnels held at once, and tens of
// thousands of connections opened and closed, with the memory and descriptors they cost.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "altls/bridge/bridge.hpp"
#include "altls/bridge/proxy_front.hpp"
#include "altls/bridge/tls_front.hpp"
#include "fixtures/local_authority.hpp"
#include "support/eventually.hpp"
#include "support/io_runner.hpp"
#include "support/proc_status.hpp"

namespace fenra::bridge {
namespace {

namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using test::openSockets;

// Answers each lookup at once with an empty set and no error, so the fronts run without asking any
// real pin source.
class NoPins : public sources::PinSource {
 public:
  asio::awaitable<Result<sources::PinSet>> PinsFor(const Context&, std::string_view) override {
    co_return sources::PinSet{};
  }
};

// Runs both fronts in the test process. The order of the members matters: they are destroyed in
// reverse, so server, declared first, outlives the acceptor built on its context.
struct Load : ::testing::Test {
  test::IoRunner server{2};
  test::LocalAuthority device;
  std::shared_ptr<TLSFront> front = std::make_shared<TLSFront>();
  std::unique_ptr<tcp::acceptor> ln;
  Context serving = Context().child();
  // Atomic because the error callback runs on the server's side while the test thread polls the
  // count.
  std::atomic<int> errors{0};

  void SetUp() override {
    auto policy = std::make_shared<OriginPolicy>();
    policy->Pins = std::make_shared<NoPins>();
    policy->OnError = [this](const std::string&, const Error&) { ++errors; };
    front->Policy = policy;
    front->CA = device.ca;
    front->Bridge = std::make_shared<Bridge>();
    front->Bridge->Policy = front->Policy;
    // Long enough that tunnels left without a client hello don't time out while the others are
    // still being opened. A timeout would count as an error and break the checks for zero.
    front->HandshakeTimeout = 300s;
    auto proxy = std::make_shared<ProxyFront>();
    proxy->Zones = {"zarn", "fenra", "zrn"};
    proxy->TLS = front;
    // Port 0 lets the system pick a free port, which tunnel() reads back from the acceptor.
    ln = std::make_unique<tcp::acceptor>(server.context(),
                                         tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The lambda's captures keep the proxy front alive while the coroutine runs, but the acceptor
    // and the context belong to the fixture.
    asio::co_spawn(
        server.context(),
        [this, proxy]() -> asio::awaitable<void> {
          (void)co_await serveListener(*ln, proxyHandler(proxy), ServerLimits{}, serving);
        },
        asio::detached);
  }
  void TearDown() override {
    serving.cancel();
    // Gives the accept coroutine time to end after the cancel, before the members it refers to are
    // destroyed.
    std::this_thread::sleep_for(100ms);
  }

  void waitErrors(int n) {
    // Polls for at most 600 x 50 ms, about 30 s, and returns silently when time runs out, so
    // callers must check the count afterwards.
    for (int i = 0; i < 600 && errors.load() < n; ++i) std::this_thread::sleep_for(50ms);
  }

  // The client side's reactor opens its own descriptors with its first socket: before counting.
  static void warmUp(asio::io_context& ioc) {
    tcp::socket s(ioc);
    s.open(tcp::v4());
  }

  // CONNECT and its 39-byte answer on a fresh client socket.
  void tunnel(tcp::socket& s) {
    s.connect(ln->local_endpoint());
    asio::write(s, asio::buffer(std::string_view(
                       "CONNECT site.zarn:443 HTTP/1.1\r\nHost: site.zarn:443\r\n\r\n")));
    std::array<char, 39> answer;
    asio::read(s, asio::buffer(answer));
    // A failed ASSERT returns only from this method, so a caller that should stop has to check
    // HasFatalFailure().
    ASSERT_EQ(std::string_view(answer.data(), answer.size()), connectEstablished);
  }
};

TEST_F(Load, HoldsTwoThousandIdleTunnels) {
  constexpr int n = 2000;
  // Never run: the clients use only blocking calls, which need no event loop.
  asio::io_context clients;
  warmUp(clients);
  const std::size_t fds0 = openSockets();
  const long rss0 = test::statusKiB("VmRSS");

  // Tunnels waiting for their client hello.
  std::vector<tcp::socket> raw;
  raw.reserve(n);
  for (int i = 0; i < n; ++i) {
    raw.emplace_back(clients);
    tunnel(raw.back());
  }
  std::this_thread::sleep_for(500ms);
  const long rssRaw = test::statusKiB("VmRSS");
  EXPECT_EQ(errors.load(), 0);
  // Both ends of a tunnel live in this process, so 2000 tunnels add at least 4000 sockets to the
  // baseline.
  EXPECT_GE(openSockets(), fds0 + 2 * n);
  std::printf("[ measure  ] %d tunnels before the hello: %.1f KiB of RSS each (both ends)\n", n,
              double(rssRaw - rss0) / n);
  EXPECT_LT(rssRaw - rss0, long(n) * 256);
  // Closing the client ends is what makes the server give up on the hellos. All the reports must
  // be in before the counter is reset for the second half.
  raw.clear();
  waitErrors(n);
  EXPECT_EQ(errors.load(), n);  // each was reported as a hello that never came

  // Tunnels with a finished TLS handshake, idle in the HTTP server.
  errors = 0;
  // A new baseline, since memory freed by the first half need not have gone back to the system.
  const long rss1 = test::statusKiB("VmRSS");
  ssl::context tlsCtx(ssl::context::tls_client);
  tlsCtx.load_verify_file(device.rootFile);
  tlsCtx.set_verify_mode(ssl::verify_peer);
  std::vector<std::unique_ptr<ssl::stream<tcp::socket>>> tls;
  tls.reserve(n);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    auto s = std::make_unique<ssl::stream<tcp::socket>>(clients, tlsCtx);
    // The server name has to be set before the handshake, as it travels in the client hello. It
    // matches the name in the CONNECT.
    SSL_ctrl(s->native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>("site.zarn"));
    // The CONNECT exchange goes in the clear over the TCP socket below; TLS starts only after its
    // answer has been read in full.
    tunnel(s->next_layer());
    s->handshake(ssl::stream_base::client);
    tls.push_back(std::move(s));
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  std::this_thread::sleep_for(500ms);
  const long rssTls = test::statusKiB("VmRSS");
  EXPECT_EQ(errors.load(), 0);
  std::printf(
      "[ measure  ] %d idle TLS tunnels: %.1f KiB of RSS each (both ends, client TLS "
      "included); opened at %.0f per second\n",
      n, double(rssTls - rss1) / n, n / std::chrono::duration<double>(took).count());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizers keep shadow memory and freed blocks aside: the bound holds for real builds
  // (scripts/test runs this test in the debug build too).
  EXPECT_LT(rssTls - rss1, long(n) * 512);
#endif
  tls.clear();
  // The server closes its ends in its own time, so the count is polled. The baseline already
  // includes the listening socket.
  test::eventually([&] { return openSockets() == fds0; });
  EXPECT_EQ(openSockets(), fds0);
}

TEST_F(Load, TwentyThousandConnectionsLeaveNoDescriptors) {
  constexpr int n = 20000;
  asio::io_context clients;
  warmUp(clients);
  const std::size_t fds0 = openSockets();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    tcp::socket s(clients);
    tunnel(s);
    // Stops at the first broken tunnel instead of repeating the failure up to 20000 times.
    if (HasFatalFailure()) return;
  }
  waitErrors(n);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(errors.load(), n);
  // A reported error doesn't prove that the server's socket is closed yet, so the descriptors are
  // waited for separately.
  test::eventually([&] { return openSockets() == fds0; });
  std::printf(
      "[ measure  ] %d tunnels opened and closed in %.1f s; sockets %zu before, %zu "
      "after\n",
      n, std::chrono::duration<double>(took).count(), fds0, openSockets());
  EXPECT_EQ(openSockets(), fds0);
}

}  // namespace
}  // namespace fenra::bridge
