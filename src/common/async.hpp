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
#include <optional>

#include "common/context.hpp"

namespace fenra {

namespace asio = boost::asio;

using CtxToken = decltype(asio::bind_cancellation_slot(std::declval<asio::cancellation_slot>(),
                                                       asio::as_tuple(asio::use_awaitable)));

namespace detail {
// What an end of a context reaches: the wait running now, cancelled on the waiter's executor.
struct WaitSignal {
  explicit WaitSignal(asio::any_io_executor e) : ex(std::move(e)) {}
  asio::any_io_executor ex;
  std::mutex mu;
  bool active = false;
  // Which binding an end belongs to: an end of an earlier context never reaches a later wait.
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
};
}  // namespace detail

// Binds asynchronous operations to contexts: an operation ends (with operation_aborted) when
// its context ends, and a context's deadline is kept by a timer on this executor, the one the
// waits run on, as a stream's expiry is. Waits that run one after another under one context
// (the reads and writes of one transfer) share one registration and one timer; a wait under
// another context (the next request on a kept connection) binds anew, and the earlier
// context's end never reaches it. Make and use it on the coroutine's own executor; its waits
// must not overlap. `start` receives the completion token and returns the operation's
// awaitable, e.g.
//   auto [ec, n] = co_await waits.run(ctx, [&](auto tok) { return s.async_read_some(b, tok); });
// The result is the operation's tuple (error_code first). When the context has already ended
// the operation is not started and the result carries operation_aborted. `start` is kept by
// value, so the awaitable may outlive the expression that made it.
class Waits {
 public:
  explicit Waits(asio::any_io_executor ex)
      : signal_(std::make_shared<detail::WaitSignal>(std::move(ex))) {}
  Waits(const Waits&) = delete;
  Waits& operator=(const Waits&) = delete;

  template <typename Start>
  auto run(const Context& ctx, Start start)
      -> asio::awaitable<typename decltype(start(std::declval<CtxToken>()))::value_type> {
    using Tuple = typename decltype(start(std::declval<CtxToken>()))::value_type;
    if (ctx.done()) co_return detail::WaitSignal::aborted<Tuple>();
    begin(ctx);
    // An end that comes now is posted to this executor, so it is seen once the wait has begun.
    auto result = co_await start(signal_->token());
    signal_->setActive(false);
    co_return result;
  }

  // Lets go of the last context (its registration and its deadline's timer): for waits kept
  // while nothing waits, such as those of a connection in a pool.
  void unbind();

 private:
  void begin(const Context& ctx);
  void keepDeadline(const Context& ctx);

  std::shared_ptr<detail::WaitSignal> signal_;
  Context::Weak bound_;
  Context::Registration reg_;
  // Armed for the bound context's deadline, while it has one; made with the first.
  std::optional<asio::steady_timer> deadline_;
};

// One operation bound to a context, on the coroutine's executor: Waits for a single wait.
template <typename Start>
auto bound(const Context& ctx, Start start)
    -> asio::awaitable<typename decltype(start(std::declval<CtxToken>()))::value_type> {
  using Tuple = typename decltype(start(std::declval<CtxToken>()))::value_type;
  if (ctx.done()) co_return detail::WaitSignal::aborted<Tuple>();
  Waits waits(co_await asio::this_coro::executor);
  co_return co_await waits.run(ctx, std::move(start));
}

// Waits bound to one context for good.
class BoundWaits {
 public:
  BoundWaits(const Context& ctx, asio::any_io_executor ex) : ctx_(ctx), waits_(std::move(ex)) {}

  template <typename Start>
  auto run(Start start)
      -> asio::awaitable<typename decltype(start(std::declval<CtxToken>()))::value_type> {
    co_return co_await waits_.run(ctx_, std::move(start));
  }

 private:
  Context ctx_;
  Waits waits_;
};

using RebindingWaits = Waits;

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
