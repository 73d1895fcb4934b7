// The HTTP/1.1 server side of the bridge, over any byte stream.
//
// Every front hands its browser connections to serveConn as an AnyStream:
//   - the plain listener (and the proxy front) wrap an accepted tcp::socket: StreamOf<tcp::socket>;
//   - the TLS front wraps its TLS connection, which replays the recorded client hello before
//     reading the socket: StreamOf<TlsSocket>.
// A handler gets one Exchange per request with the header read and the body still on the
// stream. It reads the body with readBody and writes its response itself (renderHead and
// writeAll, or writeSimple for a whole small response), which lets it stream both ways; it sets
// Exchange::responseStarted once the status line is out. A handler that takes the connection over
// (the proxy front after CONNECT) moves the stream out of *Exchange::owner together with the bytes
// left in Exchange::buffer; the session then ends without touching it.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "altls/bridge/accept_loop.hpp"
#include "common/async.hpp"
#include "common/context.hpp"
#include "common/dial.hpp"
#include "common/error.hpp"

namespace fenra::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// Up to 16 buffers of one gathering write, held by value so an operation can keep them.
struct GatherBuffers {
  std::array<asio::const_buffer, 16> bufs;
  std::size_t count = 0;
  const asio::const_buffer* begin() const { return bufs.data(); }
  const asio::const_buffer* end() const { return bufs.data() + count; }
  bool empty() const { return count == 0; }
  // Drops the first n bytes.
  void consume(std::size_t n) {
    std::size_t gone = 0;
    while (gone < count && n >= bufs[gone].size()) n -= bufs[gone++].size();
    if (gone > 0) {
      std::copy(bufs.begin() + gone, bufs.begin() + count, bufs.begin());
      count -= gone;
    }
    if (count > 0) bufs[0] += n;
  }
};

// Sends what a socket takes without waiting, as AnyStream::writeNow does.
std::size_t sendNow(int socket, const GatherBuffers& buffers, boost::system::error_code& ec);

// A byte stream of any kind, usable wherever Asio and Beast want an AsyncReadStream and an
// AsyncWriteStream. One read and one write may run at once, as on the streams it wraps.
class AnyStream {
 public:
  using executor_type = asio::any_io_executor;
  using Handler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  virtual ~AnyStream() = default;
  virtual executor_type get_executor() = 0;
  // Closes the connection beneath: running operations end and later ones fail.
  virtual void close() = 0;
  // The peer's address as "ip:port", or empty.
  virtual std::string remoteAddress() = 0;

  using WaitHandler = asio::any_completion_handler<void(boost::system::error_code)>;
  // Completes when the connection beneath has bytes to read, an end or an error, without reading
  // anything (bytes a TLS layer already holds do not count).
  virtual void waitReadable(WaitHandler handler) = 0;
  // Whether the connection beneath has ended or failed, seen without waiting or reading: a peer
  // that sent bytes instead is still there.
  virtual bool peerGone() = 0;
  // Writes what the connection takes without waiting and returns how many bytes that was. ec is
  // would_block when the rest must wait for an asynchronous write, or the connection's failure.
  virtual std::size_t writeNow(const GatherBuffers& buffers, boost::system::error_code& ec) = 0;

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      if (asio::mutable_buffer(*it).size() > 0) {
        first = *it;
        break;
      }
    }
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) { readSome(b, Handler(std::move(handler))); },
        token, first);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    GatherBuffers g;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && g.count < g.bufs.size(); ++it) {
      asio::const_buffer b(*it);
      if (b.size() > 0) g.bufs[g.count++] = b;
    }
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, GatherBuffers b) { writeSome(b, Handler(std::move(handler))); }, token,
        g);
  }

 protected:
  virtual void readSome(asio::mutable_buffer buffer, Handler handler) = 0;
  virtual void writeSome(GatherBuffers buffers, Handler handler) = 0;
};

// AnyStream over a concrete stream (a socket, or a TLS stream over something).
template <typename S>
class StreamOf final : public AnyStream {
 public:
  template <typename... A>
  explicit StreamOf(A&&... args) : s_(std::forward<A>(args)...) {}
  S& stream() { return s_; }

