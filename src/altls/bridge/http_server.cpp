#include "altls/bridge/http_server.hpp"

#include <sys/socket.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include <cerrno>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "altls/bridge/http_wire.hpp"
#include "altls/bridge/tls_socket.hpp"
#include "altls/bridge/transport.hpp"
#include "common/async.hpp"
#include "common/log.hpp"
#include "common/scope_exit.hpp"
#include "common/text.hpp"

namespace fenra::bridge {

namespace {

using tcp = asio::ip::tcp;

// Present in an io_context that one thread runs.
class OneThread final : public asio::execution_context::service {
 public:
  using key_type = OneThread;
  static inline asio::execution_context::id id;
  explicit OneThread(asio::execution_context& ctx) : service(ctx) {}

 private:
  void shutdown() override {}
};

// The most a closing connection reads and drops of what the browser still sends.
constexpr std::size_t maxLingerBytes = 256 * 1024;

// A whole answer the server writes itself and then closes: the status, a plain-text message, and
// no body for HEAD.
std::string closingAnswer(unsigned status, std::string_view message, bool head) {
  std::string out;
  appendStatusLine(out, 11, status, {});
  appendField(out, "Date", httpDate());
  appendField(out, "Content-Type", "text/plain; charset=utf-8");
  appendField(out, "Connection", "close");
  appendField(out, "Content-Length", std::to_string(message.size() + 1));
  out.append("\r\n");
  if (!head) {
    out.append(message);
    out.push_back('\n');
  }
  return out;
}

// Whether the request's framing is one the server reads: at most one transfer coding, chunked,
// and then no Content-Length. Anything else could make the site read a different request than
// the bridge did.
unsigned framingRefusal(const http::request_header<>& req) {
  std::size_t codings = 0;
  bool chunked = false;
  for (const auto& f : req) {
    if (f.name() != http::field::transfer_encoding) continue;
    forEachToken(f.value(), [&](std::string_view token) {
      ++codings;
      chunked = beast::iequals(token, "chunked");
    });
  }
  if (codings == 0) return 0;
  if (codings > 1 || !chunked) return 501;
  return req.count(http::field::content_length) > 0 ? 400 : 0;
}

}  // namespace

std::optional<std::string> refusalFor(const boost::system::error_code& ec,
                                      const RequestParser& parser) {
  const bool head = parser.get().method() == http::verb::head;
  if (ec == http::error::header_limit) {
    return closingAnswer(431, "the request header is larger than this bridge reads", head);
  }
  if (ec) {
    // Like any server: a header that does not parse gets a short answer, the rest a close.
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return closingAnswer(400, "400 Bad Request", false);
    }
    return std::nullopt;
  }
  const auto& req = parser.get();
  if (req.count(http::field::host) > 1) {
    return closingAnswer(400, "the request has more than one Host field", head);
  }
  switch (framingRefusal(req)) {
    case 501:
      return closingAnswer(501, "the request's transfer coding is not chunked alone", head);
    case 400:
      return closingAnswer(400, "the request has both a transfer coding and a length", head);
    default:
      return std::nullopt;
  }
}

void markOneThread(asio::io_context& ioc) {
  if (!asio::has_service<OneThread>(ioc)) asio::make_service<OneThread>(ioc);
}

asio::any_io_executor connectionExecutor(const asio::any_io_executor& listener) {
  const auto* io = listener.target<asio::io_context::executor_type>();
  if (io != nullptr && asio::has_service<OneThread>(io->context())) return listener;
  return asio::make_strand(listener);
}

