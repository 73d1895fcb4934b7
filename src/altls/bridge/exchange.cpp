/*
 * Reads a request body from the browser piece by piece and writes small answers back. Everything
 * sent goes through writeAll, including the 100 Continue that readBody sends before its first
 * read. The calls share the Exchange, whose flags record what has been sent and whether the
 * connection can carry another request.
 */
#include "altls/bridge/exchange.hpp"

#include <boost/beast/http/read.hpp>

#include "altls/bridge/http_wire.hpp"
#include "common/async.hpp"

namespace fenra::bridge {

asio::awaitable<Status> writeAll(AnyStream& s, const Context& ctx, GatherBuffers bufs) {
  const auto ec = co_await writeGather(s, ctx, bufs);
  if (ec) co_return fail(ctxErrOr(ctx, Error(ec.message())));
  co_return Status{};
}

http::response<http::string_body> plainText(http::status status, std::string_view message) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(message) + "\n";
  return res;
}

asio::awaitable<Status> writeSimple(Exchange& ex, http::response<http::string_body> res) {
  // The version is set before keep_alive, which Beast spells by version: in HTTP/1.1 only false
  // adds a Connection field. prepare_payload must come before renderHead, or the head would lack
  // the length.
  res.version(11);
  if (res.find(http::field::date) == res.end()) res.set(http::field::date, httpDate());
  res.keep_alive(ex.keepAlive);
  res.prepare_payload();
  // Set before the write, so that even a failed one rules out an error page after it.
  ex.responseStarted = true;
  const std::string head = renderHead(res.base());
  GatherBuffers g;
  g.add(asio::buffer(head));
  // An answer to HEAD says how long the body would be, and sends none.
  const bool headOnly = ex.parser.get().method() == http::verb::head;
  if (!res.body().empty() && !headOnly) g.add(asio::buffer(res.body()));
  auto st = co_await writeAll(ex.stream, ex.ctx, g);
  if (!st) ex.keepAlive = false;
  co_return st;
}

asio::awaitable<Result<std::size_t>> readBody(Exchange& ex, const Context& ctx,
                                              asio::mutable_buffer buf) {
  auto& p = ex.parser;
  // An empty buf gives 0 too, just like the end of the body, so callers need to offer room.
  if (p.is_done() || buf.size() == 0) co_return 0;
  if (!ex.continueSent) {
    ex.continueSent = true;
    static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
    GatherBuffers g;
    g.add(asio::buffer(cont));
    auto st = co_await writeAll(ex.stream, ctx, g);
    if (!st) co_return fail(st.error());
  }
  for (;;) {
    p.get().body().data = buf.data();
    p.get().body().size = buf.size();
    auto [ec, n] = co_await bound(
        ctx, [&](auto tok) { return http::async_read_some(ex.stream, ex.buffer, p, tok); });
    // The parser lowers size as it fills buf: with 65536 offered and 64536 left, 1000 bytes
    // arrived. need_buffer only means that buf is full.
    const std::size_t got = buf.size() - p.get().body().size;
    if (ec && ec != http::error::need_buffer) {
      // A body the parser refuses is the browser's doing; a failed socket is nobody's to name.
      Error why = errorf("read the request body: %v", Error(ec.message()));
      // bad_chunk merely supplies the category; other Beast HTTP errors match as well.
      if (ec.category() == http::make_error_code(http::error::bad_chunk).category()) {
        why = errorf("%w: %w", Error(kinds::BadUpload), why);
      }
      co_return fail(ctxErrOr(ctx, why));
    }
    // A read may consume nothing but chunk framing. Returning its 0 would look like the end of the
    // body, so the loop reads again.
    if (got > 0 || p.is_done()) co_return got;
  }
}

}  // namespace fenra::bridge
