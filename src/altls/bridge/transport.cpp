#include "altls/bridge/transport.hpp"

#include <boost/beast/http/read.hpp>

#include "altls/bridge/answer_limit.hpp"
#include "altls/bridge/hop_fields.hpp"
#include "altls/bridge/origin_pool.hpp"
#include "altls/bridge/pooled_response.hpp"
#include "altls/bridge/request_writer.hpp"
#include "common/async.hpp"
#include "common/text.hpp"

namespace fenra::bridge {

namespace {

using Clock = Context::Clock;

// A request that may go to the site twice without harm: no body, and a method that changes
// nothing there. Only such a request is sent again when a kept connection turns out closed after
// it was sent: the site may have acted on it before closing.
bool safeToRepeat(const OriginRequest& req) {
  const http::verb method = req.head.method();
  return req.body == nullptr &&
         (method == http::verb::get || method == http::verb::head || method == http::verb::options);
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

}  // namespace

PlainTransport::PlainTransport(VerifiedDialer dial, PlainTransportOptions options)
    : dial_(std::move(dial)), options_(options), pool_(std::make_shared<OriginPool>()) {
  pool_->options = options;
}

PlainTransport::~PlainTransport() = default;

void Transport::adoptIdle(const std::string& /*host*/, std::unique_ptr<OriginStream> stream) {
  boost::system::error_code ignored;
  stream->lowest_layer().close(ignored);
}

void PlainTransport::closeIdle() { pool_->closeIdle(); }

void PlainTransport::adoptIdle(const std::string& host, std::unique_ptr<OriginStream> stream) {
  pool_->put(host, OriginConn::over(std::move(stream)), nullptr);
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

namespace {

// How one read of an answer header ended.
struct HeaderRead {
  boost::system::error_code ec;
  bool timedOut = false;  // the answer limit passed
};

std::unique_ptr<ResponseParser> newParser(bool isHead) {
  auto parser = std::make_unique<ResponseParser>();
  parser->header_limit(maxResponseHeaderBytes);
  parser->body_limit(boost::none);
  if (isHead) parser->skip(true);
  return parser;
}

auto headerReader(OriginConn& conn, ResponseParser& parser) {
  return [&conn, &parser](auto tok) {
    return http::async_read_header(*conn.stream, conn.buf, parser, tok);
  };
}

// Reads the header within the answer limit, on the connection's answer timer on the executor
// that waits for the answer.
asio::awaitable<HeaderRead> readWithinLimit(OriginConn& conn, OriginRequest& req,
                                            ResponseParser& parser,
                                            std::chrono::milliseconds responseTimeout) {
  Waits& waits = conn.answerWaitsOn(co_await asio::this_coro::executor);
  ConnTimer& timer = *conn.answerTimer;
  AnswerLimit limit{&conn, &timer, Clock::now() + responseTimeout, req.headStall, &req.onHeadStall};
  HeaderRead r;
  {
    // The limit acts no more once the read is over, however it ends.
    const ConnTimer::Armed armed(timer, ConnTimer::answer);
    limit.arm(Clock::now());
    std::tie(r.ec, std::ignore) = co_await waits.run(req.ctx, headerReader(conn, parser));
  }
  r.timedOut = limit.hasPassed;
  co_return r;
}

// Reads the header while the body waits for the site's 100. A site that ignores the expectation
// waits for the body: true when that wait is over and the body is to go. The header read so far
// stays in the parser, which goes on where it stopped.
asio::awaitable<std::pair<boost::system::error_code, bool>> readWhileBodyWaits(
    OriginConn& conn, OriginRequest& req, ResponseParser& parser,
    std::chrono::milliseconds continueTimeout) {
  const Context waitCtx = req.ctx.withTimeout(continueTimeout);
  boost::system::error_code ec;
  std::tie(ec, std::ignore) = co_await bound(waitCtx, headerReader(conn, parser));
  const bool waitOver = ec && waitCtx.done() && !req.ctx.done();
  waitCtx.cancel();
  co_return std::make_pair(ec, waitOver);
}

// A header read that ended because the request was given up on: the browser went or the answer
// limit passed. Nothing when the connection failed.
std::optional<Error> givenUp(const HeaderRead& r, const OriginRequest& req,
                             std::chrono::milliseconds responseTimeout) {
  if (auto err = req.ctx.err()) return *err;
  if (r.timedOut) {
    return errorf("%w: no answer within %v", Error(kinds::NoAnswer),
                  std::chrono::duration_cast<std::chrono::nanoseconds>(responseTimeout));
  }
  return std::nullopt;
}

Error headerReadFailure(const boost::system::error_code& ec) {
  if (cutShort(ec)) {
    return errorf("%w: read the answer of the site: %v", Error(kinds::Cut), Error(ec.message()));
  }
  return errorf("read the answer of the site: %v", Error(ec.message()));
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<OriginResponse>>> PlainTransport::RoundTrip(
    OriginRequest& req) {
  // Every hold this pool owns is a PlainHold; one of another transport is not used.
  PlainHold* hold = req.hold != nullptr && req.hold->owner() == pool_.get()
                        ? static_cast<PlainHold*>(req.hold)
                        : nullptr;
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<OriginConn> conn = attempt == 0 ? pool_->take(req.host, hold) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      // Made here, not before: most requests go out on a kept connection.
      auto s = co_await dial_(req.ctx, req.host);
      if (!s) co_return fail(s.error());
      pool_->made.fetch_add(1, std::memory_order_relaxed);
      conn = OriginConn::over(std::move(*s));
    }
    auto answer = co_await exchangeOn(std::move(conn), reused, req, hold);
    if (answer) co_return std::move(*answer);
  }
}

asio::awaitable<std::optional<Result<std::unique_ptr<OriginResponse>>>> PlainTransport::exchangeOn(
    std::unique_ptr<OriginConn> conn, bool reused, OriginRequest& req, PlainHold* hold) {
  conn->reserveBuffer();  // given back if the connection rested
  bool bodyTaken = false;
  auto sent = co_await sendRequest(*conn, req, bodyTaken);
  // A connection the site closed while it was idle: once more on a new one, when nothing of the
  // upload has been used up.
  if (!sent) {
    if (reused && !bodyTaken && !req.ctx.done()) co_return std::nullopt;
    co_return fail(sent.error());
  }
  const bool isHead = req.head.method() == http::verb::head;
  // The body waits for the site's 100 (or its final answer, which refuses it).
  bool bodyWaits = waitsForContinue(req);
  std::unique_ptr<ResponseParser> parser;
  bool informed = false;  // an informational answer came: the site did answer
  for (;;) {
    if (!parser) parser = newParser(isHead);
    HeaderRead r;
    if (bodyWaits) {
      bool waitOver = false;
      std::tie(r.ec, waitOver) =
          co_await readWhileBodyWaits(*conn, req, *parser, options_.continueTimeout);
      if (waitOver) {
        bodyWaits = false;
        auto st = co_await sendBody(*conn, req, bodyTaken, {});
        if (!st) co_return fail(st.error());
        continue;
      }
    } else {
      r = co_await readWithinLimit(*conn, req, *parser, options_.responseTimeout);
    }
    if (r.ec) {
      if (auto err = givenUp(r, req, options_.responseTimeout)) co_return fail(std::move(*err));
      // Closed before any byte of the answer: the site dropped the kept connection as the
      // request arrived. Once more on a new verified connection when that is harmless: a
      // request that changes nothing, or one whose body the site has not had (it waits for a
      // 100), which the site cannot have acted on.
      const bool harmless = safeToRepeat(req) || (req.body != nullptr && !bodyTaken);
      if (reused && !informed && harmless && staleConnection(r.ec) && conn->buf.size() == 0) {
        co_return std::nullopt;
      }
      co_return fail(headerReadFailure(r.ec));
    }
    const unsigned status = parser->head().result_int();
    if (status >= 100 && status < 200 && status != 101) {
      informed = true;
      if (req.onInformational) co_await req.onInformational(parser->head());
      if (status == 100 && bodyWaits) {
        bodyWaits = false;
        auto st = co_await sendBody(*conn, req, bodyTaken, {});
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
    co_return pooledResponse(pool_, req.host, hold, std::move(conn), std::move(parser), isHead,
                             !bodyWaits);
  }
}

}  // namespace fenra::bridge
