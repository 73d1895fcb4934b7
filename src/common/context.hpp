// Cancellation for everything that waits: a Context ends when it is cancelled, when its parent
// ends, or once its deadline has passed, and every wait bound to it ends with it.
//
// A deadline is a time, not a thread: whoever waits under the context keeps the time on its
// own executor (Waits in common/async.hpp arms a timer there, a blocking wait gives it to
// poll), and asking done() or err() after it has passed ends the context there and then.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/error.hpp"

namespace fenra {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: it never ends, and cancelling it does nothing. Only the roots of
  // a program's work (a service's serving context, a tool's command) start from it.
  static Context background();
  // The same background context, for a field or parameter that is set later; code that means
  // one says background().
  Context();

  // A child that ends when this context ends or when it is cancelled itself.
  Context child() const;
  // A child that also ends at the deadline (or at the parent's earlier one).
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration timeout) const;

  // Ends this context and all of its children with "context canceled", or with the reason
  // given. A context that has ended stays ended with its first reason.
  void cancel() const;
  void cancel(Error reason) const;

  // Also true once the deadline has passed, which ends the context (and its children) with
  // "context deadline exceeded" when nothing has ended it yet.
  bool done() const;
  // Why the context ended; empty while it runs.
  std::optional<Error> err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> deadline() const;

  // Calls fn once when the context ends, from the thread that ends it (at once when it has
  // already ended). A deadline ends it on the thread of a wait that keeps the time, or of the
  // first done() after it; with nobody waiting and nobody asking, nothing calls fn. The
  // callback is dropped when the Registration is destroyed first. Keep the callback short:
  // post real work elsewhere.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void reset();

   private:
    friend class Context;
    std::weak_ptr<void> state_;
    std::uint64_t id_ = 0;
    void (*unregister_)(const std::shared_ptr<void>&, std::uint64_t) = nullptr;
  };
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

  struct State;

  // Names a context without keeping it: for a timer that must not hold a finished request's
  // context (and its parents) alive until it fires.
  class Weak {
   public:
    Weak() = default;
    explicit Weak(const Context& c);
    // Empty once the context is gone, and for the background context, which never ends.
    std::optional<Context> lock() const;
    // Whether this names c; a name stays unique while it is kept, even after c is gone.
    bool names(const Context& c) const;

   private:
    std::weak_ptr<State> s_;
  };

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Context childUntil(std::optional<Clock::time_point> at) const;
  std::shared_ptr<State> s_;
};

// How long a blocking wait (poll's timeout, in milliseconds) may take before the context's
// deadline: -1 without one, 0 once it has passed. Rounded up, so a wait never wakes early.
int pollTimeoutMs(const Context& ctx);

}  // namespace fenra
