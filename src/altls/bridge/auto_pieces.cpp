#include "altls/bridge/auto_pieces.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>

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

// Takes what a read gave into the read ahead; false when reading ahead is over.
bool takeRead(ReadAhead& out, std::size_t& got, Result<std::size_t> r) {
  if (!r) {
    out.err = r.error();
    return false;
  }
  if (*r == 0) {
    out.ended = true;
    return false;
  }
  got += *r;
  return got < out.bytes.size();
}

}  // namespace

asio::awaitable<ReadAhead> readAhead(OriginResponse& body, std::size_t n,
                                     std::chrono::nanoseconds gap, const Context& bodyCtx) {
  ReadAhead out;
  if (n == 0) co_return out;
  out.bytes.resize(n);
  std::size_t got = 0;
  auto rest = [&] { return asio::buffer(out.bytes.data() + got, n - got); };
  // What has arrived already needs no limit: a small answer usually comes whole with its header.
  bool more = true;
  while (more) {
    auto r = body.readNow(rest());
    if (!r) break;
    more = takeRead(out, got, std::move(*r));
  }
  if (more) {
    // The limit ends the body's own context: a body keeps the context of its first read for the
    // later ones, so a context of the read ahead alone would end them all.
    auto passed = std::make_shared<bool>(false);
    asio::steady_timer timer(co_await asio::this_coro::executor, gap);
    timer.async_wait([passed, bodyCtx](boost::system::error_code ec) {
      if (ec) return;
      *passed = true;
      bodyCtx.cancel(Error(kinds::DeadlineExceeded));
    });
    while (more) {
      auto r = body.readNow(rest());
      if (!r) r = co_await body.read(bodyCtx, rest());
      more = takeRead(out, got, std::move(*r));
    }
    timer.cancel();
    if (*passed) {
      out.timedOut = true;
      out.err.reset();
      got = 0;
    }
  }
  out.bytes.resize(got);
  co_return out;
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

asio::awaitable<void> watch(std::shared_ptr<WatchState> st) {
  const auto tick = std::min<std::chrono::nanoseconds>(std::chrono::seconds(1), st->cb.gap);
  for (;;) {
    co_await sleepFor(*st->cut, tick);
    if (st->done || st->cut->done()) co_return;
    if (st->reading && Clock::now() - st->since >= st->cb.gap) break;
  }
  st->done = true;
  st->stalled = true;
  call(st->cb.onStall);
  st->cut->cancel();
}

class WatchedResponse final : public OriginResponse {
 public:
  WatchedResponse(std::unique_ptr<OriginResponse> inner, ReadAhead ahead, BodyWatch cb,
                  Context bodyCtx)
      : inner_(std::move(inner)), ahead_(std::move(ahead)), st_(std::make_shared<WatchState>()) {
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
    if (pos_ < ahead_.bytes.size()) {
      const std::size_t n = std::min(buf.size(), ahead_.bytes.size() - pos_);
      std::memcpy(buf.data(), ahead_.bytes.data() + pos_, n);
      pos_ += n;
      if (pos_ == ahead_.bytes.size()) ahead_.bytes = {};
      return n;
    }
    if (ahead_.err) return finish(fail(*ahead_.err), false);
    if (ahead_.ended) return finish(0, false);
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
    return errorf("%w: nothing arrived for %v", Error(kinds::NoAnswer), st_->cb.gap);
  }

  std::unique_ptr<OriginResponse> inner_;
  ReadAhead ahead_;
  std::size_t pos_ = 0;
  std::shared_ptr<WatchState> st_;
};

}  // namespace

std::unique_ptr<OriginResponse> watchedBody(std::unique_ptr<OriginResponse> res, ReadAhead ahead,
                                            BodyWatch watch, Context bodyCtx) {
  return std::make_unique<WatchedResponse>(std::move(res), std::move(ahead), std::move(watch),
                                           std::move(bodyCtx));
}

AutoTransport::AutoTransport(std::shared_ptr<Transport> plain,
                             std::shared_ptr<PiecedTransport> pieced,
                             std::shared_ptr<PieceMarks> marks, std::int64_t probe,
                             std::int64_t cap, std::chrono::nanoseconds gap,
                             std::function<void(const std::string&, PieceState)> onMark)
    : plain_(std::move(plain)),
      pieced_(std::move(pieced)),
      marks_(std::move(marks)),
      probe_(probe),
      cap_(cap),
      gap_(gap),
      onMark_(std::move(onMark)) {}

std::chrono::nanoseconds AutoTransport::stallGap() const {
  return gap_.count() > 0 ? gap_ : std::chrono::nanoseconds(defaultStallGap);
}

namespace {

// Sets a mark and reports it. Callbacks of a transfer use it with their own copies, since the
// transfer may outlive the transport that a settings change replaced.
void setMark(PieceMarks& marks, const std::function<void(const std::string&, PieceState)>& onMark,
             const std::string& host, PieceState state) {
  marks.Set(host, state);
  if (!onMark) return;
  try {
    onMark(host, state);
  } catch (...) {  // a callback's failure must not end the request's task
  }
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
  if (req.method != http::verb::get || req.body != nullptr) {
    co_return co_await plain_->RoundTrip(req);
  }
  switch (marks_->State(host)) {
    case BlockedSite:
      co_return co_await plain_->RoundTrip(req);
    case PiecedSite:
      co_return co_await piecedWatched(req, host);
    default:
      break;
  }
  auto res = co_await plain_->RoundTrip(req);
  if (!res || (*res)->noBody) co_return res;
  const Context bodyCtx = req.ctx.child();
  // A shorter body needs no more room than its length: most answers are small.
  auto probe = static_cast<std::uint64_t>(std::max<std::int64_t>(probe_, 0));
  if ((*res)->contentLength) probe = std::min(probe, *(*res)->contentLength);
  auto ahead = co_await readAhead(**res, static_cast<std::size_t>(probe), stallGap(), bodyCtx);
  if (!ahead.timedOut) {
    // A stall later in this transfer cuts it, and the site's next requests go in pieces; so
    // does a transfer the network cuts itself (a reset or close instead of silence).
    auto toPieces = [marks = marks_, onMark = onMark_, host] {
      setMark(*marks, onMark, host, PiecedSite);
    };
    BodyWatch w{stallGap(), toPieces, toPieces, nullptr};
    co_return watchedBody(std::move(*res), std::move(ahead), std::move(w), bodyCtx);
  }
  // The start was too slow: the same request once more, in pieces.
  res->reset();
  if (auto err = req.ctx.err()) co_return fail(*err);
  mark(host, PiecedSite);
  co_return co_await piecedWatched(req, host);
}

asio::awaitable<Result<std::unique_ptr<OriginResponse>>> AutoTransport::piecedWatched(
    OriginRequest& req, const std::string& host) {
  const std::int64_t level = marks_->Level(host, cap_);
  auto res = co_await pieced_->RoundTripWith(req, level);
  auto fell = [marks = marks_, onMark = onMark_, host, level] {
    marks->Fell(host, level);
    setMark(*marks, onMark, host, BlockedSite);
  };
  if (!res) {
    if (!req.ctx.done()) fell();  // not when the browser went away
    co_return res;
  }
  if ((*res)->noBody) co_return res;
  BodyWatch w{stallGap(), fell, fell,
              [marks = marks_, host, cap = cap_] { marks->Climbed(host, cap); }};
  co_return watchedBody(std::move(*res), ReadAhead{}, std::move(w), req.ctx.child());
}

}  // namespace fenra::bridge
