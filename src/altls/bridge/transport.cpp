#include "altls/bridge/transport.hpp"

#include <algorithm>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <iterator>

#include "altls/bridge/body_framing.hpp"
#include "altls/bridge/copy_buffer.hpp"
#include "altls/bridge/gather_buffers.hpp"
#include "altls/bridge/hop_fields.hpp"
#include "altls/bridge/http_wire.hpp"
#include "common/async.hpp"
#include "common/text.hpp"

namespace fenra::bridge {

namespace {

using Clock = Context::Clock;
constexpr std::uint32_t maxResponseHeaderBytes = 1 << 20;
// A connection's read buffer: headers and bodies of unknown length pass through it, a TLS record
// at a time (bodies of known length go around it).
constexpr std::size_t connBuffer = 16 * 1024 + 512;

// Failures of a reused connection that mean the site closed it while it sat idle.
bool staleConnection(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::ssl::error::stream_truncated;
}

// A request that may go to the site twice without harm: no body, and a method that changes
// nothing there. Only such a request is sent again when a kept connection turns out closed after
// it was sent: the site may have acted on it before closing.
bool safeToRepeat(const OriginRequest& req) {
  return req.body == nullptr && (req.method == http::verb::get || req.method == http::verb::head ||
                                 req.method == http::verb::options);
}

// Failures that end a connection in the middle of an exchange: its peer, or a network between,
// closed or reset it, or it ended inside a TLS record or an HTTP message.
bool cutShort(const boost::system::error_code& ec) {
  return staleConnection(ec) || ec == http::error::partial_message;
}

}  // namespace

struct OriginConn {
  std::unique_ptr<OriginStream> stream;
  // What the parser has not taken yet: a header, a chunk's size line, trailers. Bounded, so a
  // site that sends an endless one ends its answer instead of taking the machine's memory.
  beast::flat_buffer buf{maxResponseHeaderBytes + 64 * 1024};
  Clock::time_point idleSince{};
  // The waits for each request's answer, bound to that request; made with the first.
  std::optional<RebindingWaits> answerWaits;

  RebindingWaits& answerWaitsOn(const asio::any_io_executor& ex) {
    if (!answerWaits) answerWaits.emplace(ex);
    return *answerWaits;
  }

  // An idle connection the site has closed (or written to, which it must not) shows it as
  // readable; one that is still good has nothing to read.
  bool looksAlive() {
    return peekSocket(stream->lowest_layer().native_handle()) == SocketPeek::quiet;
  }
};

struct PlainHold;

// Connections taken out of the pool under its lock, closed once the lock is released.
using Dropped = std::vector<std::unique_ptr<OriginConn>>;

struct PlainTransport::Pool {
  // Guards idle, idleTotal, swept, held, heldPerHost and every hold's host, conn and links.
  std::mutex mu;
  // Each site's idle connections, longest idle first; a site with none has no entry.
  std::unordered_map<std::string, std::vector<std::unique_ptr<OriginConn>>> idle;
  std::size_t idleTotal = 0;
  Clock::time_point swept{};
  // The holds that keep a connection now (linked through the holds themselves, so keeping one
  // costs no allocation), and how many of them keep one to each site.
  PlainHold* held = nullptr;
  std::size_t heldCount = 0;
  std::unordered_map<std::string, std::size_t> heldPerHost;
  std::atomic<std::uint64_t> made{0};
  PlainTransportOptions options;

  bool usable(OriginConn& c, Clock::time_point now) const {
    return now - c.idleSince < options.idleTimeout && c.looksAlive();
  }

  std::unique_ptr<OriginConn> take(const std::string& host, PlainHold* hold);
  void put(const std::string& host, std::unique_ptr<OriginConn> c, PlainHold* hold);
  void release(PlainHold& hold);
  void closeIdle();

 private:
  void link(PlainHold& h);
  void unlink(PlainHold& h);
  std::unique_ptr<OriginConn> unhold(PlainHold& h);
  bool keep(PlainHold& h, const std::string& host, std::unique_ptr<OriginConn>& c);

  void addIdle(const std::string& host, std::unique_ptr<OriginConn> c, Dropped& dropped);
  void sweepExpired(Clock::time_point now, Dropped& dropped);
  void dropLongestIdle(Dropped& dropped);
};

struct PlainHold final : OriginHold {
  explicit PlainHold(std::shared_ptr<PlainTransport::Pool> p) : pool(std::move(p)) {}
  ~PlainHold() override { pool->release(*this); }

