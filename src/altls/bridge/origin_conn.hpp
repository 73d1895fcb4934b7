// One connection to a site as the plain transport keeps it, and the failures that tell that a
// connection was closed under an exchange.
#pragma once

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "altls/bridge/conn_timer.hpp"
#include "altls/bridge/origin.hpp"
#include "common/async.hpp"
#include "common/context.hpp"
#include "common/dial.hpp"

namespace fenra::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// The longest answer header a site may send.
inline constexpr std::uint32_t maxResponseHeaderBytes = 1 << 20;
// A connection's read buffer: headers and bodies of unknown length pass through it, a TLS record
// at a time (bodies of known length go around it).
inline constexpr std::size_t connBuffer = 16 * 1024 + 512;

struct OriginConn {
  // A new connection's, its read buffer reserved.
  static std::unique_ptr<OriginConn> over(std::unique_ptr<OriginStream> s) {
    auto c = std::make_unique<OriginConn>();
    c->stream = std::move(s);
    c->reserveBuffer();
    return c;
  }

  std::unique_ptr<OriginStream> stream;
  // What the parser has not taken yet: a header, a chunk's size line, trailers. Bounded, so a
  // site that sends an endless one ends its answer instead of taking the machine's memory.
  beast::flat_buffer buf{maxResponseHeaderBytes + 64 * 1024};
  Context::Clock::time_point idleSince{};
  // The waits for each request's answer, bound to that request, and the timer of its answer
  // limit; made with the first, and made again when the connection comes out of the pool for a
  // browser connection on another executor, since a wait's end and its timer run on the
  // waiter's executor. One timer for all of the connection's answers: a limit set and cleared
  // again costs no timer operation, where a timer of each answer's own was armed and cancelled
  // (a wake-up of the event loop) for every request.
  std::optional<Waits> answerWaits;
  std::shared_ptr<ConnTimer> answerTimer;

  Waits& answerWaitsOn(const asio::any_io_executor& ex) {
    if (!answerWaits || answerWaits->executor() != ex) {
      answerWaits.emplace(ex);
      answerTimer = std::make_shared<ConnTimer>(ex);
    }
    return *answerWaits;
  }

  // Gives back the record buffers (a client's read buffer is 64 KiB) and an empty read buffer
  // while the connection waits for a quiet browser connection; the next exchange makes them
  // again (reserveBuffer).
  void rest() {
    stream->releaseBuffers();
    if (buf.size() == 0) buf.shrink_to_fit();
  }
  void reserveBuffer() { buf.reserve(connBuffer); }

  // An idle connection the site has closed (or written to, which it must not) shows it as
  // readable; one that is still good has nothing to read.
  bool looksAlive() {
    return peekSocket(stream->lowest_layer().native_handle()) == SocketPeek::quiet;
  }
};

// Failures of a reused connection that mean the site closed it while it sat idle.
inline bool staleConnection(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::ssl::error::stream_truncated;
}

// Failures that end a connection in the middle of an exchange: its peer, or a network between,
// closed or reset it, or it ended inside a TLS record or an HTTP message.
inline bool cutShort(const boost::system::error_code& ec) {
  return staleConnection(ec) || ec == http::error::partial_message;
}

}  // namespace fenra::bridge