  executor_type get_executor() override { return s_.get_executor(); }
  void close() override {
    boost::system::error_code ec;
    if constexpr (requires { s_.close(ec); }) {
      s_.close(ec);
    } else {
      beast::get_lowest_layer(s_).close(ec);
    }
  }
  std::string remoteAddress() override {
    boost::system::error_code ec;
    if constexpr (requires { beast::get_lowest_layer(s_).remote_endpoint(ec); }) {
      auto ep = beast::get_lowest_layer(s_).remote_endpoint(ec);
      if (!ec) {
        std::ostringstream out;  // "ip:port", "[v6]:port"
        out << ep;
        return out.str();
      }
    }
    return {};
  }
  void waitReadable(WaitHandler handler) override {
    beast::get_lowest_layer(s_).async_wait(asio::socket_base::wait_read, std::move(handler));
  }
  bool peerGone() override {
    return peekSocket(beast::get_lowest_layer(s_).native_handle()) == SocketPeek::ended;
  }
  std::size_t writeNow(const GatherBuffers& buffers, boost::system::error_code& ec) override {
    if constexpr (requires { s_.writeNow(buffers, ec); }) {
      return s_.writeNow(buffers, ec);
    } else if constexpr (std::is_same_v<S, asio::ip::tcp::socket>) {
      return sendNow(s_.native_handle(), buffers, ec);
    } else {
      ec = asio::error::would_block;
      return 0;
    }
  }

 protected:
  void readSome(asio::mutable_buffer buffer, Handler handler) override {
    s_.async_read_some(buffer, std::move(handler));
  }
  void writeSome(GatherBuffers buffers, Handler handler) override {
    s_.async_write_some(buffers, std::move(handler));
  }

 private:
  S s_;
};

// Writes all of `buffers` on a stream that can write without waiting (an AnyStream, a
// TlsSocket), unless ctx has ended: at once as far as the connection takes them, the rest with
// an asynchronous write that `run` binds to a context (run takes the operation's start, like
// bound() or BoundWaits::run).
template <typename Stream, typename Run>
asio::awaitable<boost::system::error_code> writeGather(Stream& s, const Context& ctx,
                                                       GatherBuffers buffers, Run run) {
  if (ctx.done()) co_return asio::error::operation_aborted;
  boost::system::error_code ec;
  buffers.consume(s.writeNow(buffers, ec));
  if (ec != asio::error::would_block || buffers.empty()) co_return ec;
  auto [wec, n] = co_await run([&](auto tok) { return asio::async_write(s, buffers, tok); });
  co_return wec;
}

// writeGather with the asynchronous rest bound to ctx itself.
template <typename Stream>
asio::awaitable<boost::system::error_code> writeGather(Stream& s, const Context& ctx,
                                                       GatherBuffers buffers) {
  co_return co_await writeGather(s, ctx, buffers, [&ctx](auto start) { return bound(ctx, start); });
}

using RequestParser = http::request_parser<http::buffer_body>;

// What one read of a parser makes of the bytes already buffered, without reading the stream:
// true when they settle it (ec tells how), false when the stream must be read for more. Lets a
// request or answer that arrived whole skip setting up a bounded wait it would not use.
template <bool isRequest>
bool parseBuffered(http::basic_parser<isRequest>& parser, beast::flat_buffer& buffer,
                   boost::system::error_code& ec) {
  ec = {};
  if (buffer.size() == 0) return false;
  const std::size_t used = parser.put(buffer.data(), ec);
  buffer.consume(used);
  if (ec == http::error::need_more || (!ec && used == 0)) {
    ec = {};
    return false;
  }
  return true;
}

// One timer for the limits of a connection's waits. Setting or clearing a limit costs no timer
// operation: the timer wakes at the earliest limit set (or later, once that one has moved) and
// looks again, so a limit renewed for every request costs nothing until it passes. Each slot
// holds one limit; when it passes, its action runs on the connection's executor, once. Make it
// with std::make_shared, use it from that executor only, and shut it down before what its
// actions touch goes away.
class ConnTimer : public std::enable_shared_from_this<ConnTimer> {
 public:
  using Clock = std::chrono::steady_clock;
  using Action = void (*)(void*);
  enum Slot { request, watch, answer, rest, slots };

  explicit ConnTimer(asio::any_io_executor ex) : timer_(std::move(ex)) {}

  void set(Slot slot, Clock::time_point at, Action action, void* arg);
  void clear(Slot slot) { limits_[slot].action = nullptr; }
  // No action runs afterwards.
  void shutdown();

 private:
  struct Limit {
    Clock::time_point at{};
    Action action = nullptr;
    void* arg = nullptr;
  };
  void wait(Clock::time_point at);
  void woke();
  // Runs the slot's action now when the slot holds a limit.
  void expire(Slot slot);

  asio::steady_timer timer_;
  std::array<Limit, slots> limits_{};
  bool waiting_ = false;
  bool stopped_ = false;
  Clock::time_point wakeAt_{};
};

// What a handler keeps with a browser connection from one request to the next. It goes when the
// connection closes or is taken over.
struct ConnState {
  virtual ~ConnState() = default;
};

