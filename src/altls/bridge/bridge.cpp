#include "altls/bridge/bridge.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "altls/bridge/auto_pieces.hpp"
#include "altls/bridge/diagnosis.hpp"
#include "altls/bridge/pieces.hpp"
#include "altls/bridge/proxy_front.hpp"
#include "common/async.hpp"
#include "common/text.hpp"

namespace fenra::bridge {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using sources::PinSet;

constexpr std::size_t copyChunk = 64 * 1024;
constexpr std::size_t reviewLimit = copyChunk;  // the review reads into a copy buffer
// Bytes of a following request kept while the browser is watched for going away.
constexpr std::size_t maxStash = 64 * 1024;

// Fields that describe one hop, never passed on. Beast knows every one of them by name, so a
// field it does not know never is one.
bool hopByHop(http::field name) {
  switch (name) {
    case http::field::connection:
    case http::field::proxy_connection:
    case http::field::keep_alive:
    case http::field::proxy_authenticate:
    case http::field::proxy_authorization:
    case http::field::te:
    case http::field::trailer:
    case http::field::transfer_encoding:
    case http::field::upgrade:
      return true;
    default:
      return false;
  }
}

// The tokens of every Connection field (as sent; compare them without case). Usually none.
template <typename Fields>
std::vector<std::string_view> connectionTokens(const Fields& fields) {
  std::vector<std::string_view> out;
  for (const auto& f : fields) {
    // "keep-alive", the usual value, names a field that goes anyway.
    if (f.name() != http::field::connection || beast::iequals(f.value(), "keep-alive")) continue;
    forEachToken(f.value(), [&](std::string_view t) { out.push_back(t); });
  }
  return out;
}

bool hasToken(const std::vector<std::string_view>& tokens, std::string_view name) {
  for (auto t : tokens) {
    if (beast::iequals(t, name)) return true;
  }
  return false;
}

bool containsToken(std::string_view value, std::string_view token) {
  bool found = false;
  forEachToken(value, [&](std::string_view v) {
    const auto semi = v.find(';');
    if (semi != std::string_view::npos) v = trimSpace(v.substr(0, semi));
    found = found || beast::iequals(v, token);
  });
  return found;
}

// Fields the bridge sets itself, or that say who asked through which proxy.
bool replacedField(const http::fields::value_type& f) {
  switch (f.name()) {
    case http::field::host:
    case http::field::content_length:
    case http::field::expect:
    case http::field::forwarded:
      return true;
    default:
      break;
  }
  if (f.name() != http::field::unknown) return false;
  const auto name = f.name_string();
  return beast::iequals(name, "x-forwarded-for") || beast::iequals(name, "x-forwarded-host") ||
         beast::iequals(name, "x-forwarded-proto");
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
  return out;
}

namespace {

// The browser's upload as the transport reads it.
class ExchangeBody final : public BodySource {
 public:
  explicit ExchangeBody(Exchange& ex) : ex_(ex) {}
  asio::awaitable<Result<std::size_t>> read(const Context& ctx, asio::mutable_buffer buf) override {
    co_return co_await readBody(ex_, ctx, buf);
  }

 private:
  Exchange& ex_;
};

// A buffer of copyChunk bytes for moving a body along. Freed ones stay with their thread for
// the next request (a few of them), so that a request allocates none: a block this large would
// otherwise go through malloc's slow path every time.
class CopyBuffer {
 public:
  CopyBuffer() {
    auto& spare = spares();
    if (spare.empty()) {
      mem_.reset(new char[copyChunk]);
    } else {
      mem_ = std::move(spare.back());
      spare.pop_back();
    }
  }
  ~CopyBuffer() {
    auto& spare = spares();
    if (mem_ && spare.size() < maxSpares) spare.push_back(std::move(mem_));
  }
  CopyBuffer(CopyBuffer&&) noexcept = default;
  CopyBuffer& operator=(CopyBuffer&&) = delete;

