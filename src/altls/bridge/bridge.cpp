#include "altls/bridge/bridge.hpp"

#include <charconv>
#include <cstring>

#include "altls/bridge/auto_pieces.hpp"
#include "altls/bridge/copy_buffer.hpp"
#include "altls/bridge/diagnosis.hpp"
#include "altls/bridge/forwarded_request.hpp"
#include "altls/bridge/hop_fields.hpp"
#include "altls/bridge/http_wire.hpp"
#include "altls/bridge/pieces.hpp"
#include "altls/bridge/self_links.hpp"
#include "common/async.hpp"
#include "common/text.hpp"

namespace fenra::bridge {

namespace {

using sources::PinSet;

// How much of a page is looked at for links to the site itself: where a page's own links are
// written, in its head and first screens.
constexpr std::size_t reviewLimit = 64 * 1024;
// A browser's first request follows its handshake within milliseconds; one that comes later on a
// connection whose lookup failed (a spare connection the browser opened then) is looked up again.
// A wrong guess costs a lookup, never a wrong answer.
constexpr auto lookupStaleAfter = std::chrono::milliseconds(100);

// What the bridge passes on to a site (every method but CONNECT and TRACE).
constexpr const char* forwardedMethods = "GET, HEAD, POST, PUT, DELETE, OPTIONS, PATCH";

// Fields the bridge sets itself, or that say who asked through which proxy.
bool replacedField(const http::fields::value_type& f) {
  switch (f.name()) {
    case http::field::host:
    case http::field::content_length:
    case http::field::expect:
    case http::field::forwarded:
    case http::field::via:
    case http::field::max_forwards:
      return true;
    default:
      break;
  }
  if (f.name() != http::field::unknown) return false;
  const auto name = f.name_string();
  return beast::iequals(name, "x-forwarded-for") || beast::iequals(name, "x-forwarded-host") ||
         beast::iequals(name, "x-forwarded-proto");
}

// The count of a request's Max-Forwards field, which only OPTIONS and TRACE obey; none for
// other methods or a value that is no count.
std::optional<std::uint64_t> maxForwards(const http::request_header<>& req) {
  if (req.method() != http::verb::options && req.method() != http::verb::trace) return std::nullopt;
  const auto it = req.find(http::field::max_forwards);
  if (it == req.end()) return std::nullopt;
  const std::string_view v = trimSpace(it->value());
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
  return n;
}

// The target in origin form: an absolute target (a plain-http request through a proxy) gives
// its path and query.
std::string originTarget(std::string_view target) {
  const auto scheme = target.find("://");
  if (scheme == std::string_view::npos || target.empty() || target.front() == '/') {
    return std::string(target.empty() ? "/" : target);
  }
  const auto rest = target.substr(scheme + 3);
  const auto pathStart = rest.find_first_of("/?");
  if (pathStart == std::string_view::npos) return "/";
  std::string out = rest[pathStart] == '?' ? "/" : "";
  out.append(rest.substr(pathStart));
  return out;
}

// An HTML answer whose bytes pass on as they come, looked at for links to the site itself on
// their way; what was found is reported once the page's start has passed (or the page ended or
// was dropped).
class ReviewedResponse final : public OriginResponse {
 public:
  using Report = std::function<void(const std::vector<std::string>&)>;
  ReviewedResponse(std::unique_ptr<OriginResponse> inner, std::string host, Report report)
      : inner_(std::move(inner)), scan_(std::move(host), reviewLimit), report_(std::move(report)) {
    head = std::move(inner_->head);  // read from here on, never from the inner response
    noBody = inner_->noBody;
    contentLength = inner_->contentLength;
  }
  ~ReviewedResponse() override { done(); }
  ReviewedResponse(const ReviewedResponse&) = delete;
  ReviewedResponse& operator=(const ReviewedResponse&) = delete;

  std::optional<Result<std::size_t>> readNow(asio::mutable_buffer buf) override {
    auto n = inner_->readNow(buf);
    if (n) look(buf, *n);
    return n;
  }
  asio::awaitable<Result<std::size_t>> read(const Context& ctx, asio::mutable_buffer buf) override {
    auto n = co_await inner_->read(ctx, buf);
    look(buf, n);
    co_return n;
  }
  std::vector<std::pair<std::string, std::string>> trailers() override {
    return inner_->trailers();
  }