  const std::shared_ptr<PlainTransport::Pool> pool;
  std::string host;                  // guarded by pool->mu
  std::unique_ptr<OriginConn> conn;  // guarded by pool->mu
  // Neighbours among the pool's holds that keep a connection; guarded by pool->mu.
  PlainHold* prev = nullptr;
  PlainHold* next = nullptr;
};

void PlainTransport::Pool::link(PlainHold& h) {
  h.prev = nullptr;
  h.next = held;
  if (held != nullptr) held->prev = &h;
  held = &h;
  ++heldCount;
}

void PlainTransport::Pool::unlink(PlainHold& h) {
  (h.prev != nullptr ? h.prev->next : held) = h.next;
  if (h.next != nullptr) h.next->prev = h.prev;
  h.prev = h.next = nullptr;
  --heldCount;
}

// Takes a hold's connection out of it (null when it has none).
std::unique_ptr<OriginConn> PlainTransport::Pool::unhold(PlainHold& h) {
  if (!h.conn) return nullptr;
  unlink(h);
  if (auto it = heldPerHost.find(h.host); it != heldPerHost.end() && --it->second == 0) {
    heldPerHost.erase(it);
  }
  return std::move(h.conn);
}

// Gives an empty hold the connection, unless the site has as many held connections as it may.
bool PlainTransport::Pool::keep(PlainHold& h, const std::string& host,
                                std::unique_ptr<OriginConn>& c) {
  auto& n = heldPerHost[host];
  if (n >= options.maxHeldPerHost) {
    if (n == 0) heldPerHost.erase(host);
    return false;
  }
  ++n;
  link(h);
  h.host = host;
  h.conn = std::move(c);
  return true;
}

std::unique_ptr<OriginConn> PlainTransport::Pool::take(const std::string& host, PlainHold* hold) {
  Dropped dropped;
  std::lock_guard lock(mu);
  const auto now = Clock::now();
  if (hold != nullptr && hold->conn && hold->host == host) {
    auto c = unhold(*hold);
    if (usable(*c, now)) return c;
    dropped.push_back(std::move(c));
  }
  auto it = idle.find(host);
  if (it == idle.end()) return nullptr;
  std::unique_ptr<OriginConn> out;
  while (!it->second.empty()) {
    auto c = std::move(it->second.back());
    it->second.pop_back();
    --idleTotal;
    if (usable(*c, now)) {
      out = std::move(c);
      break;
    }
    dropped.push_back(std::move(c));
  }
  if (it->second.empty()) idle.erase(it);
  return out;
}

void PlainTransport::Pool::put(const std::string& host, std::unique_ptr<OriginConn> c,
                               PlainHold* hold) {
  if (!options.keepAlive || options.maxIdlePerHost == 0) return;
  c->idleSince = Clock::now();
  Dropped dropped;
  std::lock_guard lock(mu);
  if (hold != nullptr) {
    // A hold keeps one connection: the one it had before (to another site) goes to the pool.
    if (auto old = unhold(*hold)) addIdle(hold->host, std::move(old), dropped);
    if (keep(*hold, host, c)) return;
  }
  addIdle(host, std::move(c), dropped);
}

void PlainTransport::Pool::release(PlainHold& hold) {
  Dropped dropped;
  std::lock_guard lock(mu);
  if (auto c = unhold(hold)) addIdle(hold.host, std::move(c), dropped);
}

// Into the shared pool when its site and the pool have room; otherwise the connection goes to
// `dropped`. The pool is swept of expired connections at most four times an idle timeout, so
// a site left long ago does not keep its sockets (which it has likely closed at its end).
void PlainTransport::Pool::addIdle(const std::string& host, std::unique_ptr<OriginConn> c,
                                   Dropped& dropped) {
  const auto now = Clock::now();
  if (now - swept >= options.idleTimeout / 4) sweepExpired(now, dropped);
  const auto site = idle.find(host);
  const std::size_t forSite = site == idle.end() ? 0 : site->second.size();
  if (forSite >= options.maxIdlePerHost || options.maxIdleTotal == 0) {
    dropped.push_back(std::move(c));
    return;
  }
  if (idleTotal >= options.maxIdleTotal) dropLongestIdle(dropped);
  idle[host].push_back(std::move(c));
  ++idleTotal;
}

void PlainTransport::Pool::sweepExpired(Clock::time_point now, Dropped& dropped) {
  swept = now;
  for (auto it = idle.begin(); it != idle.end();) {
    auto& list = it->second;
    const auto expired = std::stable_partition(list.begin(), list.end(), [&](const auto& c) {
      return now - c->idleSince < options.idleTimeout;
    });
    for (auto e = expired; e != list.end(); ++e) dropped.push_back(std::move(*e));
    idleTotal -= static_cast<std::size_t>(list.end() - expired);
    list.erase(expired, list.end());
    it = list.empty() ? idle.erase(it) : std::next(it);
  }
}

void PlainTransport::Pool::dropLongestIdle(Dropped& dropped) {
  auto oldest = idle.end();
  for (auto it = idle.begin(); it != idle.end(); ++it) {
    // Each site's list is in the order its connections came: its first is its longest idle.
    if (oldest == idle.end() || it->second.front()->idleSince < oldest->second.front()->idleSince) {
      oldest = it;
    }
  }
  if (oldest == idle.end()) return;
  auto& list = oldest->second;
  dropped.push_back(std::move(list.front()));
  list.erase(list.begin());
  --idleTotal;
  if (list.empty()) idle.erase(oldest);
}

void PlainTransport::Pool::closeIdle() {
  std::unordered_map<std::string, std::vector<std::unique_ptr<OriginConn>>> gone;
  Dropped dropped;
  std::lock_guard lock(mu);
  gone.swap(idle);
  idleTotal = 0;
  while (held != nullptr) {
    dropped.push_back(std::move(held->conn));
    unlink(*held);
  }
  heldPerHost.clear();
}

namespace {

class PooledResponse final : public OriginResponse {
 public:
  PooledResponse(std::shared_ptr<PlainTransport::Pool> pool, std::string host, PlainHold* hold,
                 std::unique_ptr<OriginConn> conn, std::unique_ptr<ResponseParser> parser,
                 bool isHead, bool reusable)
      : pool_(std::move(pool)),
        host_(std::move(host)),
        hold_(hold),
        conn_(std::move(conn)),
        parser_(std::move(parser)),
        reusable_(reusable) {
    auto& h = parser_->head();
    switching_ = h.result() == http::status::switching_protocols;
    const unsigned status = h.result_int();
    noBody = isHead || status == 204 || status == 304 || status == 101;
    if (auto len = parser_->content_length(); len && !noBody) {
      contentLength = *len;
      direct_ = !parser_->chunked();
      remaining_ = *len;
    }
    // The parser keeps its framing and a chunked body's trailers apart from the header.
    head = std::move(h);
  }

