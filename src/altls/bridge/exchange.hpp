// One request on a browser connection, as a handler sees it, and what a handler writes back.
//
// A handler gets one Exchange per request with the header read and the body still on the
// stream. It reads the body with readBody and writes its response itself (renderHead and
// writeAll, or writeSimple for a whole small response), which lets it stream both ways; it sets
// Exchange::responseStarted once the status line is out. A handler that takes the connection over
// (the proxy front after CONNECT, an upgraded connection) calls takeOver and keeps the bytes left
// in Exchange::buffer; the session then ends without touching the connection.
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
#include <string_view>

#include "altls/bridge/any_stream.hpp"
#include "altls/bridge/conn_timer.hpp"
#include "altls/bridge/gather_buffers.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace fenra::bridge {

namespace http = boost::beast::http;

using RequestParser = http::request_parser<http::buffer_body>;

// What a handler keeps with a browser connection from one request to the next. It goes when the
// connection closes or is taken over.
struct ConnState {
  virtual ~ConnState() = default;
};

class Exchange {
 public:
  // The session's own: the stream it owns and the state it keeps for the connection.
  Exchange(std::unique_ptr<AnyStream>& owner, beast::flat_buffer& buf, RequestParser& req,
           Context connCtx, ConnTimer& connTimer, std::unique_ptr<ConnState>& kept)
      : stream(*owner),
        buffer(buf),
        parser(req),
        ctx(std::move(connCtx)),
        timer(connTimer),
        owner_(owner),
        state_(kept) {}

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
  // Whether "100 Continue" has been sent (or was not asked for).
  bool continueSent = false;

  // Takes the connection over: the session ends without touching it (stream is not to be used
  // from here on). Null when it was taken already.
  std::unique_ptr<AnyStream> takeOver() { return std::move(owner_); }
  // The state the handler keeps with the connection, or null.
  ConnState* state() const { return state_.get(); }
  void keepState(std::unique_ptr<ConnState> kept) { state_ = std::move(kept); }

 private:
  std::unique_ptr<AnyStream>& owner_;
  std::unique_ptr<ConnState>& state_;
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
