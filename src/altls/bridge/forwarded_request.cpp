#include "altls/bridge/forwarded_request.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <memory>
#include <vector>

#include "altls/bridge/bridge.hpp"
#include "altls/bridge/browser_watch.hpp"
#include "altls/bridge/hop_fields.hpp"
#include "altls/bridge/http_wire.hpp"
#include "altls/bridge/relay.hpp"

namespace fenra::bridge {

// Out of line: the hold is only declared where the server keeps the state.
ConnState::~ConnState() = default;

namespace {

// Bytes of a body written on this thread before its pieces are written ahead: answers up to
// this size (pages, scripts, pictures) never change threads.
constexpr std::uint64_t writeAheadAfter = 1 << 20;
// A piece written ahead: each hand-over costs two wake-ups, so it carries four copy buffers'
// worth (16 records).
constexpr std::size_t aheadPieceSize = 256 * 1024;

OriginHold* holdFor(Exchange& ex, const std::shared_ptr<Transport>& rt) {
  auto* st = ex.state();
  if (st == nullptr) {
    auto made = std::make_unique<ConnState>();
    st = made.get();
    ex.keepState(std::move(made));
  }
  if (st->of.lock() != rt) {
    // The transport was replaced: the old hold gives its connection back to its own pool.
    st->hold = rt->newHold();
    st->of = rt;
  }
  return st->hold.get();
}

}  // namespace

ForwardedRequest::Upload::Upload(Exchange& ex) : ex_(ex) {
  if (ex.parser.is_done() || !ex.parser.chunked()) return;
  for (const auto& f : ex.parser.get()) headerFields_.push_back(&f);
}

std::vector<std::pair<std::string, std::string>> ForwardedRequest::Upload::trailers() {
  std::vector<std::pair<std::string, std::string>> out;
  if (headerFields_.empty() || !ex_.parser.is_done()) return out;
  for (const auto& f : ex_.parser.get()) {
    if (std::find(headerFields_.begin(), headerFields_.end(), &f) != headerFields_.end()) continue;
    out.emplace_back(f.name_string(), f.value());
  }
  return out;
}

asio::awaitable<Result<std::size_t>> ForwardedRequest::Upload::read(const Context& ctx,
                                                                    asio::mutable_buffer buf) {
  co_return co_await readBody(ex_, ctx, buf);
}

ForwardedRequest::ForwardedRequest(Bridge& bridge, Exchange& ex, Context reqCtx, std::string host)
    : bridge_(bridge),
      ex_(ex),
      reqCtx_(std::move(reqCtx)),
      host_(std::move(host)),
      executor_(ex.stream.get_executor()),
      upload_(ex) {}

asio::awaitable<void> ForwardedRequest::run() {
  executor_ = co_await asio::this_coro::executor;
  auto got = co_await sendToSite();
  if (!got) {
    co_await bridge_.writeError(ex_, reqCtx_, got.error());
    co_return;
  }
  res_ = std::move(*got);
  bridge_.reviewResponse(res_, host_, executor_);
  if (!co_await writeHead()) co_return;
  if (switching_) {
    co_await spliceUpgrade();
    co_return;
  }
  co_await copyBody();
}

asio::awaitable<Result<std::unique_ptr<OriginResponse>>> ForwardedRequest::sendToSite() {
  const auto& req = ex_.parser.get();
  out_.host = host_;
  out_.ctx = reqCtx_;
  out_.head = rewriteRequest(req, host_, upgrade_);
  if (!ex_.parser.is_done()) {
    out_.body = &upload_;
    out_.expectContinue = !ex_.continueSent;
    if (!ex_.parser.chunked()) {
      if (auto len = ex_.parser.content_length()) out_.contentLength = *len;
    }
  }
  out_.onInformational = [this](const ResponseHead& h) { return forwardInterim(h); };
  transport_ = bridge_.transport();
  out_.hold = holdFor(ex_, transport_);
  if (!ex_.parser.is_done()) co_return co_await transport_->RoundTrip(out_);

  // Nothing more to read from the browser for this request: watch it while the site answers.
  // Most sites answer before the watch would start, which then costs nothing.
  LazyWatch lazy{ex_.stream, ex_.buffer, reqCtx_, executor_, nullptr};
  Result<std::unique_ptr<OriginResponse>> got{nullptr};
  std::exception_ptr thrown;
  {
    const auto armed =
        ex_.timer.armed(ConnTimer::watch, ConnTimer::Clock::now() + watchAfter, lazy);
    try {
      got = co_await transport_->RoundTrip(out_);
    } catch (...) {
      thrown = std::current_exception();
    }
  }
  if (lazy.watch) {
    // The read must be over before anything else reads the browser connection.
    co_await lazy.watch->stop();
    if (lazy.watch->browserGone()) got = fail(reqCtx_.err().value_or(Error(kinds::Cancelled)));
  }
  if (thrown) std::rethrow_exception(thrown);
  co_return got;
}

asio::awaitable<void> ForwardedRequest::forwardInterim(const ResponseHead& h) {
  if (h.result() == http::status::continue_ && ex_.continueSent) co_return;
  if (h.result() == http::status::continue_) ex_.continueSent = true;
  std::string head;
  appendStatusLine(head, 11, h.result_int(), h.reason());
  for (const auto& f : h) {
    if (!hopByHop(f.name())) appendField(head, f.name_string(), f.value());
  }
  head.append("\r\n");
  GatherBuffers g;
  g.add(asio::buffer(head));
  co_await writeAll(ex_.stream, ex_.ctx, g);
}

asio::awaitable<bool> ForwardedRequest::writeHead() {
  const auto& req = ex_.parser.get();
  // The site's fields in their order less the hop-by-hop ones and its length, then the framing
  // fields of this hop.
  const auto& in = res_->head;
  const auto tokens = connectionTokens(in);
  switching_ = in.result_int() == 101;
  std::string head;
  head.reserve(512);
  appendStatusLine(head, 11, in.result_int(), in.reason());
  for (const auto& f : in) {
    if (hopByHop(f.name()) || f.name() == http::field::content_length) continue;
    if (f.name() == http::field::via || hasToken(tokens, f.name_string())) continue;
    appendField(head, f.name_string(), f.value());
  }
  // An answer without a date gets the time it came at, as every proxy gives it.
  if (in.count(http::field::date) == 0) appendField(head, "Date", httpDate());
  appendField(head, "Via", viaValue(joinedVia(in), in.version()));
  if (switching_) {
    if (!upgrade_) {
      co_await bridge_.writeError(ex_, reqCtx_, Error("the site switched protocols unasked"));
      co_return false;
    }
    appendField(head, "Connection", "Upgrade");
    appendField(head, "Upgrade", in[http::field::upgrade]);
  } else {
    framing_ = answerFraming(res_->noBody, res_->contentLength, req.version());
    appendFramingField(head, framing_, res_->contentLength.value_or(0));
    if (res_->noBody && req.method() == http::verb::head &&
        in.count(http::field::content_length) > 0) {
      // An answer to HEAD says how long the body would be.
      appendField(head, "Content-Length", in[http::field::content_length]);
    }
    if (framing_ == BodyFraming::chunked && in.count(http::field::trailer) > 0) {
      appendField(head, "Trailer", in[http::field::trailer]);
    }
    // An answer that came before the upload was read (a site that refused it early) ends the
    // connection: the rest of the upload is not read.
    if (framing_ == BodyFraming::close || !ex_.parser.is_done()) ex_.keepAlive = false;
    if (!ex_.keepAlive) {
      appendField(head, "Connection", "close");
    } else if (req.version() == 10) {
      appendField(head, "Connection", "keep-alive");
    }
  }
  head.append("\r\n");

  // The header goes out with the body bytes already here; it never waits for more (a stream's
  // first event may come much later, and the browser should see the answer begin at once).
  const asio::mutable_buffer buf(buf_.data(), buf_.size());
  std::size_t first = 0;
  if (framing_ != BodyFraming::none) {
    if (auto n = res_->readNow(buf)) {
      if (!*n) {
        co_await bridge_.writeError(ex_, reqCtx_, n->error());
        co_return false;
      }
      first = **n;
    }
  }
  ex_.responseStarted = true;
  framer_ = BodyFramer(framing_);
  GatherBuffers g;
  g.add(asio::buffer(head));
  if (first > 0) framer_.add(g, asio::buffer(buf_.data(), first));
  co_return co_await writeOrCut(g);
}

asio::awaitable<void> ForwardedRequest::copyBody() {
  if (framing_ == BodyFraming::none) {
    const asio::mutable_buffer buf(buf_.data(), buf_.size());
    // An answer without a body (HEAD, 204, 304) is complete: its connection goes back to the pool.
    if (!res_->readNow(buf)) co_await res_->read(reqCtx_, buf);
    co_return;
  }
  const bool mayWriteAhead = ex_.stream.encrypts();
  std::uint64_t moved = 0;
  int next = noAhead;  // the piece read next
  for (;;) {
    const asio::mutable_buffer buf = piece(next);
    // Body bytes already received need no wait.
    auto got = res_->readNow(buf);
    if (!got) got = co_await res_->read(reqCtx_, buf);
    // The piece before goes out whole before anything that follows it.
    if (!co_await finishAhead()) co_return;
    auto& n = *got;
    if (!n) {
      // Too late for an error page: the browser sees the transfer cut short.
      ex_.keepAlive = false;
      co_return;
    }
    GatherBuffers g;
    if (*n == 0) {
      const std::string end = framer_.end(res_->trailers());
      if (!end.empty()) {
        g.add(asio::buffer(end));
        co_await writeOrCut(g);
      }
      if (framing_ == BodyFraming::close) ex_.keepAlive = false;
      co_return;
    }
    // Framed only once the piece before is out: its framing bytes are the framer's.
    framer_.add(g, asio::buffer(buf.data(), *n));
    moved += *n;
    // Small answers stay on this thread whole: handing a piece over costs two wake-ups.
    if (mayWriteAhead && moved > writeAheadAfter && !reqCtx_.done() &&
        writeAhead_.start(ex_.stream, g)) {
      next = next == 0 ? 1 : 0;
      continue;
    }
    if (!co_await writeOrCut(g)) co_return;
  }
}

asio::mutable_buffer ForwardedRequest::piece(int which) {
  if (which == noAhead) return {buf_.data(), buf_.size()};
  auto& p = ahead_[which];
  if (!p) p = std::make_unique_for_overwrite<char[]>(aheadPieceSize);
  return {p.get(), aheadPieceSize};
}

asio::awaitable<bool> ForwardedRequest::finishAhead() {
  if (!writeAhead_.running()) co_return true;
  boost::system::error_code ec;
  GatherBuffers rest = writeAhead_.finish(ec);
  if (ec) {
    reqCtx_.cancel(Error(kinds::Cancelled));
    ex_.keepAlive = false;
    co_return false;
  }
  if (rest.empty()) co_return true;
  co_return co_await writeOrCut(rest);
}

asio::awaitable<void> ForwardedRequest::spliceUpgrade() {
  auto up = res_->upgrade();
  // The connection carries no more requests: the session closes it once the splice has ended.
  ex_.keepAlive = false;
  if (!up) co_return;
  auto& browser = ex_.stream;
  auto& site = *up->stream;
  const auto leftover = ex_.buffer.data();
  if (leftover.size() > 0) {
    auto [ec, n] = co_await asio::async_write(site, leftover, asio::as_tuple(asio::use_awaitable));
    ex_.buffer.consume(ex_.buffer.size());
    if (ec) co_return;
  }
  if (!up->pending.empty()) {
    auto [ec, n] = co_await asio::async_write(browser, asio::buffer(up->pending),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
  // Until either side ends, or the request does (a time limit, the service's end).
  co_await relay(reqCtx_, browser, site, RelayEnd::firstEnd);
}

asio::awaitable<bool> ForwardedRequest::writeOrCut(GatherBuffers g) {
  const auto ec = co_await writeGather(ex_.stream, reqCtx_, g, [this](auto start) {
    if (!writes_) writes_.emplace(executor_);
    return writes_->run(reqCtx_, start);
  });
  if (ec) {
    reqCtx_.cancel(Error(kinds::Cancelled));
    ex_.keepAlive = false;
    co_return false;
  }
  co_return true;
}

}  // namespace fenra::bridge
