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

#include "altls/bridge/tls_socket.hpp"
#include "common/async.hpp"
#include "common/log.hpp"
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

void appendField(std::string& out, std::string_view name, std::string_view value) {
  // One growth and four copies: every field of every header passes here. The length is counted
  // here, not taken from the call: GCC 12's library passes the grown capacity instead.
  const std::size_t at = out.size();
  const std::size_t size = at + name.size() + value.size() + 4;
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    p += at;
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    std::memcpy(p, ": ", 2);
    p += 2;
    if (!value.empty()) std::memcpy(p, value.data(), value.size());
    p += value.size();
    std::memcpy(p, "\r\n", 2);
    return size;
  });
}

void ConnTimer::set(Slot slot, Clock::time_point at, Action action, void* arg) {
  limits_[slot] = Limit{at, action, arg};
  if (stopped_) return;
  if (!waiting_) {
    wait(at);
  } else if (at < wakeAt_) {
    timer_.cancel();  // woken now, it waits again for the earliest limit
  }
}

void ConnTimer::expire(Slot slot) {
  Limit& l = limits_[slot];
  if (stopped_ || l.action == nullptr) return;
  const Action action = std::exchange(l.action, nullptr);
  action(l.arg);
}

void ConnTimer::shutdown() {
  stopped_ = true;
  for (auto& l : limits_) l.action = nullptr;
  timer_.cancel();
}

void ConnTimer::wait(Clock::time_point at) {
  for (const auto& l : limits_) {
    if (l.action != nullptr) at = std::min(at, l.at);
  }
  waiting_ = true;
  wakeAt_ = at;
  timer_.expires_at(at);
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code) {
    if (auto t = weak.lock()) t->woke();
  });
}

void ConnTimer::woke() {
  waiting_ = false;
  const auto now = Clock::now();
  for (int slot = 0; slot < slots && !stopped_; ++slot) {
    if (limits_[slot].action != nullptr && limits_[slot].at <= now) {
      expire(static_cast<Slot>(slot));
    }
  }
  if (stopped_ || waiting_) return;  // an action may have set a limit, and so started a wait
  for (const auto& l : limits_) {
    if (l.action != nullptr) {
      wait(l.at);
      return;
    }
  }
}

void appendStatusLine(std::string& out, unsigned version, unsigned status,
                      std::string_view reason) {
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  out.append(reason.empty() ? std::string_view(http::obsolete_reason(http::int_to_status(status)))
                            : reason);
  out.append("\r\n");
}

std::string renderHead(const http::response_header<>& head) {
  std::string out;
  out.reserve(256);
  appendStatusLine(out, head.version(), head.result_int(), head.reason());
  for (const auto& f : head) appendField(out, f.name_string(), f.value());
  out.append("\r\n");
  return out;
}

std::size_t sendNow(int socket, const GatherBuffers& all, boost::system::error_code& ec) {
  ec = {};
  GatherBuffers buffers = all;
  std::size_t sent = 0;
  while (!buffers.empty()) {
    std::array<iovec, 16> iov{};
    for (std::size_t i = 0; i < buffers.count; ++i) {
      iov[i].iov_base = const_cast<void*>(buffers.bufs[i].data());
      iov[i].iov_len = buffers.bufs[i].size();
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = buffers.count;
    const ssize_t n = ::sendmsg(socket, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      buffers.consume(static_cast<std::size_t>(n));
      sent += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      ec = errno == EAGAIN || errno == EWOULDBLOCK
               ? asio::error::would_block
               : boost::system::error_code(errno, boost::system::system_category());
      break;
    }
  }
  return sent;
}

asio::awaitable<Status> writeAll(AnyStream& s, const Context& ctx, GatherBuffers bufs) {
  const auto ec = co_await writeGather(s, ctx, bufs);
  if (ec) co_return fail(ctxErrOr(ctx, Error(ec.message())));
  co_return Status{};
}

http::response<http::string_body> plainText(http::status status, std::string_view message) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(message) + "\n";
  return res;
}

asio::awaitable<Status> writeSimple(Exchange& ex, http::response<http::string_body> res) {
  res.version(11);
  res.keep_alive(ex.keepAlive);
  res.prepare_payload();
  ex.responseStarted = true;
  const std::string head = renderHead(res.base());
  GatherBuffers g;
  g.bufs[g.count++] = asio::buffer(head);
  // An answer to HEAD says how long the body would be, and sends none.
  const bool headOnly = ex.parser.get().method() == http::verb::head;
  if (!res.body().empty() && !headOnly) g.bufs[g.count++] = asio::buffer(res.body());
  auto st = co_await writeAll(ex.stream, ex.ctx, g);
  if (!st) ex.keepAlive = false;
  co_return st;
}

asio::awaitable<Result<std::size_t>> readBody(Exchange& ex, const Context& ctx,
                                              asio::mutable_buffer buf) {
  auto& p = ex.parser;
  if (p.is_done() || buf.size() == 0) co_return 0;
  if (!ex.continueSent) {
    ex.continueSent = true;
    static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
    GatherBuffers g;
    g.bufs[g.count++] = asio::buffer(cont);
    auto st = co_await writeAll(ex.stream, ctx, g);
    if (!st) co_return fail(st.error());
  }
  for (;;) {
    p.get().body().data = buf.data();
    p.get().body().size = buf.size();
    auto [ec, n] = co_await bound(
        ctx, [&](auto tok) { return http::async_read_some(ex.stream, ex.buffer, p, tok); });
    const std::size_t got = buf.size() - p.get().body().size;
    if (ec && ec != http::error::need_buffer) {
      co_return fail(ctxErrOr(ctx, errorf("read the request body: %v", Error(ec.message()))));
    }
    if (got > 0 || p.is_done()) co_return got;
  }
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

}  // namespace

