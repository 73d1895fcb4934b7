#include "common/async.hpp"

#include "common/log.hpp"

namespace fenra {

namespace detail {

void WaitSignal::keepTime() {
  std::optional<Clock::time_point> next = deadline;
  if (expiry && (!next || *expiry < *next)) next = expiry;
  if (!next) {
    if (wakeAt) {
      wakeAt.reset();
      ++arms;
      timer.cancel();
    }
    return;
  }
  if (wakeAt && *wakeAt <= *next) return;  // it wakes first and looks again
  wakeAt = next;
  timer.expires_at(*next);
  timer.async_wait([weak = weak_from_this(), arm = ++arms](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self || self->arms != arm) return;  // armed again meanwhile, or gone
    self->wakeAt.reset();
    if (!ec) self->woke();
  });
}

void WaitSignal::woke() {
  const auto now = Clock::now();
  if (deadline && now >= *deadline) {
    deadline.reset();
    // Past the deadline, asking ends the context, which ends the wait through its
    // registration (and every other wait and child of it).
    if (auto c = ctx.lock()) (void)c->done();
  }
  if (expiry && now >= *expiry) {
    expiry.reset();
    expired = true;
    cancelActive();
  }
  keepTime();
}

}  // namespace detail

Waits::~Waits() {
  // Nothing must keep the executor's run going for a time that no wait keeps any more.
  signal_->wakeAt.reset();
  ++signal_->arms;
  signal_->timer.cancel();
}

void Waits::begin(const Context& ctx) {
  auto& s = *signal_;
  if (!s.ctx.names(ctx)) {
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(s.mu);
      generation = ++s.generation;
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
    s.ctx = Context::Weak(ctx);
    s.deadline = ctx.deadline();
    s.keepTime();
  }
  s.setActive(true);
}

void Waits::expiresAt(Context::Clock::time_point at) {
  signal_->expiry = at;
  signal_->expired = false;
  signal_->keepTime();
}

bool Waits::expired() const { return signal_->expired; }

void Waits::unbind() {
  reg_.reset();
  auto& s = *signal_;
  s.ctx = Context::Weak();
  s.deadline.reset();
  s.expiry.reset();
  s.expired = false;
  s.keepTime();
  std::lock_guard lock(s.mu);
  ++s.generation;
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