 private:
  void look(asio::mutable_buffer buf, const Result<std::size_t>& n) {
    if (!report_) return;
    if (n && *n > 0) scan_.feed(std::string_view(static_cast<const char*>(buf.data()), *n));
    if (!n || *n == 0 || !scan_.open()) done();
  }
  void done() {
    if (!report_) return;
    const Report report = std::exchange(report_, nullptr);
    try {
      report(scan_.finish());
    } catch (...) {  // a report's failure must not end the transfer
    }
  }

  std::unique_ptr<OriginResponse> inner_;
  SelfLinkScan scan_;
  Report report_;
};

}  // namespace

std::string rewriteRequest(const http::request_header<>& in, const std::string& host,
                           bool& upgrade) {
  std::string out;
  out.reserve(512);
  out.append(in.method_string());
  out.push_back(' ');
  out.append(originTarget(in.target()));
  out.append(" HTTP/1.1\r\n");
  const auto tokens = connectionTokens(in);
  upgrade = hasToken(tokens, "upgrade") && in.count(http::field::upgrade) > 0;
  for (const auto& f : in) {
    if (hopByHop(f.name()) || replacedField(f) || hasToken(tokens, f.name_string())) continue;
    appendField(out, f.name_string(), f.value());
  }
  appendField(out, "Host", bracketHost(host));
  if (containsToken(in[http::field::te], "trailers")) appendField(out, "TE", "trailers");
  if (upgrade) {
    appendField(out, "Connection", "Upgrade");
    appendField(out, "Upgrade", in[http::field::upgrade]);
  }
  appendField(out, "X-Forwarded-Proto", "https");
  appendField(out, "Via", viaValue(joinedVia(in), in.version()));
  if (auto hops = maxForwards(in)) {
    // Counted down by each proxy on the way; the one that would pass on a 0 answers instead.
    if (*hops > 0) appendField(out, "Max-Forwards", std::to_string(*hops - 1));
  }
  return out;
}

std::string requestHost(const http::request_header<>& req) {
  const std::string_view target = req.target();
  const auto scheme = target.find("://");
  if (scheme != std::string_view::npos && !target.empty() && target.front() != '/') {
    auto authority = target.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!authority.empty()) return hostOnly(authority);
  }
  return hostOnly(req[http::field::host]);
}

asio::awaitable<Result<std::pair<std::unique_ptr<OriginStream>, PinSet>>> Bridge::verifiedConn(
    const Context& ctx, std::string host, PieceConn piece) {
  const OriginPolicy& policy = *Policy;
  if (!policy.Pins) co_return fail(errorf("%w: no pin source is configured", Error(kinds::NoKey)));
  auto pins = co_await policy.Pins->PinsFor(ctx, host);
  if (!pins) co_return fail(pins.error());
  if (pins->Empty()) co_return fail(errorf("%w: %s", Error(kinds::NoKey), host));
  auto address = co_await policy.addressOf(ctx, host);
  if (!address) co_return fail(address.error());
  PolicyDialer dialer(policy);
  auto conn = co_await DialOrigin(ctx, &dialer, *address, host, *pins);
  if (!conn) co_return fail(conn.error());
  if (piece != PieceConn::later) policy.verified(host, *pins);
  co_return std::make_pair(std::move(*conn), std::move(*pins));
}

asio::awaitable<Result<std::unique_ptr<OriginStream>>> Bridge::dialVerified(const Context& ctx,
                                                                            std::string /*network*/,
                                                                            std::string address) {
  co_return co_await dialFor(ctx, std::move(address), PieceConn::none);
}

asio::awaitable<Result<std::unique_ptr<OriginStream>>> Bridge::dialFor(const Context& ctx,
                                                                       std::string address,
                                                                       PieceConn piece) {
  auto r = co_await verifiedConn(ctx, hostOnly(address), piece);
  if (!r) co_return fail(r.error());
  co_return std::move(r->first);
}

asio::awaitable<Result<PinSet>> Bridge::Verify(const Context& ctx, std::string_view name) {
  const std::string host = hostOnly(name);
  auto r = co_await verifiedConn(ctx, host);
  if (!r) co_return fail(r.error());
  // The browser's first request to the site follows at once: the connection waits for it in
  // the pool rather than being closed and made again.
  transport()->adoptIdle(host, std::move(r->first));
  co_return std::move(r->second);
}

