// The HTTP/1.1 server side of the bridge, over any byte stream.
//
// Every front hands its browser connections to serveConn as a StreamOf:
//   - the plain listener (and the proxy front) wrap an accepted tcp::socket: StreamOf<tcp::socket>;
//   - the TLS front wraps its TLS connection, which replays the recorded client hello before
//     reading the socket: StreamOf<TlsSocket>.
// The session reads each request header under the connection's limits and hands the request to
// the handler as an Exchange (exchange.hpp).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "altls/bridge/accept_loop.hpp"
#include "altls/bridge/any_stream.hpp"
#include "altls/bridge/conn_timer.hpp"
#include "altls/bridge/exchange.hpp"
#include "altls/bridge/gather_buffers.hpp"
#include "altls/bridge/http_wire.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace fenra::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

struct ServerLimits {
  // From the first byte a request may take this long to deliver its whole header.
  std::chrono::milliseconds readHeader{10000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle{60000};
  // After waiting this long for its next request, a TLS connection gives its record and landing
  // buffers back (some 37 KiB) and waits for the socket alone; the next request makes them
  // again. The requests of a busy connection come far closer together (9 ms apart with 64
  // connections at 7,000 requests/s), and freeing them soon keeps a burst of connections that
  // then go quiet from holding them all at once: 2,000 idle tunnels opened one after the other
  // take 3 MiB less than with a second.
  std::chrono::milliseconds rest{100};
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

// Serves requests on one connection until it closes, fails or times out, or until a handler's
// outcome is a tunnel: the session then ends, and the tunnel runs on the socket under ctx. The
// session reads requests from the stream as what it is (made for tcp::socket and TlsSocket);
// handlers see it as an AnyStream.
template <typename S>
asio::awaitable<void> serveConn(std::unique_ptr<StreamOf<S>> stream, HttpHandler handler,
                                ServerLimits limits, Context ctx);

// Accepts connections until the listener is closed or the scope's accepting ends; each connection
// is served on the executor connectionExecutor gives it, until the scope's connections end.
// Returns the error that ended accepting.
asio::awaitable<Status> serveListener(asio::ip::tcp::acceptor& listener, HttpHandler handler,
                                      ServerLimits limits, ServeScope scope);

// The whole answer (ending with a close) to a request header that no handler may see: one too
// large (431), one that does not parse (400), two Host fields (400), a transfer coding other than
// chunked alone (501) or beside a length (400). None when the header is fine or the connection
// just ended (ec is how reading the header ended).
std::optional<std::string> refusalFor(const boost::system::error_code& ec,
                                      const RequestParser& parser);

}  // namespace fenra::bridge
