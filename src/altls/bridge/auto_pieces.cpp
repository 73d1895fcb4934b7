#include "altls/bridge/auto_pieces.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "altls/bridge/hop_fields.hpp"
#include "common/async.hpp"
#include "common/text.hpp"

namespace fenra::bridge {

PieceMarks::Clock::time_point PieceMarks::now() const { return Now ? Now() : Clock::now(); }

std::chrono::nanoseconds PieceMarks::ttl() const {
  return TTL.count() > 0 ? TTL : std::chrono::nanoseconds(std::chrono::hours(1));
}

PieceMarks::mark PieceMarks::live(const std::string& host, Clock::time_point at) const {
  const auto it = marks_.find(host);
  if (it == marks_.end() || !(it->second.until > at)) return mark{};
  return it->second;
}

void PieceMarks::store(const std::string& host, mark m, Clock::time_point at) {
  if (marks_.size() >= maxSites && !marks_.contains(host)) {
    std::erase_if(marks_, [at](const auto& e) { return !(e.second.until > at); });
    if (marks_.size() >= maxSites) marks_.clear();
  }
  marks_[host] = m;
}

void PieceMarks::Set(const std::string& host, PieceState state) {
  const auto at = now();
  std::lock_guard lock(mu);
  store(host, mark{state, at + ttl(), 0, 0}, at);
}

PieceState PieceMarks::State(const std::string& host) {
  const auto at = now();
  std::lock_guard lock(mu);
  return live(host, at).state;
}

std::int64_t PieceMarks::Level(const std::string& host, std::int64_t cap) {
  const auto at = now();
  std::lock_guard lock(mu);
  const auto m = live(host, at);
  if (m.level <= 0) return 1;
  return std::min(m.level, std::max<std::int64_t>(cap, 1));
}

void PieceMarks::Climbed(const std::string& host, std::int64_t cap) {
  const auto at = now();
  std::lock_guard lock(mu);
  auto m = live(host, at);
  std::int64_t limit = m.level <= 0 ? 2 : 2 * m.level;
  if (m.ceil > 0 && limit >= m.ceil) limit = m.ceil - 1;
  std::int64_t level = std::min(cap <= 0 ? 1 : cap, limit);
  m.level = level <= 0 ? 1 : level;
  m.until = at + ttl();
  store(host, m, at);
}

void PieceMarks::Fell(const std::string& host, std::int64_t level) {
  const auto at = now();
  std::lock_guard lock(mu);
  auto m = live(host, at);
  m.level = 1;
  if (level > 1 && (m.ceil == 0 || m.ceil > level)) m.ceil = level;
  m.until = at + ttl();
  store(host, m, at);
}

void PieceMarks::Forget() {
  std::unordered_map<std::string, mark> gone;
  std::lock_guard lock(mu);
  gone.swap(marks_);
}

std::vector<std::string> PieceMarks::Names(PieceState state) {
  const auto at = now();
  std::vector<std::string> out;
  {
    std::lock_guard lock(mu);
    for (const auto& [host, m] : marks_) {
      if (m.until > at && m.state == state) out.push_back(host);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

using Clock = Context::Clock;

// The watch's view of one body. The body and its watch run on one executor, one step at a time.
struct WatchState {
  BodyWatch cb;
  Clock::time_point since{};  // when the pending read began
  bool reading = false;       // a read waits for the site now
  bool done = false;          // ended, failed, stalled or closed: no callback fires any more
  bool stalled = false;
  bool watching = false;
  // The context of every read of the body (it ends with the browser's request); the watch ends
  // it to cut the transfer.
  std::optional<Context> cut;
};

void call(const std::function<void()>& fn) {
  if (!fn) return;
  try {
    fn();
  } catch (...) {  // a callback's failure must not end the transfer's task
  }
}

// The time a gap after `from`, the farthest time when the gap does not fit.
Clock::time_point gapAfter(Clock::time_point from, std::chrono::nanoseconds gap) {
  return from > Clock::time_point::max() - gap ? Clock::time_point::max() : from + gap;
}

// Wakes only when the pending read may have waited the whole gap: a read that begins later
// stalls no sooner than a gap after it began, so with none pending the timer goes a gap ahead
// and is set again to that read's limit then. Reads themselves never touch the timer.
asio::awaitable<void> watch(std::shared_ptr<WatchState> st) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto now = Clock::now();
    // Only a read that waits counts: time in which the browser takes nothing is its own.
    if (st->reading && now - st->since >= st->cb.gap) break;
    timer.expires_at(gapAfter(st->reading ? st->since : now, st->cb.gap));
    (void)co_await bound(*st->cut, [&](auto tok) { return timer.async_wait(tok); });
    if (st->done || st->cut->done()) co_return;
  }
  st->done = true;
  st->stalled = true;
  call(st->cb.onStall);
  st->cut->cancel();
}

class WatchedResponse final : public OriginResponse {
 public:
  WatchedResponse(std::unique_ptr<OriginResponse> inner, BodyWatch cb, Context bodyCtx)
      : inner_(std::move(inner)), st_(std::make_shared<WatchState>()) {
    st_->cut = std::move(bodyCtx);
    head = std::move(inner_->head);  // read from here on, never from the inner response
    noBody = inner_->noBody;
    contentLength = inner_->contentLength;
    st_->cb = std::move(cb);
    if (st_->cb.gap.count() <= 0) st_->cb.gap = defaultStallGap;
  }
  ~WatchedResponse() override {
    st_->done = true;
    st_->cut->cancel();
  }
  WatchedResponse(const WatchedResponse&) = delete;
  WatchedResponse& operator=(const WatchedResponse&) = delete;

  std::optional<Result<std::size_t>> readNow(asio::mutable_buffer buf) override {
    if (st_->stalled) return fail(stallError());
    auto n = inner_->readNow(buf);
    if (!n) return std::nullopt;
    return finish(std::move(*n), false);
  }

  asio::awaitable<Result<std::size_t>> read(const Context& ctx, asio::mutable_buffer buf) override {
    if (auto now = readNow(buf)) co_return std::move(*now);
    if (!st_->watching) {
      st_->watching = true;
      asio::co_spawn(co_await asio::this_coro::executor, watch(st_), LogEscaped{"a stall watch"});
    }
    st_->reading = true;
    st_->since = Clock::now();
    auto n = co_await inner_->read(*st_->cut, buf);
    st_->reading = false;
    if (st_->stalled) co_return fail(stallError());
    co_return finish(std::move(n), ctx.done());
  }

  std::vector<std::pair<std::string, std::string>> trailers() override {
    return inner_->trailers();
  }

 private:
  // Fires the callback of the body's end or failure, once. A failure because the browser went
  // away says nothing about the network and fires none.
  Result<std::size_t> finish(Result<std::size_t> n, bool browserGone) {
    if (st_->done || (n && *n > 0)) return n;
    st_->done = true;
    if (!n) {
      if (!browserGone) call(st_->cb.onError);
    } else {
      call(st_->cb.onDone);
    }
    st_->cut->cancel();  // ends the watch
    return n;
  }

  Error stallError() const {
    return errorf("%w: nothing arrived for %v", Error(kinds::Cut), st_->cb.gap);
  }

  std::unique_ptr<OriginResponse> inner_;
  std::shared_ptr<WatchState> st_;
};

bool streamType(std::string_view contentType) {
  const auto media = trimSpace(contentType.substr(0, contentType.find(';')));
  return beast::iequals(media, "text/event-stream") ||
         beast::iequals(media, "multipart/x-mixed-replace") ||
         beast::iequals(media, "application/x-ndjson");
}

}  // namespace

std::unique_ptr<OriginResponse> watchedBody(std::unique_ptr<OriginResponse> res, BodyWatch watch,
                                            Context bodyCtx) {
  return std::make_unique<WatchedResponse>(std::move(res), std::move(watch), std::move(bodyCtx));
}

bool continuable(const OriginRequest& req, const OriginResponse& res) {
  if (!wholeFileGet(req)) return false;
  const auto& h = res.head;
  if (h.result_int() != 200 || res.noBody || !res.contentLength || *res.contentLength == 0) {
    return false;
  }
  const auto encoding = h[http::field::content_encoding];
  if (!encoding.empty() && !beast::iequals(encoding, "identity")) return false;
  return containsToken(h[http::field::accept_ranges], "bytes") &&
         !streamType(h[http::field::content_type]) && !PieceVersion::of(h).ifRange().empty();
}

AutoTransport::AutoTransport(std::shared_ptr<Transport> plain,
                             std::shared_ptr<PiecedTransport> pieced,
                             std::shared_ptr<PieceMarks> marks, std::int64_t cap,
                             std::chrono::nanoseconds gap,
                             std::function<void(const std::string&, PieceState)> onMark)
    : plain_(std::move(plain)),
      pieced_(std::move(pieced)),
      marks_(std::move(marks)),
      cap_(cap),
      gap_(gap),
      onMark_(std::move(onMark)) {}

std::chrono::nanoseconds AutoTransport::stallGap() const {
  return gap_.count() > 0 ? gap_ : std::chrono::nanoseconds(defaultStallGap);
}

namespace {

using OnMark = std::function<void(const std::string&, PieceState)>;

// Sets a mark and reports it. Callbacks of a transfer use it with their own copies, since the
// transfer may outlive the transport that a settings change replaced.
void setMark(PieceMarks& marks, const OnMark& onMark, const std::string& host, PieceState state) {
  marks.Set(host, state);
  if (!onMark) return;
  try {
    onMark(host, state);
  } catch (...) {  // a callback's failure must not end the request's task
  }
}

// What a transfer in pieces does to its site's mark: a stall or a failure blocks the site, its
// end lets the next one use more connections at once.
BodyWatch piecedWatch(std::shared_ptr<PieceMarks> marks, OnMark onMark, const std::string& host,
                      std::int64_t level, std::int64_t cap, std::chrono::nanoseconds gap) {
  auto fell = [marks, onMark, host, level] {
    marks->Fell(host, level);
    setMark(*marks, onMark, host, BlockedSite);
  };
  return BodyWatch{gap, fell, fell, [marks, host, cap] { marks->Climbed(host, cap); }};
}

// A whole answer of the site, watched; when its transfer stops (the network cuts it or goes
// silent), the rest comes in pieces from the first byte the browser has not had, asked for with
// If-Range so that it is of the same version, and the browser gets one whole answer.
class ResumingResponse final : public OriginResponse {
 public:
  struct Pieces {
    std::shared_ptr<PiecedTransport> pieced;
    std::shared_ptr<PieceMarks> marks;
    OnMark onMark;
    std::string host;
    std::int64_t cap = 1;
    std::chrono::nanoseconds gap{0};
  };

