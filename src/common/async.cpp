#include "common/async.hpp"

#include "common/log.hpp"

namespace fenra {

asio::awaitable<Status> sleepFor(const Context& ctx, Context::Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await bound(ctx, [&](auto tok) { return timer.async_wait(tok); });
  if (ec) co_return fail(ctx.err().value_or(Error(kinds::ContextCanceled)));
  co_return Status{};
}

asio::awaitable<void> waitDone(const Context& ctx) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await bound(ctx, [&](auto tok) { return timer.async_wait(tok); });
}

void LogEscaped::operator()(const std::exception_ptr& e) const {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    logging::linef("%s ended by an unexpected failure: %s", task, x.what());
  } catch (...) {
    logging::linef("%s ended by an unexpected failure", task);
  }
}

Error ctxErrOr(const Context& ctx, Error e) {
  if (auto err = ctx.err()) return *err;
  return e;
}

}  // namespace fenra
