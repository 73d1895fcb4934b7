// One request on a browser connection, as a handler sees it, and what a handler writes back.
//
// A handler gets one Exchange per request with the header read and the body still on the
// stream. It reads the body with readBody and writes its response itself (renderHead and
// writeAll, or writeSimple for a whole small response), which lets it stream both ways; it sets
// Exchange::responseStarted once the status line is out. Its outcome says what becomes of the
// connection: another request (keepAlive), a close, or a tunnel (tunnelTo), which the session
// hands the bare socket and the bytes it read past the request once it has ended.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "altls/bridge/any_stream.hpp"
#include "altls/bridge/conn_timer.hpp"
#include "altls/bridge/gather_buffers.hpp"
#include "altls/bridge/tunnel.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace fenra::bridge {

namespace http = boost::beast::http;

using RequestParser = http::request_parser<http::buffer_body>;

class OriginHold;
class Transport;

// What a browser connection keeps from one request to the next: its hold on an origin
// connection, for the transport that made it. It goes when the connection closes or leaves the
// server.
struct ConnState {
  ~ConnState();
  std::weak_ptr<Transport> of;
  std::unique_ptr<OriginHold> hold;
};

class Exchange {
 public:
  // The session's own: its stream, the state it keeps for the connection, and whether the
  // connection is a plain socket (which alone can be tunnelled).
  Exchange(AnyStream& conn, beast::flat_buffer& buf, RequestParser& req, Context connCtx,
           ConnTimer& connTimer, std::unique_ptr<ConnState>& kept, bool plainSocket)
      : stream(conn),
        buffer(buf),
        parser(req),
        ctx(std::move(connCtx)),
        timer(connTimer),
        canTunnel(plainSocket),
        state_(kept) {}

  AnyStream& stream;
  // Bytes read past the request header: the start of its body, or a following request.
  beast::flat_buffer& buffer;
  // The request header has been read; the body (if any) is still to be read with readBody.
  RequestParser& parser;
  // Ends when the server stops or the connection fails. Handlers derive per-request contexts.
  Context ctx;
  // The connection's timer; a handler uses the watch slot, and clears it before it returns.
  ConnTimer& timer;
  // Whether the connection may carry another request after this one. A handler clears it when
  // it cannot leave the connection in a clean state (a cut response, an unread body).
  bool keepAlive = true;
  // A response has begun, so no error page can follow (set by writeSimple, or by a handler
  // that writes its own header).
  bool responseStarted = false;
  // Whether "100 Continue" has been sent (or was not asked for).
  bool continueSent = false;
  // Whether the connection can leave the server as a bare socket: a TLS connection cannot.
  const bool canTunnel;

  // The outcome that ends the session after this request, with nothing more written: the
  // connection goes to `run` (only where canTunnel) once the session has freed its state.
  void tunnelTo(std::string host, TunnelRun run) {
    tunnel_ = TunnelTo{std::move(host), std::move(run)};
  }
  // The tunnel asked for, once: the session takes it.
  std::optional<TunnelTo> takeTunnel() { return std::exchange(tunnel_, std::nullopt); }
  // The state the handler keeps with the connection, or null.
  ConnState* state() const { return state_.get(); }
  void keepState(std::unique_ptr<ConnState> kept) { state_ = std::move(kept); }

 private:
  std::unique_ptr<ConnState>& state_;
  std::optional<TunnelTo> tunnel_;
};

using HttpHandler = std::function<asio::awaitable<void>(Exchange&)>;

// Reads the next piece of the request body into buf; 0 at its end. Sends "100 Continue" first
// when the browser waits for it.
asio::awaitable<Result<std::size_t>> readBody(Exchange& ex, const Context& ctx,
                                              asio::mutable_buffer buf);

// Writes all buffers, bound to the context. Errors as text of the stream's error.
asio::awaitable<Status> writeAll(AnyStream& s, const Context& ctx, GatherBuffers bufs);

// A plain-text answer: the message and a line end.
http::response<http::string_body> plainText(http::status status, std::string_view message);

// Sends a whole small response (status, headers, body) and marks the response started.
asio::awaitable<Status> writeSimple(Exchange& ex, http::response<http::string_body> res);

}  // namespace fenra::bridge