  ResumingResponse(std::unique_ptr<OriginResponse> plain, const OriginRequest& req, Pieces p)
      : p_(std::move(p)), cut_(std::make_shared<bool>(false)) {
    version_ = PieceVersion::of(plain->head);
    total_ = static_cast<std::int64_t>(*plain->contentLength);
    proto_.host = req.host;
    proto_.head = req.head;
    proto_.ctx = req.ctx;
    // A cut or a stall, not the browser going away.
    auto cut = [flag = cut_] { *flag = true; };
    body_ = watchedBody(std::move(plain), BodyWatch{p_.gap, cut, cut, nullptr}, req.ctx.child());
    head = std::move(body_->head);
    noBody = body_->noBody;
    contentLength = body_->contentLength;
  }

  std::optional<Result<std::size_t>> readNow(asio::mutable_buffer buf) override {
    if (failed_) return std::nullopt;  // read resumes, or gives the failure
    auto n = body_->readNow(buf);
    if (!n) return std::nullopt;
    auto got = took(std::move(*n));
    if (failed_) return std::nullopt;
    return got;
  }

  asio::awaitable<Result<std::size_t>> read(const Context& ctx, asio::mutable_buffer buf) override {
    for (;;) {
      if (!failed_) {
        if (auto now = readNow(buf)) co_return std::move(*now);
        if (!failed_) {
          auto n = took(co_await body_->read(ctx, buf));
          if (!failed_) co_return n;
        }
      }
      if (resumed_ || !*cut_ || ctx.done() || delivered_ >= total_) co_return fail(*failed_);
      co_await resume();
    }
  }