  std::optional<Result<std::size_t>> readNow(asio::mutable_buffer buf) override {
    if (direct_ && remaining_ == 0) {
      finish();
      return 0;
    }
    if (!conn_) return fail(Error("the response body was already closed"));
    if (buf.size() == 0) return 0;
    if (direct_) {
      // A body of known length goes straight from the connection into the caller's buffer:
      // the parser would copy every byte once more.
      const std::size_t buffered = conn_->buf.size();
      if (buffered == 0) return std::nullopt;
      const auto got =
          static_cast<std::size_t>(std::min<std::uint64_t>({buf.size(), buffered, remaining_}));
      asio::buffer_copy(buf, conn_->buf.data(), got);
      conn_->buf.consume(got);
      advance(got);
      return got;
    }
    for (;;) {
      if (parser_->is_done()) {
        finish();
        return 0;
      }
      auto& body = parser_->body;
      body.data = buf.data();
      body.size = buf.size();
      // Bytes already read (often the whole of a small body, which came with the header).
      boost::system::error_code ec;
      if (!parseBuffered(*parser_, conn_->buf, ec)) return std::nullopt;
      if (ec && ec != http::error::need_buffer) {
        conn_.reset();
        return fail(errorf("read the body from the site: %v", Error(ec.message())));
      }
      if (const std::size_t got = buf.size() - body.size; got > 0) return got;
    }
  }

