#include "common/async.hpp"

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

Error ctxErrOr(const Context& ctx, Error e) {
  if (auto err = ctx.err()) return *err;
  return e;
}

}  // namespace fenra