 private:
  // A read of the current body; a failure is kept, for read to resume the transfer or give it.
  Result<std::size_t> took(Result<std::size_t> n) {
    if (!n) {
      failed_ = n.error();
      return n;
    }
    delivered_ += static_cast<std::int64_t>(*n);
    return n;
  }

  asio::awaitable<void> resume() {
    resumed_ = true;
    setMark(*p_.marks, p_.onMark, p_.host, PiecedSite);
    const std::int64_t level = p_.marks->Level(p_.host, p_.cap);
    auto rest = co_await p_.pieced->RestFrom(proto_, delivered_, total_, version_, level);
    body_ = watchedBody(std::move(rest),
                        piecedWatch(p_.marks, p_.onMark, p_.host, level, p_.cap, p_.gap),
                        proto_.ctx.child());
    failed_.reset();
  }

  Pieces p_;
  OriginRequest proto_;  // the browser's request, which the pieces copy
  PieceVersion version_;
  std::int64_t total_ = 0;
  std::int64_t delivered_ = 0;
  std::unique_ptr<OriginResponse> body_;
  std::shared_ptr<bool> cut_;
  std::optional<Error> failed_;
  bool resumed_ = false;
};

using Answer = Result<std::unique_ptr<OriginResponse>>;

// The plain ask's own end and stall signal on the request itself, for as long as it runs, and
// the request's own back afterwards: the request is not copied for the ask.
class PlainAsk {
 public:
  PlainAsk(OriginRequest& req, Context ctx, std::chrono::nanoseconds stall,
           std::function<void()> onStall)
      : req_(req),
        ctx_(std::exchange(req.ctx, std::move(ctx))),
        stall_(std::exchange(req.headStall, stall)),
        onStall_(std::exchange(req.onHeadStall, std::move(onStall))) {}
  ~PlainAsk() {
    req_.ctx = std::move(ctx_);
    req_.headStall = stall_;
    req_.onHeadStall = std::move(onStall_);
  }
  PlainAsk(const PlainAsk&) = delete;
  PlainAsk& operator=(const PlainAsk&) = delete;

