#include "altls/bridge/error_answer.hpp"

#include "altls/bridge/content_policy.hpp"

namespace fenra::bridge {

Error withCutCause(const Context& reqCtx, Error err) {
  if (!reqCtx.done()) return err;
  const auto why = reqCtx.err();
  const Kind& cut = why && why->is(kinds::Stopping) ? kinds::Stopping : kinds::Cancelled;
  if (!err.is(cut)) err = errorf("%w: %w", Error(cut), err);
  return err;
}

asio::awaitable<void> answerWithErrorPage(Exchange& ex, const std::string& host, const Error& err,
                                          bool zoneListStale, const ErrorPageFn& render) {
  if (ex.responseStarted) {
    ex.keepAlive = false;
    co_return;
  }
  const Diagnosis d = Diagnose(host, err, zoneListStale);
  http::response<http::string_body> res{static_cast<http::status>(d.Status), 11};
  res.set(http::field::content_type, errorPageContentType);
  res.set(http::field::cache_control, errorPageCacheControl);
  // The page runs no script and loads nothing: it is shown at the site's own address.
  res.set("Content-Security-Policy", errorPagePolicy().text());
  res.set("X-Content-Type-Options", "nosniff");
  const auto& req = ex.parser.get();
  res.body() = render ? render(d, host, req[http::field::accept_language]) : errorPageHTML(d);
  if (!ex.parser.is_done()) ex.keepAlive = false;  // the rest of the upload is not read
  // Written even when the browser has gone; a failed write only ends the connection.
  co_await writeSimple(ex, std::move(res));
}

}  // namespace fenra::bridge