  asio::awaitable<Result<std::size_t>> read(const Context& ctx, asio::mutable_buffer buf) override {
    for (;;) {
      if (auto now = readNow(buf)) co_return std::move(*now);
      if (direct_) co_return co_await readDirect(ctx, buf);
      auto& body = parser_->body;
      body.data = buf.data();
      body.size = buf.size();
      const Context readCtx = stallLimit(ctx);
      auto [ec, n] = co_await bound(readCtx, [&](auto tok) {
        return http::async_read_some(*conn_->stream, conn_->buf, *parser_, tok);
      });
      const std::size_t got = buf.size() - body.size;
      if (ec && ec != http::error::need_buffer) co_return fail(readFailure(ctx, readCtx, ec));
      if (got > 0) co_return got;
    }
  }

  std::vector<std::pair<std::string, std::string>> trailers() override {
    return parser_->trailers();
  }

  std::optional<Upgraded> upgrade() override {
    if (!conn_ || !switching_) return std::nullopt;
    Upgraded u;
    const auto data = conn_->buf.data();
    u.pending.assign(static_cast<const char*>(data.data()), data.size());
    u.stream = std::make_unique<StreamOf<OriginStream>>(std::move(*conn_->stream));
    conn_.reset();
    return u;
  }

 private:
  // Waits for more of a body of known length when none is buffered, and takes every record
  // that has arrived with it.
  asio::awaitable<Result<std::size_t>> readDirect(const Context& ctx, asio::mutable_buffer buf) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), remaining_));
    const Context readCtx = stallLimit(ctx);
    if (!reads_) reads_.emplace(readCtx, co_await asio::this_coro::executor);
    auto [ec, n] = co_await reads_->run([&](auto tok) {
      return conn_->stream->async_read_some(asio::buffer(buf.data(), want), tok);
    });
    if (ec) {
      co_return fail(readFailure(ctx, readCtx,
                                 ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
                                     ? http::make_error_code(http::error::partial_message)
                                     : ec));
    }
    std::size_t got = n;
    if (got < want) {
      got += conn_->stream->readAvailable(
          asio::buffer(static_cast<char*>(buf.data()) + got, want - got));
    }
    advance(got);
    co_return got;
  }

  void advance(std::size_t got) {
    remaining_ -= got;
    // The whole body is in: the connection can serve the next request at once.
    if (remaining_ == 0) finish();
  }

  // The stall limit: renewed once half of it has passed, not for every read, so a body that
  // stops is given up on between half the limit and the limit after its last bytes.
  Context stallLimit(const Context& ctx) {
    const auto now = Clock::now();
    if (!readCtx_ || now - readCtxSince_ > pool_->options.responseTimeout / 2) {
      reads_.reset();
      if (readCtx_) readCtx_->cancel();
      readCtx_ = ctx.withTimeout(pool_->options.responseTimeout);
      readCtxSince_ = now;
    }
    return *readCtx_;
  }

  // A failed read ends the connection; the error says whether the browser went, the site
  // stalled or the connection failed.
  Error readFailure(const Context& ctx, const Context& readCtx, boost::system::error_code ec) {
    const bool timedOut = readCtx.done() && !ctx.done();
    conn_.reset();
    if (auto err = ctx.err()) return *err;
    if (timedOut) {
      return errorf(
          "%w: the body stopped for %v", Error(kinds::NoAnswer),
          std::chrono::duration_cast<std::chrono::nanoseconds>(pool_->options.responseTimeout));
    }
    return errorf("read the body from the site: %v", Error(ec.message()));
  }

  void finish() {
    if (readCtx_) readCtx_->cancel();
    if (!conn_) return;
    if (reusable_ && parser_->keep_alive()) pool_->put(host_, std::move(conn_), hold_);
    conn_.reset();
  }

  std::shared_ptr<PlainTransport::Pool> pool_;
  std::string host_;
  PlainHold* hold_;  // the browser connection's, which outlives its requests' responses
  std::unique_ptr<OriginConn> conn_;
  std::unique_ptr<ResponseParser> parser_;
  const bool reusable_;     // the connection can serve another request after this one
  bool switching_ = false;  // a 101 answer: the connection can be taken over
  bool direct_ = false;     // a body of known length, read without the parser
  std::uint64_t remaining_ = 0;
  std::optional<Context> readCtx_;
  // The direct reads' binding to readCtx_, made with it.
  std::optional<BoundWaits> reads_;
  Clock::time_point readCtxSince_{};
};