  // The request as its caller made it.
  OriginRequest original() const {
    OriginRequest r = req_;
    r.ctx = ctx_;
    r.headStall = stall_;
    r.onHeadStall = onStall_;
    return r;
  }
  const Context& callerCtx() const { return ctx_; }

 private:
  OriginRequest& req_;
  Context ctx_;
  std::chrono::nanoseconds stall_;
  std::function<void()> onStall_;
};

// One request asked for twice: on the site's connection as the plain transport chooses it, and,
// once nothing of its answer has come for the stall gap, in pieces on new connections beside it.
// Whichever answer comes first is the browser's. The plain ask runs in the request's own task
// (most answers come long before the gap, and a task of its own cost an allocation or two and
// a wake-up per request); the pieced one in a task of its own. Both run on the request's
// executor, which runs one step at a time, so the race needs no lock.
struct HeadRace {
  explicit HeadRace(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;
  // The plain ask's own end, which pieces that answer first give.
  Context plainCtx;
  OriginRequest piecedReq;
  std::optional<Answer> pieced;
  bool plainDone = false;  // the plain ask has returned
  bool piecesWon = false;  // the pieces answered while the plain ask still waited
  bool piecedAsked = false;
  std::int64_t level = 1;
  const PlainAsk* ask = nullptr;  // while the plain ask runs

  void changed() { wake.cancel(); }
  // Returns after the next change (or at once when one came meanwhile: the caller looks first).
  asio::awaitable<void> next() {
    wake.expires_at(Clock::time_point::max());
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  asio::awaitable<void> until(const std::optional<Answer>& a) {
    while (!a) co_await next();
  }
};

Error unexpected(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return errorf("the request to the site failed: %s", ex.what());
  } catch (...) {
    return Error("the request to the site failed");
  }
}

asio::awaitable<void> askPieced(std::shared_ptr<HeadRace> race, std::shared_ptr<PiecedTransport> t,
                                std::int64_t level) {
  Answer a = fail(Error("the request to the site failed"));
  try {
    a = co_await t->RoundTripWith(race->piecedReq, level);
  } catch (...) {
    a = fail(unexpected(std::current_exception()));
  }
  race->pieced = std::move(a);
  if (*race->pieced && !race->plainDone) {
    // The site's connection still gave nothing: that one is dropped.
    race->piecesWon = true;
    race->plainCtx.cancel();
  }
  race->changed();
}

}  // namespace

void AutoTransport::mark(const std::string& host, PieceState state) {
  setMark(*marks_, onMark_, host, state);
}

void AutoTransport::closeIdle() {
  plain_->closeIdle();
  pieced_->closeIdle();
}

asio::awaitable<Result<std::unique_ptr<OriginResponse>>> AutoTransport::RoundTrip(
    OriginRequest& req) {
  const std::string host = hostOnly(req.host);
  const bool repeatable =
      (req.head.method() == http::verb::get || req.head.method() == http::verb::head) &&
      req.body == nullptr;
  if (!repeatable) co_return co_await plain_->RoundTrip(req);
  switch (marks_->State(host)) {
    case BlockedSite:
      co_return co_await plain_->RoundTrip(req);
    case PiecedSite:
      co_return co_await piecedWatched(req, host);
    default:
      break;
  }
  co_return co_await raced(req, host);
}

asio::awaitable<Result<std::unique_ptr<OriginResponse>>> AutoTransport::raced(
    OriginRequest& req, const std::string& host) {
  const auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<HeadRace>(ex);
  race->plainCtx = req.ctx.child();
  std::optional<Answer> plain;
  {
    // Once nothing has come for the gap: pieces beside the plain ask, which goes on.
    auto onStall = [this, ex, host, weak = std::weak_ptr<HeadRace>(race)] {
      asio::post(ex, [this, ex, host, weak] {
        const auto r = weak.lock();
        // The request is there while the plain ask runs, and only then.
        if (!r || r->ask == nullptr || r->piecedAsked || r->ask->callerCtx().done()) return;
        r->piecedAsked = true;
        r->level = marks_->Level(host, cap_);
        r->piecedReq = r->ask->original();
        r->piecedReq.ctx = r->ask->callerCtx().child();
        r->piecedReq.hold = nullptr;
        r->piecedReq.onInformational = nullptr;  // the plain ask passes those on
        asio::co_spawn(ex, askPieced(r, pieced_, r->level), LogEscaped{"pieces beside a request"});
      });
    };
    PlainAsk ask(req, race->plainCtx, stallGap(), onStall);
    race->ask = &ask;
    try {
      plain = co_await plain_->RoundTrip(req);
    } catch (...) {  // never out of the request's task
      plain = fail(unexpected(std::current_exception()));
    }
    race->plainDone = true;
    race->ask = nullptr;
  }
  const std::int64_t level = race->level;
  if (race->piecesWon) {
    auto res = std::move(*race->pieced);
    // Only a transfer in pieces that got through beside the silent one says the network holds
    // the site's answers back. The site's own answer to the second request (a HEAD, which
    // pieces pass on as it is, or a GET of a site that serves no ranges) may just have been
    // made faster the second time: a slow first answer is no proof of the network.
    if (piecedFetch(**res)) mark(host, PiecedSite);
    co_return finishPieced(req, host, level, std::move(res));
  }
  auto res = std::move(*plain);
  const bool cut = !res && res.error().is(kinds::Cut) && !req.ctx.done();
  if (race->piecedAsked && !(cut && race->pieced)) {
    if (!cut) race->piecedReq.ctx.cancel();
    co_await race->until(race->pieced);
  }
  if (!res) {
    // Cut before its answer could be read: the same request in pieces (unless they are on their
    // way already). A site that refused the connection or its key check is no cut network, and
    // pieces would not help.
    if (!cut) co_return res;
    mark(host, PiecedSite);
    if (race->pieced) co_return finishPieced(req, host, level, std::move(*race->pieced));
    co_return co_await piecedWatched(req, host);
  }
  // A body that is here whole can no longer be cut: nothing is left to resume.
  if ((*res)->bodyHere() || !continuable(req, **res)) co_return res;
  co_return std::make_unique<ResumingResponse>(
      std::move(*res), req,
      ResumingResponse::Pieces{pieced_, marks_, onMark_, host, cap_, stallGap()});
}

asio::awaitable<Result<std::unique_ptr<OriginResponse>>> AutoTransport::piecedWatched(
    OriginRequest& req, const std::string& host) {
  const std::int64_t level = marks_->Level(host, cap_);
  co_return finishPieced(req, host, level, co_await pieced_->RoundTripWith(req, level));
}

Result<std::unique_ptr<OriginResponse>> AutoTransport::finishPieced(
    OriginRequest& req, const std::string& host, std::int64_t level,
    Result<std::unique_ptr<OriginResponse>> res) {
  if (!res) {
    if (!req.ctx.done()) {  // not when the browser went away
      marks_->Fell(host, level);
      mark(host, BlockedSite);
    }
    return res;
  }
  // The site's own answer (it serves no ranges, or this is not a plain GET) is passed on as it
  // comes: pieces have nothing to learn from it.
  if ((*res)->noBody || !piecedFetch(**res)) return res;
  return watchedBody(std::move(*res), piecedWatch(marks_, onMark_, host, level, cap_, stallGap()),
                     req.ctx.child());
}

}  // namespace fenra::bridge
