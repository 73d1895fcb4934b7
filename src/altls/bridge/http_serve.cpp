/*
 * Builds plain-text answers, sorts accept errors and runs the connection watchdog, whose
 * generation number tells a current wait from a replaced one.
 */
#include "altls/bridge/http_serve.hpp"

#include <cerrno>

namespace fenra::bridge {

HttpResponse textResponse(const HttpRequest& req, http::status status, std::string_view message) {
  HttpResponse res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(message) + "\n";
  res.keep_alive(req.keep_alive());
  // Sets Content-Length from the body, so it must follow the body's assignment.
  res.prepare_payload();
  return res;
}

bool temporaryAcceptError(const boost::system::error_code& ec) {
  namespace err = boost::asio::error;
  return ec == err::no_descriptors || ec == err::no_buffer_space || ec == err::no_memory ||
         ec.value() == ENFILE || ec == err::connection_aborted;
}

void Watchdog::arm(std::chrono::steady_clock::duration d) {
  const auto gen = ++generation_;
  timer_.expires_after(d);
  timer_.async_wait([this, gen](boost::system::error_code ec) {
    // Cancelling cannot recall a handler already queued with success: armed as 1 and rearmed as 2,
    // the first finds a mismatch and leaves the connection open.
    if (ec || gen != generation_) return;
    fired_ = true;
    onExpire_();
  });
}

void Watchdog::disarm() {
  ++generation_;
  timer_.cancel();
}

}  // namespace fenra::bridge