// The limits on an answer's header, on the browser connection's timer: the answer limit, and
// with a stall gap the check, once a second, that a header which has begun to arrive still
// does. Either one passed closes the connection, which ends the read.
struct AnswerLimit {
  OriginConn* conn;
  ConnTimer* timer;
  Clock::time_point deadline;
  std::chrono::nanoseconds stallGap{0};
  std::uint64_t sentAt = 0;  // bytes received when the request had gone out
  std::uint64_t seen = 0;
  Clock::time_point seenAt{};
  bool hasPassed = false;
  bool stalled = false;

  static constexpr std::chrono::nanoseconds tick = std::chrono::seconds(1);

  void arm(Clock::time_point now) {
    sentAt = seen = conn->stream->received();
    seenAt = now;
    next(now);
  }
  void next(Clock::time_point now) {
    timer->set(ConnTimer::answer,
               stallGap.count() > 0 ? std::min(deadline, now + std::min(tick, stallGap)) : deadline,
               *this);
  }
  void operator()() {
    const auto now = Clock::now();
    if (now >= deadline) {
      hasPassed = true;
    } else {
      const std::uint64_t got = conn->stream->received();
      if (got != seen) {
        seen = got;
        seenAt = now;
      } else if (got > sentAt && now - seenAt >= stallGap) {
        stalled = true;
      }
      if (!stalled) {
        next(now);
        return;
      }
    }
    boost::system::error_code ignored;
    conn->stream->close(ignored);
  }
};

asio::awaitable<Status> writeToSite(OriginConn& c, const Context& ctx, GatherBuffers& g) {
  const auto ec = co_await writeGather(*c.stream, ctx, g);
  if (ec) {
    Error err = errorf("write the request to the site: %v", Error(ec.message()));
    if (cutShort(ec)) err = errorf("%w: %w", Error(kinds::Cut), err);
    co_return fail(ctxErrOr(ctx, std::move(err)));
  }
  co_return Status{};
}

// Fields a request's trailer never passes on: the ones of this hop, and the ones that frame or
// route a message, which the site must not take from the end of a body.
bool forwardedTrailer(std::string_view name) {
  const http::field f = http::string_to_field(name);
  switch (f) {
    case http::field::content_length:
    case http::field::host:
    case http::field::expect:
    case http::field::max_forwards:
    case http::field::via:
      return false;
    default:
      return !hopByHop(f);
  }
}

// Sends the body, the first piece together with lead (the header, when it goes with the body),
// and the end of its framing with the browser's trailer fields. bodyTaken tells whether any byte
// was taken from the source (a request whose body was consumed cannot be sent again).
asio::awaitable<Status> sendBody(OriginConn& c, OriginRequest& req, bool& bodyTaken,
                                 std::string_view lead) {
  const BodyFraming framing = uploadFraming(true, req.contentLength, req.method);
  GatherBuffers g;
  if (!lead.empty()) g.add(asio::buffer(lead));
  const CopyBuffer buf;
  BodyFramer framer(framing);
  std::uint64_t sent = 0;
  for (;;) {
    auto n = co_await req.body->read(req.ctx, asio::buffer(buf.data(), buf.size()));
    if (!n) co_return fail(n.error());
    bodyTaken = true;
    if (*n == 0) break;
    sent += *n;
    if (req.contentLength && sent > *req.contentLength) {
      co_return fail(Error("the request body is longer than its Content-Length"));
    }
    framer.add(g, asio::buffer(buf.data(), *n));
    auto st = co_await writeToSite(c, req.ctx, g);
    if (!st) co_return st;
    g = GatherBuffers{};
  }
  if (req.contentLength && sent != *req.contentLength) {
    co_return fail(Error("the request body ended before its Content-Length"));
  }
  auto trailers = req.body->trailers();
  std::erase_if(trailers, [](const auto& t) { return !forwardedTrailer(t.first); });
  const std::string end = framer.end(trailers);
  if (!end.empty()) g.add(asio::buffer(end));
  if (!g.empty()) co_return co_await writeToSite(c, req.ctx, g);
  co_return Status{};
}

