// The TLS front: reads the server name from the browser's client hello without answering it,
// then either terminates TLS with a leaf of the device's authority and serves the requests, or,
// for pinned names the authority does not cover, passes the browser's own session through to
// the site after a probe connection has checked the site's key.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "altls/authority/local_ca.hpp"
#include "altls/bridge/http_serve.hpp"
#include "altls/bridge/prefix_conn.hpp"
#include "altls/sources/pin.hpp"
#include "common/clock.hpp"
#include "common/dial.hpp"
#include "common/error.hpp"

namespace fenra::bridge {

// Roots of the connection errors the handshake classification needs to recognise.
inline constexpr Kind remoteError{"remote error"};
inline constexpr Kind connEOF{"EOF"};
inline constexpr Kind connUnexpectedEOF{"unexpected EOF"};
inline constexpr Kind connClosed{"use of closed network connection"};

// An Asio or TLS error as an Error of the kinds above where one fits.
Error connError(const boost::system::error_code& ec);

struct cachedCert {
  std::shared_ptr<const authority::ServerCert> cert;
  Instant until;
};

// What the front needs from the site bridge and the origin side, as plain functions so that the
// service can wire them from its bridge.
struct FrontOrigin {
  // Where the site is dialled (host:port) for the host with these pins.
  std::function<boost::asio::awaitable<Result<std::string>>(const Context&, std::string host)>
      OriginAddr;
  // A complete TLS handshake with the site at the address whose key must match the pins; the
  // connection is closed again at once.
  std::function<boost::asio::awaitable<Status>(const Context&, std::string address,
                                               std::string host, sources::PinSet pins)>
      Probe;
};

struct FrontBridge {
  // A complete origin connection for the host: its pins on success.
  std::function<boost::asio::awaitable<Result<sources::PinSet>>(const Context&, std::string host)>
      Verify;
  // Serves the decrypted requests of a terminated connection.
  HttpHandler Handler;
};

class TLSFront : public std::enable_shared_from_this<TLSFront> {
 public:
  std::shared_ptr<sources::PinSource> Pins;
  FrontOrigin Origin;
  // Dials the site for passthrough; absent means a plain TCP connection.
  DialFn Dialer;
  std::shared_ptr<const authority::LocalCA> CA;
  std::shared_ptr<FrontBridge> Bridge;
  std::function<void(const std::string& host, const sources::PinSet&)> OnVerified;
  std::function<void(const std::string& host, const Error&)> OnError;
  std::map<std::string, HttpHandler> Local;
  std::chrono::steady_clock::duration HandshakeTimeout{0};
  HttpLimits Limits;
  NowFn Now;

  static constexpr std::size_t maxCerts = 512;

  // Accepts until accepting fails and handles each connection in a task of its own.
  boost::asio::awaitable<Error> Serve(boost::asio::ip::tcp::acceptor& listener);
  // Handles one browser connection to its end and closes it.
  boost::asio::awaitable<void> handle(prefixConn conn);

  boost::asio::awaitable<Result<std::shared_ptr<const authority::ServerCert>>> certFor(
      std::string host);
  boost::asio::awaitable<std::pair<authority::LeafNote, bool>> noteFor(std::string host);
  void fail(const std::string& host, const Error& err) const;

  std::size_t cachedCerts() const;

 private:
  boost::asio::awaitable<void> terminate(prefixConn& conn, const std::string& recorded,
                                         const std::string& host);
  boost::asio::awaitable<void> passthrough(const Context& ctx, prefixConn& conn,
                                           const std::string& recorded, const std::string& host,
                                           const sources::PinSet& pins);
  boost::asio::ssl::context& serverContext();

  mutable std::mutex certMu_;
  std::unordered_map<std::string, cachedCert> certs_;
  std::once_flag ctxOnce_;
  std::unique_ptr<boost::asio::ssl::context> ctx_;
};

struct PeekedHello {
  std::string serverName;
  std::string recorded;  // every byte read from the connection during the peek
};

// Reads the client hello until OpenSSL has parsed it, answering nothing; ends with the context.
boost::asio::awaitable<Result<PeekedHello>> peekSNI(const Context& ctx, prefixConn& conn);

// Sorts a failed browser handshake: the browser's alert (refused), a hang-up (closed), or else.
Error handshakeFailure(const std::string& host, const Error& err);

// Copies both ways until both directions have ended, half-closing each destination as its
// source ends.
boost::asio::awaitable<void> pipe(prefixConn& browser, boost::asio::ip::tcp::socket& site);

// The unit text of a verified leaf: "site matched on-chain key " and the shortened first digest.
std::string verifiedUnit(const sources::PinSet& pins);

}  // namespace fenra::bridge
