#include "altls/bridge/pieces.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/string.hpp>
#include <charconv>
#include <cstring>
#include <vector>

#include "altls/bridge/http_wire.hpp"
#include "common/async.hpp"
#include "common/text.hpp"

namespace fenra::bridge {

namespace {

std::optional<std::int64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<ContentRange> parseContentRange(std::string_view text) {
  auto t = trimSpace(text);
  constexpr std::string_view unit = "bytes ";
  if (!startsWith(t, unit)) return std::nullopt;
  t.remove_prefix(unit.size());
  const auto slash = t.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto range = t.substr(0, slash);
  const auto totalText = t.substr(slash + 1);
  const auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto start = decimal(range.substr(0, dash));
  const auto end = decimal(range.substr(dash + 1));
  if (!start || !end || *end < *start) return std::nullopt;
  ContentRange out{*start, *end, -1};
  if (totalText == "*") return out;
  const auto total = decimal(totalText);
  if (!total || *total <= *end) return std::nullopt;
  out.total = *total;
  return out;
}

std::int64_t parallelFrom(std::int64_t override, std::int64_t configured) {
  if (override > 0) return override;
  if (configured > 0) return configured;
  return 1;
}

bool wholeFileGet(const OriginRequest& req) {
  return req.head.method() == http::verb::get && req.body == nullptr &&
         req.head.count(http::field::range) == 0;
}

OriginRequest pieceRequest(const OriginRequest& req, std::int64_t first, std::int64_t last,
                           std::string_view validator) {
  OriginRequest out;
  out.host = req.host;
  out.head = req.head;
  out.head.erase(http::field::range);
  out.head.erase(http::field::accept_encoding);
  out.head.erase(http::field::if_range);
  out.head.insert(http::field::range, "Range", format("bytes=%d-%d", first, last));
  out.head.insert(http::field::accept_encoding, "Accept-Encoding", "identity");
  if (!validator.empty()) out.head.insert(http::field::if_range, "If-Range", validator);
  return out;
}

namespace {

using Clock = Context::Clock;

// Wakes a coroutine of the transfer's executor that waits for something another one does.
class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& ex) : timer_(ex) {}
  asio::awaitable<void> wait(const Context& ctx) {
    timer_.expires_at(asio::steady_timer::time_point::max());
    co_await bound(ctx, [&](auto tok) { return timer_.async_wait(tok); });
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// Counts a task of the transport as running for as long as it lives.
class RunningTask {
 public:
  explicit RunningTask(std::shared_ptr<std::atomic<std::size_t>> n) : n_(std::move(n)) { ++*n_; }
  RunningTask(RunningTask&& o) noexcept : n_(std::move(o.n_)) {}
  RunningTask(const RunningTask&) = delete;
  RunningTask& operator=(const RunningTask&) = delete;
  RunningTask& operator=(RunningTask&&) = delete;
  ~RunningTask() {
    if (n_) --*n_;
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> n_;
};

// One piece fetched ahead of delivery. Slots are reused in turn: piece i goes into slot
// i mod (2 × parallel), which the scheduler keeps free until piece i − 2 × parallel was delivered.
struct Slot {
  bool ready = false;
  Result<std::vector<char>> got{std::vector<char>{}};
};

// How every piece of a transfer is asked for and checked: set before the first piece starts and
// never changed, so the piece fetches may read it on any thread.
struct PieceAsk {
  std::shared_ptr<Transport> base;
  OriginRequest proto;    // the browser's request, which each piece copies
  std::int64_t total;     // the length of the whole response
  PieceVersion version;   // every piece must be of the first one's version
  std::string validator;  // If-Range of every piece

  asio::awaitable<Result<std::vector<char>>> fetch(Context ctx, std::int64_t from,
                                                   std::int64_t to) const;
  asio::awaitable<Result<std::vector<char>>> once(const Context& attemptCtx, std::int64_t from,
                                                  std::int64_t to) const;
};

// The pieces after the first: fetched by a scheduler and piece tasks, taken in order by the
// response. The scheduler, the slots and the response run on one executor, one step at a time,
// so nothing here is locked; a piece fetched on a thread of the pool hands its bytes back there.
struct Transfer : std::enable_shared_from_this<Transfer> {
  Transfer(asio::any_io_executor e, std::shared_ptr<Transport> b, std::shared_ptr<IoThreads> pool,
           std::shared_ptr<std::atomic<std::size_t>> r, const OriginRequest& req, Pieces p,
           std::int64_t parallel, std::int64_t from, std::int64_t all, PieceVersion v)
      : ex(std::move(e)),
        threads(std::move(pool)),
        running(std::move(r)),
        ctx(req.ctx.child()),
        pieces(p),
        par(parallel),
        next(from),
        count((all - from) / p.Size + ((all - from) % p.Size != 0 ? 1 : 0)),
        slots(static_cast<std::size_t>(2 * parallel)),
        filled(ex),
        progress(ex) {
    auto a = std::make_shared<PieceAsk>();
    a->base = std::move(b);
    a->proto.host = req.host;
    a->proto.head = req.head;
    a->total = all;
    a->validator = v.ifRange();
    a->version = std::move(v);
    ask = std::move(a);
  }

  asio::any_io_executor ex;
  // Where the pieces are fetched, each on one thread from its dial to its last byte; on ex when
  // null. Held by every transfer that uses it, so that it outlives their fetches.
  std::shared_ptr<IoThreads> threads;
  std::shared_ptr<std::atomic<std::size_t>> running;
  std::shared_ptr<const PieceAsk> ask;
  // Ends with the browser's request, and is ended by the response on every exit.
  Context ctx;
  Pieces pieces;
  std::int64_t par;
  std::int64_t next;   // the first byte after the first piece
  std::int64_t count;  // pieces after the first
  std::vector<Slot> slots;
  std::int64_t delivered = 0;
  std::int64_t inFlight = 0;
  std::optional<Error> failed;  // the scheduler stopped before starting every piece
  Wakeup filled;                // a piece was put into its slot
  Wakeup progress;              // a piece was delivered or a fetch ended

  Slot& slot(std::int64_t i) { return slots[static_cast<std::size_t>(i % (2 * par))]; }

  void start() {
    asio::co_spawn(ex, schedule(shared_from_this(), RunningTask(running)),
                   LogEscaped{"a pieced transfer's scheduler"});
  }

  static asio::awaitable<void> schedule(std::shared_ptr<Transfer> self, RunningTask) {
    try {
      co_await self->scheduleAll();
    } catch (...) {
      // No more pieces start: the reader is told instead of waiting for them.
      self->failed = errorf("%w: the pieces could not be scheduled", Error(kinds::Pieces));
      self->ctx.cancel(*self->failed);
      self->filled.notify();
    }
  }

  asio::awaitable<void> scheduleAll() {
    for (std::int64_t i = 0; i < count; ++i) {
      while (i - delivered >= 2 * par && !ctx.done()) co_await progress.wait(ctx);
      if (i > 0 && pieces.Delay.count() > 0) {
        if (!co_await sleepFor(ctx, pieces.Delay)) co_return;
      }
      while (inFlight >= par && !ctx.done()) co_await progress.wait(ctx);
      if (ctx.done()) co_return;
      ++inFlight;
      const std::int64_t from = next + i * pieces.Size;
      const std::int64_t to = std::min(from + pieces.Size - 1, ask->total - 1);
      if (threads) {
        asio::co_spawn(
            threads->next(),
            fetchOnPool(ask, ctx, from, to, i, ex, weak_from_this(), RunningTask(running)),
            LogEscaped{"a piece fetch"});
      } else {
        asio::co_spawn(ex, fetchHere(shared_from_this(), from, to, i, RunningTask(running)),
                       LogEscaped{"a piece fetch"});
      }
    }
  }

  static asio::awaitable<void> fetchHere(std::shared_ptr<Transfer> self, std::int64_t from,
                                         std::int64_t to, std::int64_t i, RunningTask) {
    self->fill(i, co_await fetchSafely(*self->ask, self->ctx, from, to));
  }

  // On a thread of the pool: the piece's connection, its handshake and its bytes stay there, and
  // only the bytes go back to the transfer's executor, whose slot they fill. The fetch holds
  // nothing that lives on that executor: a transfer gone meanwhile leaves the bytes unused.
  static asio::awaitable<void> fetchOnPool(std::shared_ptr<const PieceAsk> ask, Context ctx,
                                           std::int64_t from, std::int64_t to, std::int64_t i,
                                           asio::any_io_executor home,
                                           std::weak_ptr<Transfer> transfer, RunningTask task) {
    auto got = co_await fetchSafely(*ask, ctx, from, to);
    asio::post(home, [transfer = std::move(transfer), i, got = std::move(got),
                      task = std::move(task)]() mutable {
      if (auto self = transfer.lock()) self->fill(i, std::move(got));
    });
  }

  // The piece, or what stopped it: never an exception.
  static asio::awaitable<Result<std::vector<char>>> fetchSafely(const PieceAsk& ask, Context ctx,
                                                                std::int64_t from,
                                                                std::int64_t to) {
    try {
      co_return co_await ask.fetch(std::move(ctx), from, to);
    } catch (const std::exception& e) {
      co_return fail(errorf("%w: bytes %d-%d: %s", Error(kinds::Pieces), from, to, e.what()));
    } catch (...) {
      co_return fail(
          errorf("%w: bytes %d-%d could not be fetched", Error(kinds::Pieces), from, to));
    }
  }

  void fill(std::int64_t i, Result<std::vector<char>> got) {
    auto& s = slot(i);
    s.got = std::move(got);
    s.ready = true;
    --inFlight;
    filled.notify();
    progress.notify();
  }
};

asio::awaitable<Result<std::vector<char>>> PieceAsk::fetch(Context ctx, std::int64_t from,
                                                           std::int64_t to) const {
  Error last("no attempt was made");
  for (int attempt = 0; attempt < pieceAttempts; ++attempt) {
    const Context attemptCtx = ctx.withTimeout(pieceAttemptLimit);
    auto got = co_await once(attemptCtx, from, to);
    attemptCtx.cancel();
    if (got) co_return got;
    if (auto err = ctx.err()) co_return fail(*err);
    last = got.error();
  }
  co_return fail(last);
}

asio::awaitable<Result<std::vector<char>>> PieceAsk::once(const Context& attemptCtx,
                                                          std::int64_t from,
                                                          std::int64_t to) const {
  OriginRequest req = pieceRequest(proto, from, to, validator);
  req.ctx = attemptCtx;
  auto res = co_await base->RoundTrip(req);
  if (!res) co_return fail(res.error());
  auto& r = **res;
  if (const unsigned status = r.head.result_int(); status != 206) {
    co_return fail(errorf("%w: bytes %d-%d answered %d (the file may have changed)",
                          Error(kinds::Pieces), from, to, status));
  }
  const auto rangeText = r.head[http::field::content_range];
  const auto range = parseContentRange(rangeText);
  if (!range || range->start != from || range->end != to || range->total != total) {
    co_return fail(errorf("%w: asked for %d-%d/%d, got %q", Error(kinds::Pieces), from, to, total,
                          cutOutside(rangeText)));
  }
  // A site that ignores If-Range, or serves a range of a changed file beside the old one (a
  // second server behind the name), would give a response of mixed versions.
  if (const auto got = PieceVersion::of(r.head); got != version) {
    co_return fail(
        errorf("%w: bytes %d-%d are of another version (ETag %q, Last-Modified %q; "
               "the transfer began with %q, %q)",
               Error(kinds::Pieces), from, to, got.etag, got.lastModified, version.etag,
               version.lastModified));
  }
  // One byte more than asked for: a longer body shows as too long instead of being cut.
  std::vector<char> body(static_cast<std::size_t>(to - from + 2));
  std::size_t got = 0;
  while (got < body.size()) {
    const auto rest = asio::buffer(body.data() + got, body.size() - got);
    auto n = r.readNow(rest);
    if (!n) n = co_await r.read(attemptCtx, rest);
    if (!*n) co_return fail(n->error());
    if (**n == 0) break;
    got += **n;
  }
  if (static_cast<std::int64_t>(got) != to - from + 1) {
    co_return fail(errorf("%w: bytes %d-%d carried %d", Error(kinds::Pieces), from, to, got));
  }
  body.resize(got);
  co_return body;
}

// The browser's response: the first piece's body as it arrives, then the other pieces in order.
class PiecedResponse final : public OriginResponse {
 public:
  PiecedResponse(ResponseHead h, std::int64_t total, std::unique_ptr<OriginResponse> first,
                 std::int64_t next, std::shared_ptr<Transfer> rest)
      : first_(std::move(first)), next_(next), rest_(std::move(rest)) {
    head = std::move(h);
    contentLength = static_cast<std::uint64_t>(total);
  }
  ~PiecedResponse() override {
    if (rest_) rest_->ctx.cancel();
  }
  PiecedResponse(const PiecedResponse&) = delete;
  PiecedResponse& operator=(const PiecedResponse&) = delete;

  bool pieced() const override { return true; }

  std::optional<Result<std::size_t>> readNow(asio::mutable_buffer buf) override {
    for (;;) {
      if (err_) return fail(*err_);
      if (buf.size() == 0) return 0;
      if (!first_) return fromSlots(buf);
      auto n = first_->readNow(buf);
      if (!n) return std::nullopt;
      if (auto out = takeFirst(std::move(*n))) return out;
    }
  }

  asio::awaitable<Result<std::size_t>> read(const Context& ctx, asio::mutable_buffer buf) override {
    for (;;) {
      if (auto now = readNow(buf)) co_return std::move(*now);
      if (first_) {
        auto n = co_await first_->read(ctx, buf);
        if (auto out = takeFirst(std::move(n))) co_return std::move(*out);
        continue;
      }
      co_await rest_->filled.wait(ctx);
      if (auto err = ctx.err()) co_return stop(*err);
    }
  }

 private:
  // A read of the first piece's body; nothing when it ended as it should and the other pieces
  // follow.
  std::optional<Result<std::size_t>> takeFirst(Result<std::size_t> n) {
    if (!n) return stop(n.error());
    if (*n == 0) {
      if (firstGot_ != next_) return stop(firstLength(firstGot_));
      first_.reset();
      // Only now: a first piece that is cut or of the wrong length ends the transfer before
      // any other piece was asked for.
      if (rest_) rest_->start();
      return std::nullopt;
    }
    if (firstGot_ + static_cast<std::int64_t>(*n) > next_) {
      return stop(firstLength(firstGot_ + static_cast<std::int64_t>(*n)));
    }
    firstGot_ += static_cast<std::int64_t>(*n);
    if (firstGot_ == next_) endOfFirst();
    return *n;
  }

  // All of the first piece has been taken: when its end is here too, it is checked, and the
  // other pieces start at once rather than with the reader's next read. A byte more fails it.
  void endOfFirst() {
    char extra = 0;
    auto more = first_->readNow(asio::buffer(&extra, 1));
    if (!more) return;  // the end is still to come
    if (*more && **more == 0) {
      first_.reset();
      if (rest_) rest_->start();
      return;
    }
    const std::int64_t carried = *more ? next_ + 1 : next_;
    err_ = *more ? firstLength(carried) : more->error();
    first_.reset();
    if (rest_) rest_->ctx.cancel();
  }

  Error firstLength(std::int64_t carried) const {
    return errorf("%w: the first piece carried %d bytes of %d", Error(kinds::Pieces), carried,
                  next_);
  }

  std::optional<Result<std::size_t>> fromSlots(asio::mutable_buffer buf) {
    if (!rest_ || pos_ == rest_->count) return 0;
    auto& s = rest_->slot(pos_);
    if (!s.ready) {
      if (rest_->failed) return stop(*rest_->failed);
      return std::nullopt;
    }
    if (!s.got) return stop(s.got.error());
    auto& bytes = *s.got;
    const std::size_t n = std::min(buf.size(), bytes.size() - off_);
    std::memcpy(buf.data(), bytes.data() + off_, n);
    off_ += n;
    if (off_ == bytes.size()) {
      s.ready = false;
      s.got = std::vector<char>{};  // the memory goes now, not when the slot is used again
      off_ = 0;
      rest_->delivered = ++pos_;
      rest_->progress.notify();
      if (pos_ == rest_->count) rest_->ctx.cancel();
    }
    return n;
  }

  // Ends the transfer with the error: every later read gives it again.
  std::unexpected<Error> stop(Error err) {
    err_ = err;
    first_.reset();
    if (rest_) rest_->ctx.cancel();
    return fail(std::move(err));
  }

  std::unique_ptr<OriginResponse> first_;
  std::int64_t firstGot_ = 0;
  std::int64_t next_;
  std::shared_ptr<Transfer> rest_;  // null when the first piece holds everything
  std::int64_t pos_ = 0;            // the piece being delivered
  std::size_t off_ = 0;             // bytes of it already delivered
  std::optional<Error> err_;
};

// The browser's header: the first piece's as a whole 200 with the total length.
ResponseHead wholeHead(const ResponseHead& piece, std::int64_t total) {
  ResponseHead h;
  h.setStatus(200, "OK", piece.version());
  for (const auto& f : piece) {
    if (f.name() == http::field::content_range || f.name() == http::field::content_length ||
        f.name() == http::field::transfer_encoding) {
      continue;
    }
    h.add(f.name(), f.name_string(), f.value());
  }
  h.add(http::field::content_length, "Content-Length", std::to_string(total));
  return h;
}

}  // namespace

PiecedTransport::PiecedTransport(std::shared_ptr<Transport> base, Pieces pieces,
                                 std::shared_ptr<Transport> later,
                                 std::shared_ptr<IoThreads> threads)
    : base_(std::move(base)),
      later_(later ? std::move(later) : base_),
      threads_(std::move(threads)),
      pieces_(pieces),
      running_(std::make_shared<std::atomic<std::size_t>>(0)) {}

asio::awaitable<Result<std::unique_ptr<OriginResponse>>> PiecedTransport::RoundTrip(
    OriginRequest& req) {
  co_return co_await RoundTripWith(req, 0);
}

asio::awaitable<Result<std::unique_ptr<OriginResponse>>> PiecedTransport::RoundTripWith(
    OriginRequest& req, std::int64_t parallel) {
  if (!wholeFileGet(req)) co_return co_await base_->RoundTrip(req);
  OriginRequest firstReq = pieceRequest(req, 0, pieces_.Size - 1, "");
  firstReq.ctx = req.ctx;
  firstReq.onInformational = req.onInformational;
  auto res = co_await base_->RoundTrip(firstReq);
  if (!res || (*res)->head.result_int() != 206) co_return res;
  auto& first = **res;
  const std::string rangeText(first.head[http::field::content_range]);
  const auto range = parseContentRange(rangeText);
  if (!range || range->start != 0 || range->total < 0) {
    co_return fail(errorf("%w: the site answered a piece we cannot continue (%q)",
                          Error(kinds::Pieces), cutOutside(rangeText)));
  }
  const std::int64_t next = range->end + 1;
  auto head = wholeHead(first.head, range->total);
  std::shared_ptr<Transfer> rest;
  if (next < range->total) {
    const std::int64_t par = std::min(parallelFrom(parallel, pieces_.Parallel), maxParallel);
    rest = std::make_shared<Transfer>(co_await asio::this_coro::executor, later_, threads_,
                                      running_, req, pieces_, par, next, range->total,
                                      PieceVersion::of(first.head));
  }
  co_return std::make_unique<PiecedResponse>(std::move(head), range->total, std::move(*res), next,
                                             std::move(rest));
}

asio::awaitable<std::unique_ptr<OriginResponse>> PiecedTransport::RestFrom(const OriginRequest& req,
                                                                           std::int64_t from,
                                                                           std::int64_t total,
                                                                           PieceVersion version,
                                                                           std::int64_t parallel) {
  const std::int64_t par = std::min(parallelFrom(parallel, pieces_.Parallel), maxParallel);
  auto rest =
      std::make_shared<Transfer>(co_await asio::this_coro::executor, later_, threads_, running_,
                                 req, pieces_, par, from, total, std::move(version));
  rest->start();
  co_return std::make_unique<PiecedResponse>(ResponseHead{}, total - from, nullptr, from,
                                             std::move(rest));
}

std::uint64_t PiecedTransport::connectionsMade() const {
  std::uint64_t n = 0;
  for (const auto* t : {base_.get(), later_.get()}) {
    n += t->connectionsMade();
    if (later_ == base_) break;
  }
  return n;
}

bool piecedFetch(const OriginResponse& res) { return res.pieced(); }

PieceVersion PieceVersion::of(const ResponseHead& head) {
  return PieceVersion{std::string(head[http::field::etag]),
                      std::string(head[http::field::last_modified])};
}

std::string PieceVersion::ifRange() const {
  // A weak tag cannot ask for a range of the same bytes.
  if (!etag.empty() && !startsWith(etag, "W/")) return etag;
  return lastModified;
}

}  // namespace fenra::bridge