// A transfer coding of the site's answer other than chunked, or empty. The bridge frames each
// body anew for the browser, which would get the coded bytes with no word of the coding.
std::string foreignCoding(const ResponseHead& h) {
  std::string found;
  for (const auto& f : h) {
    if (f.name() != http::field::transfer_encoding) continue;
    forEachToken(f.value(), [&](std::string_view token) {
      if (found.empty() && !beast::iequals(token, "chunked")) found = token;
    });
  }
  return found;
}

// Whether an upload waits for the site's 100 before its body is sent.
bool waitsForContinue(const OriginRequest& req) {
  return req.expectContinue && req.body != nullptr &&
         !(req.contentLength && *req.contentLength == 0);
}

// Sends the request line and the fields, and the body unless it waits for the site's 100.
asio::awaitable<Status> sendRequest(OriginConn& c, OriginRequest& req, bool& bodyTaken) {
  const BodyFraming framing = uploadFraming(req.body != nullptr, req.contentLength, req.method);
  std::string head = req.head;  // kept as it is: the request may go again on a new connection
  appendFramingField(head, framing, req.body != nullptr ? req.contentLength.value_or(0) : 0);
  const bool waits = waitsForContinue(req);
  if (waits) appendField(head, "Expect", "100-continue");
  head.append("\r\n");
  if (req.body == nullptr || waits || (req.contentLength && *req.contentLength == 0)) {
    GatherBuffers g;
    g.add(asio::buffer(head));
    co_return co_await writeToSite(c, req.ctx, g);
  }
  // The header goes out together with the first piece of the body.
  co_return co_await sendBody(c, req, bodyTaken, head);
}

}  // namespace

PlainTransport::PlainTransport(VerifiedDialFn dial, PlainTransportOptions options)
    : dial_(std::move(dial)), options_(options), pool_(std::make_shared<Pool>()) {
  pool_->options = options;
}

PlainTransport::~PlainTransport() = default;

void Transport::adoptIdle(const std::string& /*host*/, std::unique_ptr<OriginStream> stream) {
  boost::system::error_code ignored;
  stream->lowest_layer().close(ignored);
}

void PlainTransport::closeIdle() { pool_->closeIdle(); }

void PlainTransport::adoptIdle(const std::string& host, std::unique_ptr<OriginStream> stream) {
  auto conn = std::make_unique<OriginConn>();
  conn->stream = std::move(stream);
  conn->buf.reserve(connBuffer);
  pool_->put(host, std::move(conn), nullptr);
}

std::uint64_t PlainTransport::connectionsMade() const { return pool_->made.load(); }

std::unique_ptr<OriginHold> PlainTransport::newHold() {
  if (!options_.keepAlive || options_.maxIdlePerHost == 0) return nullptr;
  return std::make_unique<PlainHold>(pool_);
}

std::size_t PlainTransport::heldCount() const {
  std::lock_guard lock(pool_->mu);
  return pool_->heldCount;
}

std::size_t PlainTransport::idleCount() const {
  std::lock_guard lock(pool_->mu);
  std::size_t n = 0;
  for (const auto& [host, list] : pool_->idle) n += list.size();
  return n;
}

