#include "altls/bridge/bridge.hpp"

#include <boost/asio/co_spawn.hpp>

#include "altls/bridge/auto_pieces.hpp"
#include "altls/bridge/error_answer.hpp"
#include "altls/bridge/forwarded_request.hpp"
#include "altls/bridge/pieces.hpp"
#include "altls/bridge/response_review.hpp"
#include "common/async.hpp"
#include "common/scope_exit.hpp"
#include "common/text.hpp"

namespace fenra::bridge {

namespace {

using sources::PinSet;

// A browser's first request follows its handshake within milliseconds; one that comes later on a
// connection whose lookup failed (a spare connection the browser opened then) is looked up again.
// A wrong guess costs a lookup, never a wrong answer.
constexpr auto lookupStaleAfter = std::chrono::milliseconds(100);
// A verification asked ahead gets as long as the leaf's own.
constexpr auto aheadLimit = std::chrono::seconds(15);

}  // namespace

asio::awaitable<Result<PinSet>> Bridge::Verify(const Context& ctx, std::string_view name) {
  const std::string host = hostOnly(name);
  if (auto pins = ahead_.take(host, VerifiedAhead::Clock::now())) co_return std::move(*pins);
  auto r = co_await siteDialer().connect(ctx, host);
  if (!r) co_return fail(r.error());
  // The browser's first request to the site follows at once: the connection waits for it in
  // the pool rather than being closed and made again.
  transport()->adoptIdle(host, std::move(r->first));
  co_return std::move(r->second);
}

VerifiedDialer Bridge::siteDialer() const {
  return VerifiedDialer(Policy, PieceConn::none, ResumeSessions ? sessions_ : nullptr);
}

void Bridge::verifyAhead(const LinkedPart& part, const asio::any_io_executor& ex) {
  if (!Policy->serves(part.site)) return;
  const AheadStep step = ahead_.next(part.site, part.part, VerifiedAhead::Clock::now());
  if (step == AheadStep::none) return;
  asio::co_spawn(ex, dialAhead(shared_from_this(), part.site, step, Ahead.withTimeout(aheadLimit)),
                 LogEscaped{"a verification asked ahead"});
}

asio::awaitable<void> Bridge::dialAhead(std::shared_ptr<Bridge> self, std::string site,
                                        AheadStep step, Context ctx) {
  auto r = co_await self->siteDialer().connect(ctx, site);
  // A failure was reported by the dial; the browser's own connection tries again and shows it.
  if (!r) co_return;
  self->transport()->adoptIdle(site, std::move(r->first));
  if (step == AheadStep::verify) {
    self->ahead_.done(site, std::move(r->second), VerifiedAhead::Clock::now());
  }
}

std::shared_ptr<Transport> Bridge::originTransport() {
  auto plain = std::make_shared<PlainTransport>(siteDialer(), Origin);
  const auto pieces = Pieces.Normalized();
  if (!pieces.On()) return plain;
  // Every piece on a connection of its own: a network that cuts connections after a number of
  // bytes counts each one from the start.
  const auto sessions = ResumeSessions ? sessions_ : nullptr;
  PlainTransportOptions once = Origin;
  once.keepAlive = false;
  once.maxIdlePerHost = 0;
  once.maxHeldPerHost = 0;
  auto pieced = std::make_shared<PiecedTransport>(
      std::make_shared<PlainTransport>(VerifiedDialer(Policy, PieceConn::first, sessions), once),
      pieces,
      std::make_shared<PlainTransport>(VerifiedDialer(Policy, PieceConn::later, sessions), once),
      pieceThreads());
  if (!Marks) return pieced;
  return std::make_shared<AutoTransport>(plain, pieced, Marks, pieces.Parallel,
                                         std::chrono::nanoseconds{0}, OnAutoPieces);
}

std::shared_ptr<IoThreads> Bridge::pieceThreads() {
  if (PieceThreads == 0) return nullptr;
  std::lock_guard lock(threadsMu_);
  if (!threads_) threads_ = std::make_shared<IoThreads>(PieceThreads);
  return threads_;
}

void Bridge::StopPieceThreads() {
  std::shared_ptr<IoThreads> t;
  {
    std::lock_guard lock(threadsMu_);
    t = threads_;
  }
  if (t) t->stop();
}

std::shared_ptr<Transport> Bridge::transport() {
  if (auto box = cur.load()) return box->rt;
  std::lock_guard lock(curMu);
  if (auto box = cur.load()) return box->rt;
  auto rt = originTransport();
  cur.store(std::make_shared<const rtBox>(rtBox{rt}));
  return rt;
}

void Bridge::SetPieces(::fenra::bridge::Pieces pieces, std::shared_ptr<PieceMarks> marks) {
  std::shared_ptr<const rtBox> old;
  {
    std::lock_guard lock(curMu);
    Pieces = pieces;
    Marks = std::move(marks);
    auto rt = originTransport();
    old = cur.exchange(std::make_shared<const rtBox>(rtBox{rt}));
  }
  if (old) old->rt->closeIdle();
}

void Bridge::ForgetIdle() {
  if (auto box = cur.load()) box->rt->closeIdle();
}

void Bridge::reviewResponse(std::unique_ptr<OriginResponse>& res, const std::string& host,
                            const asio::any_io_executor& ex) {
  ::fenra::bridge::reviewResponse(
      res, host, Policy,
      [self = shared_from_this(), ex](const LinkedPart& part) { self->verifyAhead(part, ex); });
}

asio::awaitable<void> Bridge::writeError(Exchange& ex, const Context& reqCtx, Error err) {
  const std::string host = requestHost(ex.parser.get());
  err = withCutCause(reqCtx, std::move(err));
  Policy->failed(host, err);
  co_await answerError(ex, host, err);
}

asio::awaitable<void> Bridge::answerError(Exchange& ex, const std::string& host, const Error& err) {
  co_await answerWithErrorPage(ex, host, err, ZoneListStale, ErrorPage);
}

HttpHandler Bridge::Handler() { return HandlerFor({}); }

HttpHandler Bridge::HandlerFor(std::string site) {
  auto self = shared_from_this();
  // The handler outlives every request it serves, and with it the bridge.
  return [self, site = std::move(site)](Exchange& ex) { return self->serve(ex, site); };
}

HttpHandler Bridge::FailingHandlerFor(std::string site, Error err) {
  auto self = shared_from_this();
  const auto failedAt = std::chrono::steady_clock::now();
  return [self, site = std::move(site), err = std::move(err),
          failedAt](Exchange& ex) -> asio::awaitable<void> {
    // Closed after the page: a reload once the user has mended the providers comes on a new
    // connection, looked up again.
    ex.keepAlive = false;
    // A browser keeps spare connections: one opened when the lookup failed may carry a request
    // much later, when the lookup works again. That request is not served under a leaf that
    // says NOT verified: the connection is closed unanswered, and the browser sends it again on
    // a new connection, which is looked up and verified as any other.
    if (std::chrono::steady_clock::now() - failedAt > lookupStaleAfter && self->Policy->Pins) {
      auto pins = co_await self->Policy->Pins->PinsFor(ex.ctx, site);
      if (pins) co_return;
      co_await self->answerError(ex, site, pins.error());
      co_return;
    }
    co_await self->answerError(ex, site, err);
  };
}

asio::awaitable<bool> Bridge::refused(Exchange& ex, const Context& reqCtx, const std::string& host,
                                      const std::string& site) {
  const auto& req = ex.parser.get();
  std::optional<http::response<http::string_body>> answer;
  if (req.method() == http::verb::connect || req.target() == "*") {
    // A request for the server itself, not for a page of the site: nothing a site gets.
    answer = plainText(http::status::method_not_allowed,
                       "this bridge forwards only requests for a page of a site");
  } else if (req.method() == http::verb::trace) {
    // An echo of the request would hand the page's cookies and the fields the bridge adds to
    // any script that can make the browser send it.
    answer = plainText(http::status::method_not_allowed,
                       "this bridge does not pass on TRACE: the echo would show a page the "
                       "request's cookies and credentials");
    answer->set(http::field::allow, forwardedMethods);
  } else if (req.method() == http::verb::options && maxForwards(req) == 0u) {
    // The last hop the request may take: the bridge answers for itself.
    answer.emplace(http::status::ok, 11);
    answer->set(http::field::allow, forwardedMethods);
  } else if (host.empty()) {
    co_await writeError(ex, reqCtx,
                        errorf("%w: the request carried no site name", Error(kinds::NoKey)));
    co_return true;
  } else if (!validHostName(host)) {
    answer = plainText(http::status::bad_request, "the request names no valid host");
  } else if (!site.empty() && host != site) {
    answer = plainText(http::status::misdirected_request, "this connection serves only " + site);
  } else if (!Policy->serves(host)) {
    answer = plainText(http::status::forbidden, "this bridge serves only Fenra Internet sites");
  }
  if (!answer) co_return false;
  if (answer->result() == http::status::ok) {
    co_await writeSimple(ex, std::move(*answer));
    co_return true;
  }
  ex.keepAlive = false;  // what follows on this connection is not to be trusted either
  co_await writeSimple(ex, std::move(*answer));
  co_return true;
}

asio::awaitable<Status> serveHTTP(asio::ip::tcp::acceptor& listener, std::shared_ptr<Bridge> bridge,
                                  Context ctx) {
  co_return co_await serveListener(listener, bridge->Handler(), ServerLimits{}, ctx);
}

asio::awaitable<void> Bridge::serve(Exchange& ex, const std::string& connSite) {
  const Context reqCtx = ex.ctx.child();
  const ScopeExit release([&reqCtx] { reqCtx.cancel(); });
  const std::string host = requestHost(ex.parser.get());
  if (co_await refused(ex, reqCtx, host, connSite)) co_return;
  ForwardedRequest forwarded(*this, ex, reqCtx, host);
  co_await forwarded.run();
}

}  // namespace fenra::bridge