template <typename S>
asio::awaitable<void> serveConn(std::unique_ptr<StreamOf<S>> typed, HttpHandler handler,
                                ServerLimits limits, Context ctx) {
  // Read as what it is: a read through AnyStream costs a type-erased handler and executor.
  S& conn = typed->stream();
  std::unique_ptr<AnyStream> stream = std::move(typed);
  // The connection's own end: the session closes the stream when it leaves, and closing it
  // ends every wait of the handlers still bound to it.
  const Context connCtx = ctx.child();
  // The idle and header limits: passed, they close the connection, which ends the wait.
  const auto timer = std::make_shared<ConnTimer>(stream->get_executor());
  struct TimerStop {
    ConnTimer& t;
    ~TimerStop() { t.shutdown(); }
  } timerStop{*timer};
  const ConnTimer::Action closeStream = [](void* s) { static_cast<AnyStream*>(s)->close(); };
  // Every wait for a request ends with the connection's context, by one registration.
  BoundWaits waits(connCtx, stream->get_executor());
  // Bounded: an endless chunk size line or trailer ends the request instead of taking the
  // machine's memory. Room for the largest header, a stash of the next request and a read.
  beast::flat_buffer buffer(maxConnBuffer);
  buffer.reserve(16384);  // reads take as much as there is room for
  std::unique_ptr<ConnState> state;
  bool first = true;
  bool unreadBody = false;  // the last answer went out before its request's body was read
  for (;;) {
    if (!stream) co_return;  // taken over
    if (buffer.size() == 0 && !first) {
      // Waiting for the next request: the idle limit, measured until its first byte.
      const auto now = ConnTimer::Clock::now();
      timer->set(ConnTimer::request, now + limits.idle, closeStream, stream.get());
      if constexpr (requires { conn.releaseBuffers(); }) {
        timer->set(
            ConnTimer::rest, now + limits.rest,
            [](void* s) { static_cast<S*>(s)->releaseBuffers(); }, &conn);
      }
      if constexpr (std::is_same_v<S, TlsSocket>) {
        // A quiet connection holds no read buffer (an idle tunnel would keep 16 KiB for
        // nothing): it waits without one, and the read below makes it again.
        buffer.shrink_to_fit();
        auto [wec] = co_await waits.run([&](auto tok) { return conn.async_wait_readable(tok); });
        if (wec) break;
        buffer.commit(conn.readNow(buffer.prepare(16384)));
      }
      if (buffer.size() == 0) {
        auto [ec, n] = co_await waits.run(
            [&](auto tok) { return conn.async_read_some(buffer.prepare(16384), tok); });
        if (ec) break;
        buffer.commit(n);
      }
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
        timer->set(ConnTimer::request, ConnTimer::Clock::now() + limits.readHeader, closeStream,
                   stream.get());
        std::tie(ec, std::ignore) = co_await waits.run(
            [&](auto tok) { return http::async_read_header(conn, buffer, parser, tok); });
        timer->clear(ConnTimer::request);
      }
      if (auto refusal = refusalFor(ec, parser)) {
        GatherBuffers g;
        g.bufs[g.count++] = asio::buffer(*refusal);
        co_await writeAll(*stream, connCtx.withTimeout(limits.readHeader), g);
        break;
      }
      if (ec) break;
    }
    Exchange ex{*stream, buffer, parser, connCtx, *timer};
    ex.keepAlive = parser.get().keep_alive();
    ex.owner = &stream;
    ex.state = &state;
    ex.continueSent = !(parser.get()[http::field::expect] == "100-continue" ||
                        parser.get()[http::field::expect] == "100-Continue");
    try {
      co_await handler(ex);
    } catch (const std::exception& e) {
      logging::linef("bridge: a request handler failed: %s", e.what());
      ex.keepAlive = false;
    } catch (...) {
      logging::line("bridge: a request handler failed");
      ex.keepAlive = false;
    }
    if (!stream) co_return;
    unreadBody = ex.responseStarted && !parser.is_done();
    if (!ex.keepAlive || !parser.is_done() || connCtx.done()) break;
  }
  if (stream && unreadBody && !connCtx.done()) co_await lingerBeforeClose(*stream, connCtx);
  if (stream) stream->close();
  connCtx.cancel();
}

template asio::awaitable<void> serveConn(std::unique_ptr<StreamOf<tcp::socket>>, HttpHandler,
                                         ServerLimits, Context);
template asio::awaitable<void> serveConn(std::unique_ptr<StreamOf<TlsSocket>>, HttpHandler,
                                         ServerLimits, Context);

asio::awaitable<Status> serveListener(tcp::acceptor& listener, HttpHandler handler,
                                      ServerLimits limits, Context ctx) {
  // Named, not a temporary of the co_await: GCC 12 destroys such temporaries twice.
  ServeSocket serve = [handler = std::move(handler), limits, ctx](tcp::socket sock) {
    return serveConn(std::make_unique<StreamOf<tcp::socket>>(std::move(sock)), handler, limits,
                     ctx);
  };
  co_return co_await acceptLoop(listener, ctx, limits.conns, std::move(serve));
}

}  // namespace fenra::bridge
