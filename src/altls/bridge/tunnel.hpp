// A browser connection that leaves the HTTP server: after a CONNECT, the proxy front's tunnel to
// the TLS front. A handler asks for it by its outcome (Exchange::tunnelTo); the session then ends
// and frees its buffers and parser, and only then does the tunnel run, on the bare socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>

#include "common/context.hpp"

namespace fenra::bridge {

struct Tunnel {
  boost::asio::ip::tcp::socket socket;
  // What the browser sent after the request and the session had already read (usually the start
  // of its client hello): it comes before anything on the socket.
  std::string pending;
  // The name the tunnel was opened for.
  std::string host;
};

// Runs a tunnel to its end and closes its socket; ctx is the server's, so the tunnel ends when
// the server's connections do.
using TunnelRun = std::function<boost::asio::awaitable<void>(Tunnel, Context)>;

// A handler's request for a tunnel: the name, and what runs it.
struct TunnelTo {
  std::string host;
  TunnelRun run;
};

}  // namespace fenra::bridge
