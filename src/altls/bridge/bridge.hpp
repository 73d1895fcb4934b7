// The site bridge: the reverse proxy between the browser and zarn sites. Every request is sent
// over https to the site its Host names, on a connection whose key matched the site's pins.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "altls/bridge/diagnosis.hpp"
#include "altls/bridge/http_server.hpp"
#include "altls/bridge/linked_sites.hpp"
#include "altls/bridge/origin.hpp"
#include "altls/bridge/origin_policy.hpp"
#include "altls/bridge/piece_settings.hpp"
#include "altls/bridge/request_rewrite.hpp"
#include "altls/bridge/self_links.hpp"
#include "altls/bridge/transport.hpp"
#include "altls/bridge/verified_ahead.hpp"
#include "altls/sources/pin.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/io_threads.hpp"

namespace fenra::bridge {

// The piece threads of a bridge unless it is told otherwise.
inline constexpr std::size_t defaultPieceThreads = 2;

// Per-site state of the automatic piece mode; it comes with the automatic transport.
class PieceMarks;

// Holds the transport in use; replacing the whole box replaces the transport at once.
struct rtBox {
  std::shared_ptr<Transport> rt;
};

// Filled by its owner, then shared by every front that serves it. Create it with make_shared:
// handlers keep the bridge alive while their requests run.
class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  // The zones, pins, addresses, dialer and reports, shared with the TLS front; never null. Set
  // before the bridge serves: the transport's dialers take it when the transport is built.
  std::shared_ptr<const OriginPolicy> Policy = std::make_shared<const OriginPolicy>();
  // The zone list is known to be old: a missing key is explained as "update the app".
  bool ZoneListStale = false;
  ::fenra::bridge::Pieces Pieces;
  std::shared_ptr<PieceMarks> Marks;
  std::function<void(const std::string& host, PieceState)> OnAutoPieces;
  // Limits and pool size of the origin connections; the defaults suit browsing.
  PlainTransportOptions Origin;
  // Site connections resume the TLS sessions of the site's checked connections; off only to
  // measure what that saves.
  bool ResumeSessions = true;
  // Threads of the bridge's own that fetch the pieces of transfers (0: on the browser
  // connection's thread). A piece is a new connection and a handshake for some 14 KB, so a
  // transfer in pieces is bound by handshakes a second: one thread made about 1,250 resumed
  // TLS 1.3 pieces a second through a 16 KiB cut (0.8 ms of CPU each), two made 1.3 to 1.6 times
  // that, and four no more than two on four cores shared with the site and the network.
  std::size_t PieceThreads = defaultPieceThreads;
  // Renders the error pages; the English page of errorPageHTML when empty.
  ErrorPageFn ErrorPage;
  // What verifications and connections made ahead of the browser run under (the service's
  // connections): never the context of the browser connection whose page named the site, since
  // a browser closes that one while it loads the page's parts on others.
  Context Ahead = Context::background();

  // The request handler of the plain listeners, which serve any site of the zones.
  HttpHandler Handler();
  // The handler of a connection made for one site (a terminated TLS connection): a request for
  // another site gets 421 Misdirected Request.
  HttpHandler HandlerFor(std::string site);
  // The handler of a connection whose site could not be looked up: its request is answered with
  // the error page for that failure (reported already) and the connection closed; a request that
  // comes later finds the connection closed unanswered once the lookup works again. Nothing is
  // forwarded.
  HttpHandler FailingHandlerFor(std::string site, Error err);
  // Replaces the piece settings and the transport; requests already running finish on the old
  // one, whose idle connections are then closed.
  void SetPieces(::fenra::bridge::Pieces pieces, std::shared_ptr<PieceMarks> marks);
  // Closes the idle origin connections of the current transport.
  void ForgetIdle();
  // Ends the piece threads' work and the threads, before the executor that the transfers run on
  // goes (their pieces hand their bytes back to it). No piece is fetched afterwards.
  void StopPieceThreads();
  // Opens one verified connection to the name's host and returns the pins it matched. The
  // connection goes to the idle pool for the request that usually follows, or is closed. A
  // verification of the host done ahead moments ago (verifyAhead) stands for one.
  asio::awaitable<Result<sources::PinSet>> Verify(const Context& ctx, std::string_view name);
  // A part a page loads from a site of the zones: starts verifying the site (or, for its next
  // parts, dialling one more connection to it) under Ahead on ex, unless that was done lately
  // (verified_ahead.hpp); it ends by itself, whether or not the browser comes.
  void verifyAhead(const LinkedPart& part, const asio::any_io_executor& ex);

  // The response review (response_review.hpp), reporting to the bridge's policy; the sites the
  // page loads from are verified ahead on ex.
  void reviewResponse(std::unique_ptr<OriginResponse>& res, const std::string& host,
                      const asio::any_io_executor& ex);
  // The error page for a request that could not be delivered (nothing is written when a response
  // has already begun: then the connection is cut).
  asio::awaitable<void> writeError(Exchange& ex, const Context& reqCtx, Error err);
  // The error page for the site, without reporting the error.
  asio::awaitable<void> answerError(Exchange& ex, const std::string& host, const Error& err);

  std::shared_ptr<Transport> transport();
  std::shared_ptr<Transport> originTransport();
  // The TLS sessions of this bridge's site connections, which later ones resume.
  const SessionCache& sessions() const { return *sessions_; }

 private:
  asio::awaitable<void> serve(Exchange& ex, const std::string& site);
  // Why the bridge answers a request itself instead of forwarding it, or nothing.
  asio::awaitable<bool> refused(Exchange& ex, const Context& reqCtx, const std::string& host,
                                const std::string& site);

  // Made with the first transport in pieces; transfers hold it too, so it outlives them.
  std::shared_ptr<IoThreads> pieceThreads();
  // The dialer of the connections that leaves are verified on.
  VerifiedDialer siteDialer() const;
  static asio::awaitable<void> dialAhead(std::shared_ptr<Bridge> self, std::string site,
                                         AheadStep step, Context ctx);

  const std::shared_ptr<SessionCache> sessions_ = std::make_shared<SessionCache>();
  std::mutex threadsMu_;
  std::shared_ptr<IoThreads> threads_;
  VerifiedAhead ahead_;
  std::atomic<std::shared_ptr<const rtBox>> cur;
  std::mutex curMu;  // serialises building and replacing the transport
};

// Serves the bridge on the listener: 10 seconds to read a request header, 60 idle. Returns when
// the listener is closed or ctx ends; ending ctx also closes the connections.
asio::awaitable<Status> serveHTTP(asio::ip::tcp::acceptor& listener, std::shared_ptr<Bridge> bridge,
                                  Context ctx = Context::background());

}  // namespace fenra::bridge