namespace {

// Reads and drops what the browser still sends (the rest of a body the answer did not wait for)
// for a moment before the connection closes: closing with unread bytes resets the connection,
// and a browser still sending would lose the answer already written to it.
asio::awaitable<void> lingerBeforeClose(AnyStream& stream, const Context& ctx) {
  const Context linger = ctx.withTimeout(std::chrono::seconds(1));
  std::array<char, 16384> sink;
  std::size_t dropped = 0;
  while (dropped < maxLingerBytes) {
    auto [ec, n] = co_await bound(
        linger, [&](auto tok) { return stream.async_read_some(asio::buffer(sink), tok); });
    if (ec) co_return;
    dropped += n;
  }
}

// The bytes read past the request, for whoever reads the connection next.
std::string pendingBytes(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  return std::string(static_cast<const char*>(data.data()), data.size());
}

// Runs a handler on one exchange; a handler that throws ends its connection.
asio::awaitable<void> runHandler(const HttpHandler& handler, Exchange& ex) {
  try {
    co_await handler(ex);
  } catch (const std::exception& e) {
    logging::linef("bridge: a request handler failed: %s", e.what());
    ex.keepAlive = false;
  } catch (...) {
    logging::line("bridge: a request handler failed");
    ex.keepAlive = false;
  }
}

// Answers a request the server itself refuses, before the connection closes.
asio::awaitable<void> refuse(AnyStream& stream, const std::string& refusal, const Context& ctx) {
  GatherBuffers g;
  g.add(asio::buffer(refusal));
  co_await writeAll(stream, ctx, g);
}

// A tunnel a handler asked for, with what runs it.
struct HandedOver {
  Tunnel tunnel;
  TunnelRun run;
};

// The session: serves requests until the connection closes, fails or times out, or until a
// handler's outcome is a tunnel, which it returns with the socket once it has let it go.
template <typename S>
asio::awaitable<std::optional<HandedOver>> session(std::unique_ptr<StreamOf<S>> typed,
                                                   const HttpHandler& handler,
                                                   const ServerLimits& limits, const Context& ctx) {
  // Read as what it is: a read through AnyStream costs a type-erased handler and executor.
  S& conn = typed->stream();
  std::unique_ptr<AnyStream> stream = std::move(typed);
  // The connection's own end: the session closes the stream when it leaves, and closing it
  // ends every wait of the handlers still bound to it.
  const Context connCtx = ctx.child();
  // The idle and header limits: passed, they close the connection, which ends the wait.
  const auto timer = std::make_shared<ConnTimer>(stream->get_executor());
  const ScopeExit timerStop([&timer] { timer->shutdown(); });
  auto closeStream = [raw = stream.get()] { raw->close(); };
  // Every wait for a request ends with the connection's context, by one registration.
  Waits waits(stream->get_executor());
  // Bounded: an endless chunk size line or trailer ends the request instead of taking the
  // machine's memory. Room for the largest header, a stash of the next request and a read.
  beast::flat_buffer buffer(maxConnBuffer);
  buffer.reserve(16384);  // reads take as much as there is room for
  std::unique_ptr<ConnState> state;
  // A TLS connection that has waited a while for its next request gives its buffers back, and
  // so does the site connection its hold keeps for it.
  [[maybe_unused]] auto rest = [&] {
    if constexpr (requires { conn.rest(); }) conn.rest();
    if (state && state->hold) state->hold->rest();
  };
  bool first = true;
  bool unreadBody = false;  // the last answer went out before its request's body was read
  for (;;) {
    if (buffer.size() == 0 && !first) {
      // Waiting for the next request: the idle limit, measured until its first byte.
      const auto now = ConnTimer::Clock::now();
      timer->set(ConnTimer::request, now + limits.idle, closeStream);
      if constexpr (requires { conn.rest(); }) timer->set(ConnTimer::rest, now + limits.rest, rest);
      boost::system::error_code ec;
      if constexpr (std::is_same_v<S, TlsSocket>) {
        // Waits without a read buffer (an idle tunnel would keep 16 KiB for nothing; making it
        // again costs less than a request's other allocations) and takes the first bytes at
        // once; the read below then waits only for the rest of a record.
        buffer.shrink_to_fit();
        auto wait = [&](auto tok) { return conn.async_wait_readable(tok); };
        std::tie(ec) = co_await waits.run(connCtx, wait);
        if (ec == asio::error::operation_aborted && conn.resting() && !connCtx.done()) {
          std::tie(ec) = co_await waits.run(connCtx, wait);
        }
        if (!ec) buffer.commit(conn.readNow(buffer.prepare(16384), ec));
        if (ec == asio::error::would_block) ec = {};
      }
      if (!ec && buffer.size() == 0) {
        std::size_t n = 0;
        std::tie(ec, n) = co_await waits.run(
            connCtx, [&](auto tok) { return conn.async_read_some(buffer.prepare(16384), tok); });
        buffer.commit(n);
      }
      if (ec) break;
      timer->clear(ConnTimer::request);
      timer->clear(ConnTimer::rest);
    }
    first = false;
    RequestParser parser;
    parser.header_limit(maxRequestHeaderBytes);
    parser.body_limit(boost::none);
    {
      boost::system::error_code ec;
      const bool settled =
          !connCtx.done() && parseBuffered(parser, buffer, ec) && (ec || parser.is_header_done());
      if (!settled) {
        timer->set(ConnTimer::request, ConnTimer::Clock::now() + limits.readHeader, closeStream);
        std::tie(ec, std::ignore) = co_await waits.run(
            connCtx, [&](auto tok) { return http::async_read_header(conn, buffer, parser, tok); });
        timer->clear(ConnTimer::request);
      }
      if (auto refusal = refusalFor(ec, parser)) {
        co_await refuse(*stream, *refusal, connCtx.withTimeout(limits.readHeader));
        break;
      }
      if (ec) break;
    }
    Exchange ex(*stream, buffer, parser, connCtx, *timer, state, std::is_same_v<S, tcp::socket>);
    ex.keepAlive = parser.get().keep_alive();
    ex.continueSent = !beast::iequals(trimSpace(parser.get()[http::field::expect]), "100-continue");
    co_await runHandler(handler, ex);
    if (auto tunnel = ex.takeTunnel()) {
      if constexpr (std::is_same_v<S, tcp::socket>) {
        connCtx.cancel();
        co_return HandedOver{Tunnel{std::move(conn), pendingBytes(buffer), std::move(tunnel->host)},
                             std::move(tunnel->run)};
      }
      break;  // only a plain socket leaves the server
    }
    unreadBody = ex.responseStarted && !parser.is_done();
    if (!ex.keepAlive || !parser.is_done() || connCtx.done()) break;
  }
  if (unreadBody && !connCtx.done()) co_await lingerBeforeClose(*stream, connCtx);
  stream->close();
  connCtx.cancel();
  co_return std::nullopt;
}

}  // namespace

