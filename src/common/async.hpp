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
// What ends a wait: its context's end, posted to the waiter's executor, and the one timer that
// keeps the bound context's deadline and the waiter's own expiry there. Shared with the
// context's callbacks and the timer's handler, which may outlive the Waits that made it.
struct WaitSignal : std::enable_shared_from_this<WaitSignal> {
  using Clock = Context::Clock;
  explicit WaitSignal(const asio::any_io_executor& e) : ex(e), timer(e) {}

  asio::any_io_executor ex;
  // Guards active, generation and signal: a context's end may be posted from another thread.
  std::mutex mu;
  bool active = false;
  // Which binding an end belongs to: an end of an earlier context never reaches a later wait.
  std::uint64_t generation = 0;
  asio::cancellation_signal signal;

  // The rest is the executor's alone. The timer wakes at the earliest time it has been armed
  // for and looks again, so moving a time later costs no timer operation.
  asio::steady_timer timer;
  Context::Weak ctx;
  std::optional<Clock::time_point> deadline;  // the bound context's, until it has passed
  std::optional<Clock::time_point> expiry;    // the waiter's own, until it has passed
  bool expired = false;
  std::optional<Clock::time_point> wakeAt;  // while the timer waits
  std::uint64_t arms = 0;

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
  void cancelActive() {
    std::lock_guard lock(mu);
    if (active) signal.emit(asio::cancellation_type::terminal);
  }

  // The token that lets an end of the context cancel the wait.
  CtxToken token() {
    return asio::bind_cancellation_slot(signal.slot(), asio::as_tuple(asio::use_awaitable));
  }

  // Arms the timer for the earliest time still to keep.
  void keepTime();
  void woke();
};
}  // namespace detail

// Binds asynchronous operations to contexts: an operation ends (with operation_aborted) when
// its context ends. A context's deadline is kept by a timer on this executor, the one the waits
// run on, as a stream keeps its expiry; the waiter can set an expiry of its own as well.
// Waits that run one after another under one context (the reads and writes of one transfer)
// share one registration and one timer; a wait under another context (the next request on a
// kept connection) binds anew, and the earlier context's end never reaches it. Make and use it
// on the coroutine's own executor; its waits must not overlap. `start` receives the completion
// token and returns the operation's awaitable, e.g.
//   auto [ec, n] = co_await waits.run(ctx, [&](auto tok) { return s.async_read_some(b, tok); });
// The result is the operation's tuple (error_code first). When the context has already ended
// (or the expiry passed) the operation is not started and the result carries
// operation_aborted. `start` is kept by value, so the awaitable may outlive the expression
// that made it.
class Waits {
 public:
  explicit Waits(const asio::any_io_executor& ex)
      : signal_(std::make_shared<detail::WaitSignal>(ex)) {}
  Waits(const Waits&) = delete;
  Waits& operator=(const Waits&) = delete;
  ~Waits();

  template <typename Start>
  auto run(const Context& ctx, Start start)
      -> asio::awaitable<typename decltype(start(std::declval<CtxToken>()))::value_type> {
    using Tuple = typename decltype(start(std::declval<CtxToken>()))::value_type;
    if (ctx.done() || expired()) co_return detail::WaitSignal::aborted<Tuple>();
    begin(ctx);
    // An end that comes now is posted to this executor, so it is seen once the wait has begun.
    auto result = co_await start(signal_->token());
    signal_->setActive(false);
    co_return result;
  }

  // The waiter's own limit, as a stream's expiry: a wait still running at `at` ends with
  // operation_aborted, and so does every later one until the expiry is set again.
  void expiresAt(Context::Clock::time_point at);
  // Whether the waiter's own limit has passed (since it was last set).
  bool expired() const;

  const asio::any_io_executor& executor() const { return signal_->ex; }

  // Lets go of the last context and the expiry (the registration, the timer): for waits kept
  // while nothing waits, such as those of a connection in a pool.
  void unbind();

 private:
  void begin(const Context& ctx);

  std::shared_ptr<detail::WaitSignal> signal_;
  Context::Registration reg_;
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
