// The relay between two real loopback connections: what each mode does with one side's end, and
// the context's end.
#include "altls/bridge/relay.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <string>

#include "altls/bridge/any_stream.hpp"
#include "altls/bridge/prefix_conn.hpp"
#include "support/io_runner.hpp"

namespace fenra::bridge {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The peer's end (used blocking by the test) and the relay's end of one loopback connection.
struct Link {
  tcp::socket peer, near;
  Link(asio::io_context& peers, asio::io_context& relays) : peer(peers), near(relays) {
    tcp::acceptor acc(relays, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    peer.connect(acc.local_endpoint());
    near = acc.accept();
  }
};

// What the socket receives within a few seconds, up to n bytes, with "|end" when it sees the
// connection's end first. Never blocks for longer, whatever the relay does.
std::string received(tcp::socket& s, std::size_t n) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (got.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{s.native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
    char buf[256];
    const auto r = ::recv(s.native_handle(), buf, std::min(sizeof buf, n - got.size()), 0);
    if (r <= 0) return got + "|end";
    got.append(buf, std::size_t(r));
  }
  return got;
}

struct Relay : ::testing::Test {
  // One thread, as a connection's own executor: the relay's two directions never run at once.
  test::IoRunner io{1};
  asio::io_context peers;
  Link browser{peers, io.context()}, site{peers, io.context()};
  Context ctx = Context().child();

  std::future<void> start(RelayEnd end, std::string prefix = {}) {
    return asio::co_spawn(
        io.context(),
        [this, end, prefix]() -> asio::awaitable<void> {
          if (end == RelayEnd::halfClose) {
            prefixConn b(std::move(browser.near), prefix);
            co_await relay(ctx, b, site.near, end);
          } else {
            StreamOf<tcp::socket> b(std::move(browser.near)), s(std::move(site.near));
            co_await relay(ctx, static_cast<AnyStream&>(b), static_cast<AnyStream&>(s), end);
          }
        },
        asio::use_future);
  }
};

// A passed-through session: each side's end reaches the other as a half close while the other
// direction goes on, and the relay ends only when both have ended.
TEST_F(Relay, HalfClosesPassEachEndOn) {
  auto done = start(RelayEnd::halfClose, "hello ");
  asio::write(browser.peer, asio::buffer(std::string("ping")));
  browser.peer.shutdown(tcp::socket::shutdown_send);
  // The bytes read before come first.
  EXPECT_EQ(received(site.peer, 11), "hello ping|end");
  asio::write(site.peer, asio::buffer(std::string("pong")));
  EXPECT_EQ(received(browser.peer, 4), "pong");
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout) << "ended with one side open";
  site.peer.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(received(browser.peer, 1), "|end");
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

// An upgraded connection: the first side to end (either one) ends both.
TEST_F(Relay, FirstEndClosesBoth) {
  for (const bool browserEnds : {true, false}) {
    SCOPED_TRACE(browserEnds ? "the browser ends" : "the site ends");
    Link b(peers, io.context()), s(peers, io.context());
    std::swap(browser, b);
    std::swap(site, s);
    auto done = start(RelayEnd::firstEnd);
    asio::write(browser.peer, asio::buffer(std::string("frame")));
    EXPECT_EQ(received(site.peer, 5), "frame");
    tcp::socket& ending = browserEnds ? browser.peer : site.peer;
    tcp::socket& other = browserEnds ? site.peer : browser.peer;
    ending.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(received(other, 1), "|end");
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  }
}

// The context's end (a time limit, the service's end) cuts the relay in either mode, though
// neither side has ended.
TEST_F(Relay, ContextEndCutsBothSides) {
  for (const auto end : {RelayEnd::halfClose, RelayEnd::firstEnd}) {
    SCOPED_TRACE(end == RelayEnd::halfClose ? "half closes" : "first end");
    Link b(peers, io.context()), s(peers, io.context());
    std::swap(browser, b);
    std::swap(site, s);
    ctx = Context().child();
    auto done = start(end);
    asio::write(site.peer, asio::buffer(std::string("x")));
    EXPECT_EQ(received(browser.peer, 1), "x");
    ctx.cancel();
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(received(browser.peer, 1), "|end");
    EXPECT_EQ(received(site.peer, 1), "|end");
  }
}

}  // namespace
}  // namespace fenra::bridge
