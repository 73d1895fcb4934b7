#include "altls/bridge/relay.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <memory>

#include "altls/bridge/any_stream.hpp"
#include "altls/bridge/prefix_conn.hpp"

namespace fenra::bridge {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// What one direction moves at a time. Either side may be TLS, whose reads give one record at
// most (16 KiB of plaintext): a larger buffer would sit unused, and an idle relay holds two.
constexpr std::size_t relayChunk = 16 * 1024;

template <typename S>
void closeConn(S& s) {
  boost::system::error_code ignored;
  if constexpr (requires { s.close(); }) {
    s.close();
  } else {
    boost::beast::get_lowest_layer(s).close(ignored);
  }
}

// Copies from src to dst until src ends or either fails; with half closes, dst then hears of
// src's end.
template <typename Src, typename Dst>
asio::awaitable<void> copyOneWay(Src& src, Dst& dst, RelayEnd end) {
  std::array<char, relayChunk> buf;
  for (;;) {
    auto [rec, n] =
        co_await src.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(dst, asio::buffer(buf.data(), n),
                                                 asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    if (rec) break;
  }
  if constexpr (requires {
                  boost::beast::get_lowest_layer(dst).shutdown(tcp::socket::shutdown_send);
                }) {
    if (end == RelayEnd::halfClose) {
      boost::system::error_code ignored;
      boost::beast::get_lowest_layer(dst).shutdown(tcp::socket::shutdown_send, ignored);
    }
  }
}

// Both connections, closed by the context's end or the first end of a direction, and only while
// the relay still has them.
template <typename A, typename B>
struct Joined {
  A& a;
  B& b;
  bool relaying = true;
  void close() {
    if (!relaying) return;
    relaying = false;
    closeConn(a);
    closeConn(b);
  }
};

// One direction of a relay that ends with its first end: that end closes both connections,
// which ends the other direction's wait.
template <typename A, typename B, typename Src, typename Dst>
asio::awaitable<void> untilFirstEnd(Joined<A, B>& joined, Src& src, Dst& dst) {
  co_await copyOneWay(src, dst, RelayEnd::firstEnd);
  joined.close();
}

}  // namespace

template <typename A, typename B>
asio::awaitable<void> relay(const Context& ctx, A& a, B& b, RelayEnd end) {
  const auto ex = co_await asio::this_coro::executor;
  auto joined = std::make_shared<Joined<A, B>>(Joined<A, B>{a, b});
  // The context may end on any thread: the connections are closed on the relay's executor.
  auto stop = ctx.onDone([joined, ex] { asio::post(ex, [joined] { joined->close(); }); });
  if (end == RelayEnd::halfClose) {
    co_await (copyOneWay(a, b, end) && copyOneWay(b, a, end));
  } else {
    co_await (untilFirstEnd(*joined, a, b) && untilFirstEnd(*joined, b, a));
  }
  joined->relaying = false;
}

template asio::awaitable<void> relay(const Context&, prefixConn&, tcp::socket&, RelayEnd);
template asio::awaitable<void> relay(const Context&, AnyStream&, AnyStream&, RelayEnd);

}  // namespace fenra::bridge