std::shared_ptr<Transport> Bridge::originTransport() {
  // The bridge outlives its transports' requests: every handler holds it while it runs.
  auto dial = [this](const Context& ctx, std::string network, std::string address) {
    return dialVerified(ctx, std::move(network), std::move(address));
  };
  auto plain = std::make_shared<PlainTransport>(dial, Origin);
  const auto pieces = Pieces.Normalized();
  if (!pieces.On()) return plain;
  // Every piece on a connection of its own: a network that cuts connections after a number of
  // bytes counts each one from the start.
  PlainTransportOptions once = Origin;
  once.keepAlive = false;
  once.maxIdlePerHost = 0;
  once.maxHeldPerHost = 0;
  auto pieceDial = [this](PieceConn piece) {
    return [this, piece](const Context& ctx, std::string /*network*/, std::string address) {
      return dialFor(ctx, std::move(address), piece);
    };
  };
  auto pieced = std::make_shared<PiecedTransport>(
      std::make_shared<PlainTransport>(pieceDial(PieceConn::first), once), pieces,
      std::make_shared<PlainTransport>(pieceDial(PieceConn::later), once));
  if (!Marks) return pieced;
  return std::make_shared<AutoTransport>(plain, pieced, Marks, pieces.Parallel,
                                         std::chrono::nanoseconds{0}, OnAutoPieces);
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

void Bridge::reviewResponse(std::unique_ptr<OriginResponse>& res, const std::string& host) {
  res->head.erase(http::field::strict_transport_security);
  if (res->noBody || !startsWith(res->head[http::field::content_type], "text/html")) return;
  auto report = [policy = Policy, host](const std::vector<std::string>& links) {
    if (links.empty() || !policy->OnError) return;
    std::string joined;
    for (const auto& l : links) joined += (joined.empty() ? "" : ", ") + l;
    policy->failed(host, errorf("%w (e.g. %s)", Error(kinds::AbsoluteLinks), cutOutside(joined)));
  };
  res = std::make_unique<ReviewedResponse>(std::move(res), host, std::move(report));
}

asio::awaitable<void> Bridge::writeError(Exchange& ex, const Context& reqCtx, Error err) {
  const std::string host = requestHost(ex.parser.get());
  if (reqCtx.done()) {
    // A request cut short says who cut it: the service stopping, or else the browser.
    const auto why = reqCtx.err();
    const Kind& cut = why && why->is(kinds::Stopping) ? kinds::Stopping : kinds::Cancelled;
    if (!err.is(cut)) err = errorf("%w: %w", Error(cut), err);
  }
  Policy->failed(host, err);
  co_await answerError(ex, host, err);
}

asio::awaitable<void> Bridge::answerError(Exchange& ex, const std::string& host, const Error& err) {
  if (ex.responseStarted) {
    ex.keepAlive = false;
    co_return;
  }
  const Diagnosis d = Diagnose(host, err, ZoneListStale);
  http::response<http::string_body> res{static_cast<http::status>(d.Status), 11};
  res.set(http::field::content_type, errorPageContentType);
  res.set(http::field::cache_control, errorPageCacheControl);
  // The page runs no script and loads nothing: it is shown at the site's own address.
  res.set("Content-Security-Policy", errorPagePolicy);
  res.set("X-Content-Type-Options", "nosniff");
  const auto& req = ex.parser.get();
  res.body() = ErrorPage ? ErrorPage(d, host, req[http::field::accept_language]) : errorPageHTML(d);
  if (!ex.parser.is_done()) ex.keepAlive = false;  // the rest of the upload is not read
  // Written even when the browser has gone; a failed write only ends the connection.
  co_await writeSimple(ex, std::move(res));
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
  struct Release {
    Context c;
    ~Release() { c.cancel(); }
  } release{reqCtx};
  const std::string host = requestHost(ex.parser.get());
  if (co_await refused(ex, reqCtx, host, connSite)) co_return;
  ForwardedRequest forwarded(*this, ex, reqCtx, host);
  co_await forwarded.run();
}

}  // namespace fenra::bridge
