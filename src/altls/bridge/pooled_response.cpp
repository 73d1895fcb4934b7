#include "altls/bridge/pooled_response.hpp"

#include <algorithm>
#include <boost/beast/http/read.hpp>

#include "altls/bridge/http_wire.hpp"
#include "common/async.hpp"

namespace fenra::bridge {

namespace {

class PooledResponse final : public OriginResponse {
 public:
  PooledResponse(std::shared_ptr<OriginPool> pool, std::string host, PlainHold* hold,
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

  bool bodyHere() const override {
    return direct_ && (remaining_ == 0 || (conn_ && conn_->buf.size() >= remaining_));
  }

  asio::awaitable<Result<std::size_t>> read(const Context& ctx, asio::mutable_buffer buf) override {
    for (;;) {
      if (auto now = readNow(buf)) co_return std::move(*now);
      if (direct_) co_return co_await readDirect(ctx, buf);
      auto& body = parser_->body;
      body.data = buf.data();
      body.size = buf.size();
      auto& reads = withinStallLimit(co_await asio::this_coro::executor);
      auto [ec, n] = co_await reads.run(ctx, [&](auto tok) {
        return http::async_read_some(*conn_->stream, conn_->buf, *parser_, tok);
      });
      const std::size_t got = buf.size() - body.size;
      if (ec && ec != http::error::need_buffer) co_return fail(readFailure(ctx, ec));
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
    auto& reads = withinStallLimit(co_await asio::this_coro::executor);
    auto [ec, n] = co_await reads.run(ctx, [&](auto tok) {
      return conn_->stream->async_read_some(asio::buffer(buf.data(), want), tok);
    });
    if (ec) {
      co_return fail(
          readFailure(ctx, ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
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

  // The body's reads, within the stall limit: their own expiry, renewed once half of it has
  // passed, not for every read, so a body that stops is given up on between half the limit and
  // the limit after its last bytes.
  Waits& withinStallLimit(const asio::any_io_executor& ex) {
    if (!reads_) reads_.emplace(ex);
    const auto now = Context::Clock::now();
    if (!renewed_ || now - *renewed_ > pool_->options.responseTimeout / 2) {
      reads_->expiresAt(now + pool_->options.responseTimeout);
      renewed_ = now;
    }
    return *reads_;
  }

  // A failed read ends the connection; the error says whether the browser went, the site
  // stalled or the connection failed.
  Error readFailure(const Context& ctx, boost::system::error_code ec) {
    const bool timedOut = reads_ && reads_->expired() && !ctx.done();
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
    // The body is in: no wait is left for the stall limit, nor for the request's context while
    // the connection waits in the pool.
    if (reads_) reads_->unbind();
    if (!conn_) return;
    if (conn_->answerWaits) conn_->answerWaits->unbind();
    if (reusable_ && parser_->keep_alive()) pool_->put(host_, std::move(conn_), hold_);
    conn_.reset();
  }

  std::shared_ptr<OriginPool> pool_;
  std::string host_;
  PlainHold* hold_;  // the browser connection's, which outlives its requests' responses
  std::unique_ptr<OriginConn> conn_;
  std::unique_ptr<ResponseParser> parser_;
  const bool reusable_;     // the connection can serve another request after this one
  bool switching_ = false;  // a 101 answer: the connection can be taken over
  bool direct_ = false;     // a body of known length, read without the parser
  std::uint64_t remaining_ = 0;
  // The body's reads, made with the first.
  std::optional<Waits> reads_;
  std::optional<Context::Clock::time_point> renewed_;
};

}  // namespace

std::unique_ptr<OriginResponse> pooledResponse(std::shared_ptr<OriginPool> pool, std::string host,
                                               PlainHold* hold, std::unique_ptr<OriginConn> conn,
                                               std::unique_ptr<ResponseParser> parser, bool isHead,
                                               bool reusable) {
  return std::make_unique<PooledResponse>(std::move(pool), std::move(host), hold, std::move(conn),
                                          std::move(parser), isHead, reusable);
}

}  // namespace fenra::bridge