  char* data() const { return mem_.get(); }
  static constexpr std::size_t size() { return copyChunk; }

 private:
  static constexpr std::size_t maxSpares = 16;
  static std::vector<std::unique_ptr<char[]>>& spares() {
    static thread_local std::vector<std::unique_ptr<char[]>> s;
    return s;
  }
  std::unique_ptr<char[]> mem_;
};

// A response whose first bytes were read ahead: those come first, then the rest as received.
class PrefixedResponse final : public OriginResponse {
 public:
  PrefixedResponse(std::unique_ptr<OriginResponse> inner, CopyBuffer prefix, std::size_t size,
                   std::optional<Error> err)
      : inner_(std::move(inner)), prefix_(std::move(prefix)), size_(size), err_(std::move(err)) {
    head = std::move(inner_->head);  // read from here on, never from the inner response
    noBody = inner_->noBody;
    contentLength = inner_->contentLength;
  }
  std::optional<Result<std::size_t>> readNow(asio::mutable_buffer buf) override {
    if (pos_ < size_) {
      const std::size_t n = std::min(buf.size(), size_ - pos_);
      std::memcpy(buf.data(), prefix_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    if (err_) return fail(*err_);
    if (ended_) return 0;
    return inner_->readNow(buf);
  }
  asio::awaitable<Result<std::size_t>> read(const Context& ctx, asio::mutable_buffer buf) override {
    if (auto now = readNow(buf)) co_return std::move(*now);
    co_return co_await inner_->read(ctx, buf);
  }
  std::vector<std::pair<std::string, std::string>> trailers() override {
    return inner_->trailers();
  }
  std::optional<Upgraded> upgrade() override { return inner_->upgrade(); }
  void markEnded() { ended_ = true; }

 private:
  std::unique_ptr<OriginResponse> inner_;
  CopyBuffer prefix_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::optional<Error> err_;
  bool ended_ = false;
};

// Watches the browser connection while the site is asked, so that a browser that goes away
// cancels the request. It first waits for the connection to become readable, which costs no
// read; an end or error then means the browser has gone, and bytes (a following request) are
// read into the session's buffer, after which the watch goes on reading. Plain operations with
// handlers rather than a second coroutine, which would cost more than a quick request itself.
// The handlers run on the session's executor, like the coroutine that starts and stops the
// watch.
class BrowserWatch final : public std::enable_shared_from_this<BrowserWatch> {
 public:
  BrowserWatch(AnyStream& stream, beast::flat_buffer& buffer, Context reqCtx,
               asio::any_io_executor ex)
      : stream_(stream), buffer_(buffer), reqCtx_(std::move(reqCtx)), ex_(std::move(ex)) {}

  void start() {
    if (stopping_) return;
    running_ = true;
    stream_.waitReadable(asio::bind_cancellation_slot(
        stop_.slot(),
        asio::bind_executor(ex_, [self = shared_from_this()](boost::system::error_code ec) {
          self->readable(ec);
        })));
  }

  // Ends the wait or read (when one runs) and waits for it to be over.
  asio::awaitable<void> stop() {
    stopping_ = true;
    if (!running_) co_return;
    stop_.emit(asio::cancellation_type::terminal);
    if (!running_) co_return;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          waiter_ = std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler));
        },
        asio::use_awaitable);
  }

  // Whether the browser connection failed while the site was asked.
  bool browserGone() const { return gone_; }

 private:
  void readable(boost::system::error_code ec) {
    running_ = false;
    if (ec != asio::error::operation_aborted && !stopping_) {
      if (ec || stream_.peerGone()) {
        browserWent();
      } else if (kept_ < maxStash && buffer_.max_size() - buffer_.size() >= readChunk) {
        // With a full stash the request goes on unwatched.
        read();
      }
    }
    wake();
  }