asio::awaitable<Result<std::unique_ptr<OriginResponse>>> PlainTransport::RoundTrip(
    OriginRequest& req) {
  auto* hold = dynamic_cast<PlainHold*>(req.hold);
  if (hold != nullptr && hold->pool != pool_) hold = nullptr;  // another transport's
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<OriginConn> conn = attempt == 0 ? pool_->take(req.host, hold) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      // Made here, not before: most requests go out on a kept connection.
      auto s = co_await dial_(req.ctx, "tcp", joinHostPort(req.host, "443"));
      if (!s) co_return fail(s.error());
      pool_->made.fetch_add(1, std::memory_order_relaxed);
      conn = std::make_unique<OriginConn>();
      conn->stream = std::move(*s);
      conn->buf.reserve(connBuffer);
    }
    bool bodyTaken = false;
    auto sent = co_await sendRequest(*conn, req, bodyTaken);
    // A connection the site closed while it was idle: once more on a new one, when nothing of
    // the upload has been used up.
    if (!sent) {
      if (reused && !bodyTaken && !req.ctx.done()) continue;
      co_return fail(sent.error());
    }
    const bool isHead = req.method == http::verb::head;
    // The body waits for the site's 100 (or its final answer, which refuses it).
    bool bodyWaits = waitsForContinue(req);
    auto sendWaitingBody = [&]() -> asio::awaitable<Status> {
      bodyWaits = false;
      co_return co_await sendBody(*conn, req, bodyTaken, {});
    };
    std::unique_ptr<ResponseParser> parser;
    bool informed = false;  // an informational answer came: the site did answer
    for (;;) {
      if (!parser) {
        parser = std::make_unique<ResponseParser>();
        parser->header_limit(maxResponseHeaderBytes);
        parser->body_limit(boost::none);
        if (isHead) parser->skip(true);
      }
      auto readHeader = [&](auto tok) {
        return http::async_read_header(*conn->stream, conn->buf, *parser, tok);
      };
      boost::system::error_code ec;
      bool timedOut = false;
      bool stalled = false;
      if (bodyWaits) {
        // A site that ignores the expectation waits for the body: it goes after a while. The
        // header read so far stays in the parser, which goes on where it stopped.
        const Context waitCtx = req.ctx.withTimeout(options_.continueTimeout);
        std::tie(ec, std::ignore) = co_await bound(waitCtx, readHeader);
        const bool waitOver = ec && waitCtx.done() && !req.ctx.done();
        waitCtx.cancel();
        if (waitOver) {
          auto st = co_await sendWaitingBody();
          if (!st) co_return fail(st.error());
          continue;
        }
      } else {
        // Without a browser connection's timer (a piece, a test) the exchange has one of its own.
        std::shared_ptr<ConnTimer> ownTimer;
        ConnTimer* timer = req.timer;
        if (timer == nullptr) {
          ownTimer = std::make_shared<ConnTimer>(co_await asio::this_coro::executor);
          timer = ownTimer.get();
        }
        AnswerLimit limit{conn.get(), timer, Clock::now() + options_.responseTimeout,
                          req.headStall};
        limit.arm(Clock::now());
        auto& waits = conn->answerWaitsOn(co_await asio::this_coro::executor);
        std::tie(ec, std::ignore) = co_await waits.run(req.ctx, readHeader);
        timer->clear(ConnTimer::answer);
        if (ownTimer) ownTimer->shutdown();
        timedOut = limit.hasPassed;
        stalled = limit.stalled;
      }
      if (ec) {
        if (auto err = req.ctx.err()) co_return fail(*err);
        if (timedOut) {
          co_return fail(errorf(
              "%w: no answer within %v", Error(kinds::NoAnswer),
              std::chrono::duration_cast<std::chrono::nanoseconds>(options_.responseTimeout)));
        }
        if (stalled) {
          co_return fail(
              errorf("%w: the answer stopped arriving for %v", Error(kinds::Cut),
                     std::chrono::duration_cast<std::chrono::nanoseconds>(req.headStall)));
        }
        // Closed before any byte of the answer: the site dropped the kept connection as the
        // request arrived. Once more on a new verified connection when that is harmless: a
        // request that changes nothing, or one whose body the site has not had (it waits for a
        // 100), which the site cannot have acted on.
        const bool harmless = safeToRepeat(req) || (req.body != nullptr && !bodyTaken);
        if (reused && !informed && harmless && staleConnection(ec) && conn->buf.size() == 0) {
          break;
        }
        if (cutShort(ec)) {
          co_return fail(errorf("%w: read the answer of the site: %v", Error(kinds::Cut),
                                Error(ec.message())));
        }
        co_return fail(errorf("read the answer of the site: %v", Error(ec.message())));
      }
      const unsigned status = parser->head().result_int();
      if (status >= 100 && status < 200 && status != 101) {
        informed = true;
        if (req.onInformational) co_await req.onInformational(parser->head());
        if (status == 100 && bodyWaits) {
          auto st = co_await sendWaitingBody();
          if (!st) co_return fail(st.error());
        }
        parser.reset();
        continue;
      }
      if (auto coding = foreignCoding(parser->head()); !coding.empty()) {
        co_return fail(
            errorf("the site's answer has the transfer coding %q, which the bridge does "
                   "not pass on",
                   coding));
      }
      // A final answer while the body still waits refuses it: the body is never sent, so the
      // site's connection, which expects it, serves no other request.
      co_return std::make_unique<PooledResponse>(pool_, req.host, hold, std::move(conn),
                                                 std::move(parser), isHead, !bodyWaits);
    }
  }
}

}  // namespace fenra::bridge
