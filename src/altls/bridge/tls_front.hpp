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
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "altls/authority/local_ca.hpp"
#include "altls/bridge/http_server.hpp"
#include "altls/bridge/origin.hpp"
#include "altls/bridge/origin_policy.hpp"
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
  bool verified = false;  // its note says the site matched its pins (or is a local page)
};

class Bridge;

class TLSFront : public std::enable_shared_from_this<TLSFront> {
 public:
  // The zones, pins, addresses, dialer and reports, shared with the site bridge; never null.
  std::shared_ptr<const OriginPolicy> Policy = std::make_shared<const OriginPolicy>();
  std::shared_ptr<const authority::LocalCA> CA;
  std::shared_ptr<bridge::Bridge> Bridge;
  // Local pages by the exact host of a terminated connection.
  std::map<std::string, HttpHandler> Local;
  std::chrono::steady_clock::duration HandshakeTimeout{0};
  // The limits of the HTTP server on a terminated connection.
  ServerLimits Limits;
  // The clock of the leaf table; the system clock when absent.
  NowFn Now;

  static constexpr std::size_t maxCerts = 512;

  // Accepts until accepting fails or the scope's accepting ends, and handles each connection in
  // a task of its own under the scope's connections, as every listener does. Accepting waits
  // out a lack of descriptors instead of failing.
  asio::awaitable<Error> Serve(asio::ip::tcp::acceptor& listener,
                               ServeScope scope = Context::background());
  // Handles one browser connection to its end and closes it; it ends early when ctx does. A
  // tunnel's connection carries the name it was opened for: a client hello for another name is
  // refused.
  asio::awaitable<void> handle(prefixConn conn, Context ctx, std::string tunnelHost = {});

  asio::awaitable<Result<std::shared_ptr<const authority::ServerCert>>> certFor(std::string host);
  // A leaf whose note says the site was NOT verified, from the table when it holds one: for a
  // connection whose pin lookup failed, whatever an earlier connection found.
  Result<std::shared_ptr<const authority::ServerCert>> unverifiedCertFor(const std::string& host);
  asio::awaitable<std::pair<authority::LeafNote, bool>> noteFor(std::string host);
  void fail(const std::string& host, const Error& err) const;

  std::size_t cachedCerts() const;

 private:
  // With a lookup failure, every request on the connection is answered with its error page.
  asio::awaitable<void> terminate(const Context& ctx, prefixConn conn, const std::string& recorded,
                                  const std::string& host,
                                  std::optional<Error> lookupFailure = std::nullopt);
  // The table's leaf for the name while it is still to be used.
  std::optional<cachedCert> cached(const std::string& host) const;
  Result<std::shared_ptr<const authority::ServerCert>> issue(const std::string& host,
                                                             const authority::LeafNote& note,
                                                             bool definitive);
  asio::awaitable<void> passthrough(const Context& ctx, prefixConn& conn,
                                    const std::string& recorded, const std::string& host,
                                    const sources::PinSet& pins);
  asio::ssl::context& serverContext();
  // HandshakeTimeout, or the default where it is unset.
  std::chrono::steady_clock::duration handshakeLimit() const;

  mutable std::mutex certMu_;
  std::unordered_map<std::string, cachedCert> certs_;
  std::once_flag ctxOnce_;
  std::unique_ptr<asio::ssl::context> ctx_;
};

struct PeekedHello {
  std::string serverName;
  std::string recorded;  // every byte read from the connection during the peek
};

// Reads the client hello until OpenSSL has parsed it, answering nothing; ends with the context.
asio::awaitable<Result<PeekedHello>> peekSNI(const Context& ctx, prefixConn& conn);

// Sorts a failed browser handshake: the browser's alert (refused), a hang-up (closed), or else.
Error handshakeFailure(const std::string& host, const Error& err);

// Copies both ways until both directions have ended, half-closing each destination as its
// source ends; ends at once with the context.
asio::awaitable<void> relayBothWays(const Context& ctx, prefixConn& browser,
                                    asio::ip::tcp::socket& site);

// The unit text of a verified leaf: "site matched on-chain key " and the shortened first digest.
std::string verifiedUnit(const sources::PinSet& pins);

}  // namespace fenra::bridge