  void read() {
    running_ = true;
    stream_.async_read_some(
        buffer_.prepare(readChunk),
        asio::bind_cancellation_slot(
            stop_.slot(), asio::bind_executor(ex_, [self = shared_from_this()](
                                                       boost::system::error_code ec,
                                                       std::size_t n) { self->finished(ec, n); })));
  }

  void finished(boost::system::error_code ec, std::size_t n) {
    running_ = false;
    if (ec) {
      if (ec != asio::error::operation_aborted && !stopping_) browserWent();
    } else {
      buffer_.commit(n);
      kept_ += n;
      start();
    }
    wake();
  }

  void browserWent() {
    gone_ = true;
    reqCtx_.cancel(Error(kinds::Cancelled));
  }

  void wake() {
    if (!running_ && waiter_) {
      auto w = std::move(waiter_);
      w->resume();
    }
  }

  static constexpr std::size_t readChunk = 4096;
  AnyStream& stream_;
  // Nothing else reads into the session's buffer while the site is asked.
  beast::flat_buffer& buffer_;
  Context reqCtx_;
  asio::any_io_executor ex_;
  std::size_t kept_ = 0;
  asio::cancellation_signal stop_;
  // The coroutine waiting in stop(), held by its own type.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume() = 0;
  };
  template <typename H>
  struct WaiterOf final : Waiter {
    explicit WaiterOf(H h) : handler(std::move(h)) {}
    void resume() override { std::move(handler)(); }
    H handler;
  };
  std::unique_ptr<Waiter> waiter_;
  bool running_ = false;
  bool stopping_ = false;
  bool gone_ = false;
};

// A browser watch that starts once the site has taken watchAfter without answering.
struct LazyWatch {
  AnyStream& stream;
  beast::flat_buffer& buffer;
  Context reqCtx;
  asio::any_io_executor ex;
  std::shared_ptr<BrowserWatch> watch;

  static void start(void* self) {
    auto& w = *static_cast<LazyWatch*>(self);
    w.watch = std::make_shared<BrowserWatch>(w.stream, w.buffer, w.reqCtx, w.ex);
    w.watch->start();
  }
};
constexpr auto watchAfter = std::chrono::milliseconds(100);

// Copies one direction of an upgraded connection until either side fails or ends.
asio::awaitable<void> relayOneWay(AnyStream& from, AnyStream& to) {
  std::vector<char> buf(copyChunk);
  for (;;) {
    auto [rec, n] =
        co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n),
                                               asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

std::string chunkSize(std::size_t n) {
  char size[24];
  const int len = std::snprintf(size, sizeof size, "%zx\r\n", n);
  return std::string(size, static_cast<std::size_t>(len));
}

}  // namespace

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

std::vector<std::string> absoluteSelfLinks(std::string_view bytes, std::string_view host) {
  std::vector<std::string> links;
  if (host.empty()) return links;
  constexpr std::string_view scheme = "https://";
  std::size_t pos = 0;
  while (links.size() < 3) {
    // "://" is rare in a page, so the search runs at memchr's pace; each one found is checked
    // for the scheme before it and the host after it, without regard to case.
    const std::size_t sep = bytes.find("://", pos);
    if (sep == std::string_view::npos) break;
    pos = sep + 3;
    if (sep < 5 || !beast::iequals(bytes.substr(sep - 5, scheme.size()), scheme) ||
        !beast::iequals(bytes.substr(pos, host.size()), host)) {
      continue;
    }
    const std::size_t hit = sep - 5;
    std::size_t end = bytes.find_first_of(std::string_view("\"'<> )\n\r\t", 10), hit);
    if (end == std::string_view::npos) end = bytes.size();
    links.emplace_back(bytes.substr(hit, end - hit));
    pos = end;
  }
  return links;
}

asio::awaitable<Result<std::string>> originAddr(const Context& ctx, const OriginAddrFn& override,
                                                sources::PinSource* pins, const std::string& host) {
  if (override) {
    auto addr = co_await override(ctx, host);
    if (!addr) co_return fail(errorf("%w: %v", Error(kinds::NoAnswer), addr.error()));
    co_return std::move(*addr);
  }
  if (auto* addrs = dynamic_cast<sources::AddrSource*>(pins)) {
    co_return co_await addrs->AddrFor(ctx, host);
  }
  co_return joinHostPort(host, "443");
}