// One request on a browser connection.
struct Exchange {
  AnyStream& stream;
  // Bytes read past the request header: the start of its body, or a following request.
  beast::flat_buffer& buffer;
  // The request header has been read; the body (if any) is still to be read with readBody.
  RequestParser& parser;
  // Ends when the server stops or the connection fails. Handlers derive per-request contexts.
  Context ctx;
  // The connection's timer; a handler uses the watch and answer slots, and clears them before
  // it returns.
  ConnTimer& timer;
  // Whether the connection may carry another request after this one. A handler clears it when
  // it cannot leave the connection in a clean state (a cut response, an unread body).
  bool keepAlive = true;
  // A response has begun, so no error page can follow (set by writeSimple, or by a handler
  // that writes its own header).
  bool responseStarted = false;
  // Move the stream out to take the connection over; the session then ends.
  std::unique_ptr<AnyStream>* owner = nullptr;
  // Whether "100 Continue" has been sent (or was not asked for).
  bool continueSent = false;
  // The connection's state kept by the handler, or null where there is none to keep.
  std::unique_ptr<ConnState>* state = nullptr;
};

using HttpHandler = std::function<asio::awaitable<void>(Exchange&)>;

struct ServerLimits {
  // From the first byte a request may take this long to deliver its whole header.
  std::chrono::milliseconds readHeader{10000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle{60000};
  // After waiting this long for its next request, a TLS connection gives its record buffers
  // back (some 33 KiB); the next request makes them again.
  std::chrono::milliseconds rest{1000};
  // Shared by the listeners of one service: the browser connections open at once. None when
  // null.
  std::shared_ptr<ConnLimit> conns;
};

// The whole request header may be this large: more than any browser sends with its cookies. A
// larger one is answered with 431.
inline constexpr std::uint32_t maxRequestHeaderBytes = 64 * 1024;
// The most a browser connection's read buffer holds.
inline constexpr std::size_t maxConnBuffer = 256 * 1024;

// Marks an io_context that one thread runs. Connections accepted on its listeners run on its
// executor as it is: their steps can never run at once, so they need no strand of their own
// (which costs an allocation for nearly every wait).
void markOneThread(asio::io_context& ioc);
// The executor for a connection accepted on a listener with this executor: a strand of its own,
// unless one thread runs the listener's io_context.
asio::any_io_executor connectionExecutor(const asio::any_io_executor& listener);

// Serves requests on one connection until it closes, fails, times out or is taken over. The
// session reads requests from the stream as what it is (made for tcp::socket and TlsSocket);
// handlers see it as an AnyStream.
template <typename S>
asio::awaitable<void> serveConn(std::unique_ptr<StreamOf<S>> stream, HttpHandler handler,
                                ServerLimits limits, Context ctx);

// Accepts connections until the listener is closed or ctx ends; each connection is served on the
// executor connectionExecutor gives it. Returns the error that ended accepting.
asio::awaitable<Status> serveListener(asio::ip::tcp::acceptor& listener, HttpHandler handler,
                                      ServerLimits limits, Context ctx);

// The whole answer (ending with a close) to a request header that no handler may see: one too
// large (431), one that does not parse (400), two Host fields (400), a transfer coding other than
// chunked alone (501) or beside a length (400). None when the header is fine or the connection
// just ended (ec is how reading the header ended).
std::optional<std::string> refusalFor(const boost::system::error_code& ec,
                                      const RequestParser& parser);

// Reads the next piece of the request body into buf; 0 at its end. Sends "100 Continue" first
// when the browser waits for it.
asio::awaitable<Result<std::size_t>> readBody(Exchange& ex, const Context& ctx,
                                              asio::mutable_buffer buf);

// Appends one header field as it goes on the wire.
void appendField(std::string& out, std::string_view name, std::string_view value);
// Appends a status line: HTTP/1.0 for version 10, HTTP/1.1 otherwise, and the usual reason for
// the status where none is given.
void appendStatusLine(std::string& out, unsigned version, unsigned status, std::string_view reason);

// Status line and header fields as they go on the wire.
std::string renderHead(const http::response_header<>& head);

// Writes all buffers, bound to the context. Errors as text of the stream's error.
asio::awaitable<Status> writeAll(AnyStream& s, const Context& ctx, GatherBuffers bufs);

// A plain-text answer: the message and a line end.
http::response<http::string_body> plainText(http::status status, std::string_view message);

// Sends a whole small response (status, headers, body) and marks the response started.
asio::awaitable<Status> writeSimple(Exchange& ex, http::response<http::string_body> res);

}  // namespace fenra::bridge
