// Binding Asio waits to a Context.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <mutex>

#include "common/context.hpp"

namespace fenra {

namespace asio = boost::asio;

using CtxToken = decltype(asio::bind_cancellation_slot(std::declval<asio::cancellation_slot>(),
                                                       asio::as_tuple(asio::use_awaitable)));

namespace detail {
struct BoundWait {
  explicit BoundWait(asio::any_io_executor e) : ex(std::move(e)) {}
  asio::any_io_executor ex;
  std::mutex mu;
  bool active = false;
  // Which wait an end belongs to, for a state that serves one context after another.
  std::uint64_t generation = 0;
  asio::cancellation_signal signal;

  // What a wait whose context has already ended gives: operation_aborted, and nothing done.
  template <typename Tuple>
  static Tuple aborted() {
    Tuple t{};
    std::get<0>(t) = asio::error::operation_aborted;
    return t;
  }

  void setActive(bool on) {
    std::lock_guard lock(mu);
    active = on;
  }

  // The token that lets an end of the context cancel the wait.
  CtxToken token() {
    return asio::bind_cancellation_slot(signal.slot(), asio::as_tuple(asio::use_awaitable));
  }

  // Registers with the context for the wait of that generation.
  static Context::Registration bind(const Context& ctx, std::shared_ptr<BoundWait> state,
                                    std::uint64_t generation = 0) {
    return ctx.onDone([state = std::move(state), generation] {
      asio::post(state->ex, [state, generation] {
        // Held while emitting so the operation cannot finish and be torn down underneath.
        std::lock_guard lock(state->mu);
        if (state->active && state->generation == generation) {
          state->signal.emit(asio::cancellation_type::terminal);
        }
      });
    });
  }
};
}  // namespace detail

// Runs one asynchronous operation and ends it when the context ends. `start` receives the
// completion token and returns the operation's awaitable, e.g.
//   auto [ec, n] = co_await bound(ctx, [&](auto tok) { return sock.async_read_some(buf, tok); });
// The result is the operation's tuple (error_code first). When the context has already ended the
// operation is not started and the result carries operation_aborted. `start` is kept by value, so
// the awaitable may outlive the expression that made it.
template <typename Start>
auto bound(const Context& ctx, Start start)
    -> asio::awaitable<typename decltype(start(std::declval<CtxToken>()))::value_type> {
  using Tuple = typename decltype(start(std::declval<CtxToken>()))::value_type;
  if (ctx.done()) co_return detail::BoundWait::aborted<Tuple>();
  auto state = std::make_shared<detail::BoundWait>(co_await asio::this_coro::executor);
  state->active = true;  // not shared yet: the registration below shares it
  auto reg = detail::BoundWait::bind(ctx, state);
  auto result = co_await start(state->token());
  state->setActive(false);
  co_return result;
}

// Binds waits that run one after another to one context, like bound(), but registers with the
// context once instead of for every wait: for the many reads and writes of one transfer. Make
// and use it on the coroutine's own executor; its waits must not overlap.
class BoundWaits {
 public:
  BoundWaits(const Context& ctx, asio::any_io_executor ex)
      : ctx_(ctx),
        state_(std::make_shared<detail::BoundWait>(std::move(ex))),
        reg_(detail::BoundWait::bind(ctx_, state_)) {}

  template <typename Start>
  auto run(Start start)
      -> asio::awaitable<typename decltype(start(std::declval<CtxToken>()))::value_type> {
    using Tuple = typename decltype(start(std::declval<CtxToken>()))::value_type;
    if (ctx_.done()) co_return detail::BoundWait::aborted<Tuple>();
    state_->setActive(true);
    // An end that comes now is posted to this executor, so it is seen once the wait has begun.
    auto result = co_await start(state_->token());
    state_->setActive(false);
    co_return result;
  }

 private:
  Context ctx_;
  std::shared_ptr<detail::BoundWait> state_;
  Context::Registration reg_;
};

// Binds waits that run one after another each to its own context, like bound(), with one state
// made once instead of one per wait: for the waits of something that serves one context after
// another, such as a kept connection reading the answer to each request. An end of an earlier
// context never reaches a later wait. Use it on one executor; its waits must not overlap.
class RebindingWaits {
 public:
  explicit RebindingWaits(asio::any_io_executor ex)
      : state_(std::make_shared<detail::BoundWait>(std::move(ex))) {}

  template <typename Start>
  auto run(const Context& ctx, Start start)
      -> asio::awaitable<typename decltype(start(std::declval<CtxToken>()))::value_type> {
    using Tuple = typename decltype(start(std::declval<CtxToken>()))::value_type;
    if (ctx.done()) co_return detail::BoundWait::aborted<Tuple>();
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(state_->mu);
      generation = ++state_->generation;
      state_->active = true;
    }
    auto reg = detail::BoundWait::bind(ctx, state_, generation);
    auto result = co_await start(state_->token());
    state_->setActive(false);
    co_return result;
  }

 private:
  std::shared_ptr<detail::BoundWait> state_;
};

// The completion of a task nothing waits for (co_spawn's last argument): an exception that got
// out of the task ends that task only, with one line in the log, never the process.
struct LogEscaped {
  const char* task;
  void operator()(const std::exception_ptr& e) const;
};

// Waits for the duration; the result is the context's error when it ends first.
asio::awaitable<Status> sleepFor(const Context& ctx, Context::Clock::duration d);

// Waits until the context ends.
asio::awaitable<void> waitDone(const Context& ctx);

// The context's error when it has ended, otherwise the given one.
Error ctxErrOr(const Context& ctx, Error e);

}  // namespace fenra