asio::awaitable<Result<std::pair<std::unique_ptr<OriginStream>, PinSet>>> Bridge::verifiedConn(
    const Context& ctx, std::string host) {
  if (!Pins) co_return fail(errorf("%w: no pin source is configured", Error(kinds::NoKey)));
  auto pins = co_await Pins->PinsFor(ctx, host);
  if (!pins) co_return fail(pins.error());
  if (pins->Empty()) co_return fail(errorf("%w: %s", Error(kinds::NoKey), host));
  auto address = co_await originAddr(ctx, OriginAddr, Pins.get(), host);
  if (!address) co_return fail(address.error());
  auto conn = co_await DialOrigin(ctx, Dialer.get(), *address, host, *pins);
  if (!conn) co_return fail(conn.error());
  if (OnVerified) OnVerified(host, *pins);
  co_return std::make_pair(std::move(*conn), std::move(*pins));
}

asio::awaitable<Result<std::unique_ptr<OriginStream>>> Bridge::dialVerified(const Context& ctx,
                                                                            std::string /*network*/,
                                                                            std::string address) {
  auto r = co_await verifiedConn(ctx, hostOnly(address));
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
  auto pieced =
      std::make_shared<PiecedTransport>(std::make_shared<PlainTransport>(dial, once), pieces);
  if (!Marks) return pieced;
  return std::make_shared<AutoTransport>(plain, pieced, Marks, pieces.Size, pieces.Parallel,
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

asio::awaitable<void> Bridge::reviewResponse(std::unique_ptr<OriginResponse>& res,
                                             const std::string& host, const Context& ctx) {
  res->head.erase(http::field::strict_transport_security);
  if (res->noBody || !startsWith(res->head[http::field::content_type], "text/html")) co_return;
  // A page of known length needs no more room than its length.
  const std::size_t limit =
      res->contentLength ? std::min<std::uint64_t>(*res->contentLength, reviewLimit) : reviewLimit;
  CopyBuffer prefix;
  std::size_t have = 0;
  std::optional<Error> err;
  bool ended = false;
  while (have < limit) {
    const auto rest = asio::buffer(prefix.data() + have, limit - have);
    auto n = res->readNow(rest);
    if (!n) n = co_await res->read(ctx, rest);
    if (!*n) {
      err = n->error();
      break;
    }
    if (**n == 0) {
      ended = true;
      break;
    }
    have += **n;
  }
  auto links = absoluteSelfLinks(std::string_view(prefix.data(), have), host);
  if (!links.empty() && OnError) {
    std::string joined;
    for (const auto& l : links) joined += (joined.empty() ? "" : ", ") + l;
    OnError(host, errorf("%w (e.g. %s)", Error(kinds::AbsoluteLinks), joined));
  }
  auto wrapped = std::make_unique<PrefixedResponse>(std::move(res), std::move(prefix), have, err);
  if (ended) wrapped->markEnded();
  res = std::move(wrapped);
}

asio::awaitable<void> Bridge::writeError(Exchange& ex, const Context& reqCtx, Error err) {
  const std::string host = requestHost(ex.parser.get());
  if (reqCtx.done() && !err.is(kinds::Cancelled)) {
    err = errorf("%w: %w", Error(kinds::Cancelled), err);
  }
  if (OnError) OnError(host, err);
  if (ex.responseStarted) {
    ex.keepAlive = false;
    co_return;
  }
  const Diagnosis d = Diagnose(host, err, ZoneListStale);
  http::response<http::string_body> res{static_cast<http::status>(errorPageStatus), 11};
  res.set(http::field::content_type, errorPageContentType);
  res.set(http::field::cache_control, errorPageCacheControl);
  res.body() = errorPageHTML(d);
  if (!ex.parser.is_done()) ex.keepAlive = false;  // the rest of the upload is not read
  // Written even when the browser has gone; a failed write only ends the connection.
  co_await writeSimple(ex, std::move(res));
}

namespace {

// A browser connection's hold on an origin connection, for the transport that made it.
struct HoldState final : ConnState {
  std::weak_ptr<Transport> of;
  std::unique_ptr<OriginHold> hold;
};

OriginHold* holdFor(Exchange& ex, const std::shared_ptr<Transport>& rt) {
  if (ex.state == nullptr) return nullptr;
  auto* st = dynamic_cast<HoldState*>(ex.state->get());
  if (st == nullptr) {
    auto made = std::make_unique<HoldState>();
    st = made.get();
    *ex.state = std::move(made);
  }
  if (st->of.lock() != rt) {
    // The transport was replaced: the old hold gives its connection back to its own pool.
    st->hold = rt->newHold();
    st->of = rt;
  }
  return st->hold.get();
}

}  // namespace

HttpHandler Bridge::Handler() { return HandlerFor({}); }

HttpHandler Bridge::HandlerFor(std::string site) {
  auto self = shared_from_this();
  // The handler outlives every request it serves, and with it the bridge.
  return [self, site = std::move(site)](Exchange& ex) { return self->serve(ex, site); };
}

asio::awaitable<bool> Bridge::refused(Exchange& ex, const Context& reqCtx, const std::string& host,
                                      const std::string& site) {
  const auto& req = ex.parser.get();
  std::optional<http::response<http::string_body>> answer;
  if (req.method() == http::verb::connect || req.target() == "*") {
    // A request for the server itself, not for a page of the site: nothing a site gets.
    answer = plainText(http::status::method_not_allowed,
                       "this bridge forwards only requests for a page of a site");
  } else if (host.empty()) {
    co_await writeError(ex, reqCtx,
                        errorf("%w: the request carried no site name", Error(kinds::NoKey)));
    co_return true;
  } else if (!validHostName(host)) {
    answer = plainText(http::status::bad_request, "the request names no valid host");
  } else if (!site.empty() && host != site) {
    answer = plainText(http::status::misdirected_request, "this connection serves only " + site);
  } else if (!Zones.empty() && !inZones(host, Zones)) {
    answer = plainText(http::status::forbidden, "this bridge serves only Fenra Internet sites");
  }
  if (!answer) co_return false;
  ex.keepAlive = false;  // what follows on this connection is not to be trusted either
  co_await writeSimple(ex, std::move(*answer));
  co_return true;
}

asio::awaitable<Status> serveHTTP(asio::ip::tcp::acceptor& listener, std::shared_ptr<Bridge> bridge,
                                  Context ctx) {
  co_return co_await serveListener(listener, bridge->Handler(), ServerLimits{}, ctx);
}

asio::awaitable<void> Bridge::serve(Exchange& ex, const std::string& connSite) {
  const auto& req = ex.parser.get();
  const Context reqCtx = ex.ctx.child();
  struct Release {
    Context c;
    ~Release() { c.cancel(); }
  } release{reqCtx};
  const std::string host = requestHost(req);
  if (co_await refused(ex, reqCtx, host, connSite)) co_return;

  OriginRequest out;
  out.host = host;
  out.ctx = reqCtx;
  bool upgrade = false;
  out.head = rewriteRequest(req, host, upgrade);
  out.method = req.method();
  ExchangeBody body(ex);
  if (!ex.parser.is_done()) {
    out.body = &body;
    if (!ex.parser.chunked()) {
      if (auto len = ex.parser.content_length()) out.contentLength = *len;
    }
  }
  out.onInformational = [&ex](const ResponseHead& h) -> asio::awaitable<void> {
    // Interim answers (100, 103) go on to the browser as they come.
    if (h.result() == http::status::continue_ && ex.continueSent) co_return;
    if (h.result() == http::status::continue_) ex.continueSent = true;
    std::string head;
    appendStatusLine(head, 11, h.result_int(), h.reason());
    for (const auto& f : h) {
      if (!hopByHop(f.name())) appendField(head, f.name_string(), f.value());
    }
    head.append("\r\n");
    GatherBuffers g;
    g.bufs[g.count++] = asio::buffer(head);
    co_await writeAll(ex.stream, ex.ctx, g);
  };

  const auto executor = co_await asio::this_coro::executor;
  auto rt = transport();
  out.hold = holdFor(ex, rt);
  out.timer = &ex.timer;
  Result<std::unique_ptr<OriginResponse>> got{nullptr};  // set by the round trip below
  if (ex.parser.is_done()) {
    // Nothing more to read from the browser for this request: watch it while the site answers.
    // Most sites answer before the watch would start, which then costs nothing.
    LazyWatch lazy{ex.stream, ex.buffer, reqCtx, executor, nullptr};
    ex.timer.set(ConnTimer::watch, ConnTimer::Clock::now() + watchAfter, &LazyWatch::start, &lazy);
    std::exception_ptr thrown;
    try {
      got = co_await rt->RoundTrip(out);
    } catch (...) {
      thrown = std::current_exception();
    }
    ex.timer.clear(ConnTimer::watch);
    if (lazy.watch) {
      // The read must be over before anything else reads the browser connection.
      co_await lazy.watch->stop();
      if (lazy.watch->browserGone()) got = fail(reqCtx.err().value_or(Error(kinds::Cancelled)));
    }
    if (thrown) std::rethrow_exception(thrown);
  } else {
    got = co_await rt->RoundTrip(out);
  }
  if (!got) {
    co_await writeError(ex, reqCtx, got.error());
    co_return;
  }
  auto res = std::move(*got);
  co_await reviewResponse(res, host, reqCtx);

  // The header for the browser, written out directly: the site's fields in their order less the
  // hop-by-hop ones and its length, then the framing fields of this hop.
  const auto& in = res->head;
  const auto tokens = connectionTokens(in);
  const bool switching = in.result_int() == 101;
  std::string headText;
  headText.reserve(512);
  appendStatusLine(headText, 11, in.result_int(), in.reason());
  for (const auto& f : in) {
    if (hopByHop(f.name()) || f.name() == http::field::content_length) continue;
    if (hasToken(tokens, f.name_string())) continue;
    appendField(headText, f.name_string(), f.value());
  }
  enum class Framing { none, length, chunked, close } framing = Framing::none;
  if (switching) {
    if (!upgrade) {
      co_await writeError(ex, reqCtx, Error("the site switched protocols unasked"));
      co_return;
    }
    appendField(headText, "Connection", "Upgrade");
    appendField(headText, "Upgrade", in[http::field::upgrade]);
  } else if (res->noBody) {
    if (req.method() == http::verb::head && in.count(http::field::content_length) > 0) {
      appendField(headText, "Content-Length", in[http::field::content_length]);
    }
  } else if (res->contentLength) {
    framing = Framing::length;
    appendField(headText, "Content-Length", std::to_string(*res->contentLength));
  } else if (req.version() >= 11) {
    framing = Framing::chunked;
    appendField(headText, "Transfer-Encoding", "chunked");
    if (in.count(http::field::trailer) > 0)
      appendField(headText, "Trailer", in[http::field::trailer]);
  } else {
    framing = Framing::close;
    ex.keepAlive = false;
  }
  if (!switching) {
    if (!ex.keepAlive) {
      appendField(headText, "Connection", "close");
    } else if (req.version() == 10) {
      appendField(headText, "Connection", "keep-alive");
    }
  }
  headText.append("\r\n");

  // The header goes out with the first piece of the body.
  const CopyBuffer bufMem;
  const asio::mutable_buffer buf(bufMem.data(), bufMem.size());
  std::size_t first = 0;
  if (framing != Framing::none) {
    auto n = res->readNow(buf);
    if (!n) n = co_await res->read(reqCtx, buf);
    if (!*n) {
      co_await writeError(ex, reqCtx, n->error());
      co_return;
    }
    first = **n;
  }
  ex.responseStarted = true;
  // Writes the connection takes at once need no wait; every one that must wait, however many
  // pieces the body takes, is bound to reqCtx by one registration.
  std::optional<BoundWaits> writes;
  auto writeOrCut = [&](GatherBuffers g) -> asio::awaitable<bool> {
    const auto ec = co_await writeGather(ex.stream, reqCtx, g, [&](auto start) {
      if (!writes) writes.emplace(reqCtx, executor);
      return writes->run(start);
    });
    if (ec) {
      // The browser went away: the site's side ends with it.
      reqCtx.cancel(Error(kinds::Cancelled));
      ex.keepAlive = false;
      co_return false;
    }
    co_return true;
  };
  {
    GatherBuffers g;
    g.bufs[g.count++] = asio::buffer(headText);
    std::string size;
    if (first > 0) {
      if (framing == Framing::chunked) {
        size = chunkSize(first);
        g.bufs[g.count++] = asio::buffer(size);
      }
      g.bufs[g.count++] = asio::buffer(bufMem.data(), first);
      if (framing == Framing::chunked) g.bufs[g.count++] = asio::buffer("\r\n", 2);
    }
    if (!co_await writeOrCut(g)) co_return;
  }

  if (switching) {
    auto up = res->upgrade();
    ex.keepAlive = false;
    if (!up || !ex.owner || !*ex.owner) co_return;
    // From here the two connections are joined byte for byte until either side ends.
    std::unique_ptr<AnyStream> browser = std::move(*ex.owner);
    auto& site = *up->stream;
    const auto leftover = ex.buffer.data();
    if (leftover.size() > 0) {
      auto [ec, n] =
          co_await asio::async_write(site, leftover, asio::as_tuple(asio::use_awaitable));
      ex.buffer.consume(ex.buffer.size());
      if (ec) co_return;
    }
    if (!up->pending.empty()) {
      auto [ec, n] = co_await asio::async_write(*browser, asio::buffer(up->pending),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
    auto stop = reqCtx.onDone([&] {
      browser->close();
      site.close();
    });
    co_await (relayOneWay(*browser, site) || relayOneWay(site, *browser));
    browser->close();
    site.close();
    co_return;
  }

  if (framing == Framing::none) {
    // An answer without a body (HEAD, 204, 304) is complete: its connection goes back to the pool.
    if (!res->readNow(buf)) co_await res->read(reqCtx, buf);
    co_return;
  }
  for (;;) {
    // Body bytes already received need no wait.
    auto next = res->readNow(buf);
    if (!next) next = co_await res->read(reqCtx, buf);
    auto& n = *next;
    if (!n) {
      // Too late for an error page: the browser sees the transfer cut short.
      ex.keepAlive = false;
      co_return;
    }
    GatherBuffers g;
    std::string size;
    if (*n == 0) {
      if (framing == Framing::chunked) {
        std::string last = "0\r\n";
        for (const auto& [name, value] : res->trailers()) last += name + ": " + value + "\r\n";
        last += "\r\n";
        g.bufs[g.count++] = asio::buffer(last);
        co_await writeOrCut(g);
      }
      if (framing == Framing::close) ex.keepAlive = false;
      co_return;
    }
    if (framing == Framing::chunked) {
      size = chunkSize(*n);
      g.bufs[g.count++] = asio::buffer(size);
    }
    g.bufs[g.count++] = asio::buffer(bufMem.data(), *n);
    if (framing == Framing::chunked) g.bufs[g.count++] = asio::buffer("\r\n", 2);
    if (!co_await writeOrCut(g)) co_return;
  }
}

}  // namespace fenra::bridge
