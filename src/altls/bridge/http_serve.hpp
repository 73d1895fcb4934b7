// Serving HTTP/1.1 on one connection of any stream type, with the header and idle limits every
// listener of the bridge uses.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "common/context.hpp"

namespace fenra::bridge {

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;
// One exchange: the request in, the response out.
using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&)>;

struct HttpLimits {
  // From the first byte of a request (or from the accept) to the end of its header.
  std::chrono::steady_clock::duration readHeader = std::chrono::seconds(10);
  // How long a kept-alive connection may wait for its next request.
  std::chrono::steady_clock::duration idle = std::chrono::seconds(60);
  // Largest request body accepted.
  std::uint64_t bodyLimit = 16 * 1024 * 1024;
};

// Accept errors that pass once connections end (descriptors or buffers exhausted).
bool temporaryAcceptError(const boost::system::error_code& ec);

// A plain-text answer: the message and a line end, as every error answer of the fronts.
HttpResponse textResponse(const HttpRequest& req, http::status status, std::string_view message);

// Closes the connection's socket when an armed limit passes. Lives on the connection's strand.
class Watchdog {
 public:
  Watchdog(boost::asio::any_io_executor ex, std::function<void()> onExpire)
      : timer_(std::move(ex)), onExpire_(std::move(onExpire)) {}
  void arm(std::chrono::steady_clock::duration d);
  void disarm();
  bool fired() const { return fired_; }

 private:
  boost::asio::steady_timer timer_;
  std::function<void()> onExpire_;
  std::uint64_t generation_ = 0;
  bool fired_ = false;
};

// Serves requests on the stream until the client closes it, a limit passes, a request asks to
// close or an error ends it. The watchdog must close the stream's socket when it fires.
template <typename Stream>
boost::asio::awaitable<void> serveHttp(Stream& stream, const HttpHandler& handler,
                                       const HttpLimits& limits, Watchdog& watchdog) {
  namespace asio = boost::asio;
  auto tok = asio::as_tuple(asio::use_awaitable);
  boost::beast::flat_buffer buf;
  for (bool first = true;; first = false) {
    if (!first && buf.size() == 0) {
      // Between requests the idle limit runs until the next request's first byte.
      watchdog.arm(limits.idle);
      auto [ec, n] = co_await stream.async_read_some(buf.prepare(4096), tok);
      if (ec) break;
      buf.commit(n);
    }
    watchdog.arm(limits.readHeader);
    http::request_parser<http::string_body> parser;
    parser.body_limit(limits.bodyLimit);
    auto [hec, hn] = co_await http::async_read_header(stream, buf, parser, tok);
    if (hec) {
      if (hec != http::error::end_of_stream && !watchdog.fired() &&
          hec.category() == http::make_error_code(http::error::bad_version).category()) {
        watchdog.arm(limits.idle);
        HttpRequest bad;
        bad.version(11);
        bad.keep_alive(false);
        auto res = textResponse(bad, http::status::bad_request, "400 Bad Request");
        co_await http::async_write(stream, res, tok);
      }
      break;
    }
    // The body may take its time, but not forever.
    watchdog.arm(limits.idle);
    auto [bec, bn] = co_await http::async_read(stream, buf, parser, tok);
    if (bec) break;
    watchdog.disarm();
    HttpRequest req = parser.release();
    HttpResponse res = co_await handler(req);
    if (!req.keep_alive()) res.keep_alive(false);
    watchdog.arm(limits.idle);
    auto [wec, wn] = co_await http::async_write(stream, res, tok);
    if (wec || !res.keep_alive()) break;
  }
  watchdog.disarm();
}

}  // namespace fenra::bridge
