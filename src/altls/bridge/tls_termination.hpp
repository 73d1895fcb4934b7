// Terminating a browser's TLS session with a leaf of the device's authority: the server side's
// context, the handshake over the replayed client hello, and what a failed handshake means.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "altls/authority/local_ca.hpp"
#include "altls/bridge/any_stream.hpp"
#include "altls/bridge/prefix_conn.hpp"
#include "altls/bridge/tls_socket.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace fenra::bridge {

using TerminatedConn = StreamOf<TlsSocket>;

// The TLS server side for browsers: TLS 1.2 and later, and http/1.1 chosen when the browser
// offers protocols. One per front; connections handshake through it at once.
class Termination {
 public:
  Termination();
  Termination(const Termination&) = delete;
  Termination& operator=(const Termination&) = delete;

  // The browser's session on conn, whose prefix (the recorded hello and what followed it) is
  // replayed before the socket, handshaken with the leaf within `limit`. The error is the
  // handshake's cause: the context's reason when ctx ended, otherwise the connection's.
  boost::asio::awaitable<Result<std::unique_ptr<TerminatedConn>>> accept(
      const Context& ctx, std::chrono::steady_clock::duration limit, prefixConn conn,
      const authority::ServerCert& cert);

 private:
  boost::asio::ssl::context ctx_;
};

// Sorts a failed browser handshake: the browser's alert (refused), a hang-up (closed), or else.
Error handshakeFailure(const std::string& host, const Error& err);

}  // namespace fenra::bridge
