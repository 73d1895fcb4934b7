#include "common/async.hpp"

#include "common/log.hpp"

namespace fenra {

void Waits::begin(const Context& ctx) {
  if (!bound_.names(ctx)) {
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(signal_->mu);
      generation = ++signal_->generation;
    }
    reg_ = ctx.onDone([signal = signal_, generation] {
      asio::post(signal->ex, [signal, generation] {
        // Held while emitting so the operation cannot finish and be torn down underneath.
        std::lock_guard lock(signal->mu);
        if (signal->active && signal->generation == generation) {
          signal->signal.emit(asio::cancellation_type::terminal);
        }
      });
    });
    bound_ = Context::Weak(ctx);
    keepDeadline(ctx);
  }
  signal_->setActive(true);
}

void Waits::keepDeadline(const Context& ctx) {
  const auto at = ctx.deadline();
  if (!at) {
    if (deadline_) deadline_->cancel();
    return;
  }
  if (!deadline_) deadline_.emplace(signal_->ex);
  deadline_->expires_at(*at);
  // Only the name: a timer must not keep a finished request's context alive until it fires.
  deadline_->async_wait([ctx = Context::Weak(ctx)](boost::system::error_code ec) {
    if (ec) return;
    // Past the deadline, asking ends the context, which ends the wait through its registration.
    if (auto c = ctx.lock()) (void)c->done();
  });
}

void Waits::unbind() {
  reg_.reset();
  bound_ = Context::Weak();
  if (deadline_) deadline_->cancel();
  std::lock_guard lock(signal_->mu);
  ++signal_->generation;
}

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
