// Reading the server name from a browser's client hello without answering it: the TLS front
// decides from the name whether to terminate, pass through or refuse, and replays the recorded
// bytes into whichever handshake follows.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <string>

#include "altls/bridge/prefix_conn.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace fenra::bridge {

struct PeekedHello {
  std::string serverName;
  std::string recorded;  // every byte read from the connection during the peek
};

// Owns the OpenSSL context whose hello callback captures the name and stops the handshake;
// connections peek through it at once.
class HelloPeek {
 public:
  HelloPeek();
  HelloPeek(const HelloPeek&) = delete;
  HelloPeek& operator=(const HelloPeek&) = delete;

  // Reads the client hello until OpenSSL has parsed it, answering nothing; ends with the
  // context.
  boost::asio::awaitable<Result<PeekedHello>> read(const Context& ctx, prefixConn& conn) const;

 private:
  // Not changed after construction: SSL_new only reads it (from any thread), but takes it
  // through a handle that is not const.
  mutable boost::asio::ssl::context ctx_;
};

}  // namespace fenra::bridge