template <typename S>
asio::awaitable<void> serveConn(std::unique_ptr<StreamOf<S>> stream, HttpHandler handler,
                                ServerLimits limits, Context ctx) {
  // The session's frame (its buffer, parser and timer) is gone before a tunnel runs: an idle
  // tunnel holds only its own state.
  auto over = co_await session(std::move(stream), handler, limits, ctx);
  if (!over) co_return;
  try {
    co_await over->run(std::move(over->tunnel), ctx);
  } catch (const std::exception& e) {
    logging::linef("bridge: a tunnel failed: %s", e.what());
  } catch (...) {
    logging::line("bridge: a tunnel failed");
  }
}

template asio::awaitable<void> serveConn(std::unique_ptr<StreamOf<tcp::socket>>, HttpHandler,
                                         ServerLimits, Context);
template asio::awaitable<void> serveConn(std::unique_ptr<StreamOf<TlsSocket>>, HttpHandler,
                                         ServerLimits, Context);

asio::awaitable<Status> serveListener(tcp::acceptor& listener, HttpHandler handler,
                                      ServerLimits limits, ServeScope scope) {
  // Named, not a temporary of the co_await: GCC 12 destroys such temporaries twice.
  ServeSocket serve = [handler = std::move(handler), limits,
                       ctx = scope.connections](tcp::socket sock) {
    return serveConn(std::make_unique<StreamOf<tcp::socket>>(std::move(sock)), handler, limits,
                     ctx);
  };
  co_return co_await acceptLoop(listener, scope.accepting, limits.conns, std::move(serve));
}

}  // namespace fenra::bridge
