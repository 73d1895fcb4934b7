// The TLS front: reads the server name from the browser's client hello without answering it,
// then either terminates TLS with a leaf of the device's authority and serves the requests, or,
// for pinned names the authority does not cover, passes the browser's own session through to
// the site after a probe connection has checked the site's key.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "altls/authority/local_ca.hpp"
#include "altls/bridge/conn_error.hpp"
#include "altls/bridge/hello_peek.hpp"
#include "altls/bridge/http_server.hpp"
#include "altls/bridge/leaf_note.hpp"
#include "altls/bridge/leaf_table.hpp"
#include "altls/bridge/origin_policy.hpp"
#include "altls/bridge/prefix_conn.hpp"
#include "altls/bridge/tls_termination.hpp"
#include "altls/sources/pin.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"

namespace fenra::bridge {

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

  static constexpr std::size_t maxCerts = LeafTable::maxLeaves;

  // Accepts until accepting fails or the scope's accepting ends, and handles each connection in
  // a task of its own under the scope's connections, as every listener does. Accepting waits
  // out a lack of descriptors instead of failing.
  asio::awaitable<Error> Serve(asio::ip::tcp::acceptor& listener,
                               ServeScope scope = Context::background());
  // Handles one browser connection to its end and closes it; it ends early when ctx does. A
  // tunnel's connection carries the name it was opened for: a client hello for another name is
  // refused.
  asio::awaitable<void> handle(prefixConn conn, Context ctx, std::string tunnelHost = {});

  // The leaf for host; a site's verification runs under the connection's context.
  asio::awaitable<Result<std::shared_ptr<const authority::ServerCert>>> certFor(const Context& ctx,
                                                                                std::string host);
  // A leaf whose note says the site was NOT verified, from the table when it holds one: for a
  // connection whose pin lookup failed, whatever an earlier connection found.
  Result<std::shared_ptr<const authority::ServerCert>> unverifiedCertFor(const std::string& host);
  // The leaf's note and whether it is definitive: a local page's, or the site's after its
  // verification.
  asio::awaitable<NotedLeaf> noteFor(const Context& ctx, std::string host);
  void fail(const std::string& host, const Error& err) const;

  std::size_t cachedCerts() const;

 private:
  // With a lookup failure, every request on the connection is answered with its error page.
  asio::awaitable<void> terminate(const Context& ctx, prefixConn conn, const std::string& recorded,
                                  const std::string& host,
                                  std::optional<Error> lookupFailure = std::nullopt);
  Result<std::shared_ptr<const authority::ServerCert>> issue(const std::string& host,
                                                             const authority::LeafNote& note,
                                                             bool definitive);
  // HandshakeTimeout, or the default where it is unset.
  std::chrono::steady_clock::duration handshakeLimit() const;

  HelloPeek peek_;
  LeafTable leaves_;
  Termination termination_;
};

}  // namespace fenra::bridge
