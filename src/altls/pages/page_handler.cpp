/*
 * Adapts page functions to the bridge's HTTP handlers. A handler copies the request's fields into
 * a PageRequest, reads a POST body through readForm, awaits the page and writes its answer with
 * writeSimple. Synchronous pages take the same path, wrapped as coroutines. A refused form is
 * answered before the page is called.
 */
#include "altls/pages/page_handler.hpp"

#include <array>

#include "altls/pages/settings_page.hpp"

namespace fenra::pages {
namespace {

namespace http = boost::beast::http;
using bridge::Exchange;

// How long the rest of a form may take to arrive once its header is in.
constexpr auto bodyLimit = std::chrono::seconds(10);

std::string field(const http::request_header<>& h, http::field f) {
  auto it = h.find(f);
  return it == h.end() ? std::string() : std::string(it->value());
}

// The body of a POST, at most maxFormBytes; otherwise the answer that refuses it.
asio::awaitable<std::expected<std::string, PageResponse>> readForm(Exchange& ex) {
  auto& parser = ex.parser;
  const auto tooLarge = [] { return plainAnswer(413, "the form is too large"); };
  // A declared length over the limit is refused before any read; a chunked body declares none, so
  // the loop counts too.
  if (parser.content_length() && *parser.content_length() > maxFormBytes) {
    co_return std::unexpected(tooLarge());
  }
  // One deadline spans all the reads, so a slow trickle of bytes does not extend it.
  const Context ctx = ex.ctx.withTimeout(bodyLimit);
  std::string body;
  std::array<char, 4096> buf;
  for (;;) {
    auto n = co_await bridge::readBody(ex, ctx, asio::buffer(buf));
    if (!n) co_return std::unexpected(plainAnswer(400, "unreadable form"));
    if (*n == 0) co_return body;
    // Checked before appending, so body never exceeds maxFormBytes; a form of exactly that size
    // passes.
    if (body.size() + *n > maxFormBytes) co_return std::unexpected(tooLarge());
    body.append(buf.data(), *n);
  }
}

http::response<http::string_body> toBeast(PageResponse r) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
  // insert keeps repeated names, such as several Set-Cookie headers, where set would replace the
  // earlier one.
  for (auto& [name, value] : r.headers) res.insert(name, value);
  res.body() = std::move(r.body);
  return res;
}

}  // namespace

bridge::HttpHandler pageHandler(PageFn page) {
  return asyncPageHandler([page = std::move(page)](const PageRequest& req, const Context&)
                              -> asio::awaitable<PageResponse> { co_return page(req); });
}

bridge::HttpHandler asyncPageHandler(AsyncPageFn page) {
  return [page = std::move(page)](Exchange& ex) -> asio::awaitable<void> {
    const auto& h = ex.parser.get();
    PageRequest req;
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    req.cookie = field(h, http::field::cookie);
    req.acceptLanguage = field(h, http::field::accept_language);
    // field gives an empty string for a missing header too, so presence is recorded separately.
    req.hasOrigin = h.find(http::field::origin) != h.end();
    req.origin = field(h, http::field::origin);
    req.referer = field(h, http::field::referer);
    req.fetchSite = std::string(h["Sec-Fetch-Site"]);
    req.contentType = field(h, http::field::content_type);
    const bool hasBody = !ex.parser.is_done();
    if (h.method() == http::verb::post) {
      auto body = co_await readForm(ex);
      if (!body) {
        // Whatever is left of it stays unread: this connection carries nothing more.
        ex.keepAlive = false;
        co_await bridge::writeSimple(ex, toBeast(std::move(body.error())));
        co_return;
      }
      req.body = std::move(*body);
    } else if (hasBody) {
      // The unread body would otherwise be parsed as the next request on this connection.
      ex.keepAlive = false;
    }
    // Declared outside the try because co_await is not allowed in a catch block: both outcomes are
    // written below.
    PageResponse answer;
    try {
      answer = co_await page(req, ex.ctx);
    } catch (const std::exception&) {
      // A page must never take the connection's task down with it.
      answer = plainAnswer(500, "the page could not be made");
    }
    co_await bridge::writeSimple(ex, toBeast(std::move(answer)));
  };
}

}  // namespace fenra::pages
