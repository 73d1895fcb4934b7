// One timer for the limits of one connection's waits, owned by the layer that waits: the HTTP
// server's for the browser connection (header, idle, watch), the transport's for an answer.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <concepts>
#include <memory>
#include <utility>

namespace fenra::bridge {

namespace asio = boost::asio;

// Setting or clearing a limit costs no timer operation: the timer wakes at the earliest limit
// set (or later, once that one has moved) and looks again, so a limit renewed for every request
// costs nothing until it passes. Each slot holds one limit; when it passes, its action runs on
// the connection's executor, once. Make it with std::make_shared, use it from that executor
// only, and shut it down before what its actions touch goes away.
class ConnTimer : public std::enable_shared_from_this<ConnTimer> {
 public:
  using Clock = std::chrono::steady_clock;
  // request, watch and rest are the browser connection's; answer is an exchange's with a site.
  enum Slot { request, watch, answer, rest, slots };

  explicit ConnTimer(asio::any_io_executor ex) : timer_(std::move(ex)) {}

  // Sets the slot's limit; when it passes, action() runs. The action is held by reference: it
  // must stay until the slot is cleared, set again or has acted.
  template <typename Action>
  requires std::invocable<Action&>
  void set(Slot slot, Clock::time_point at, Action& action) {
    arm(
        slot, at, [](void* a) { (*static_cast<Action*>(a))(); }, &action);
  }
  void clear(Slot slot) { limits_[slot].run = nullptr; }
  // No action runs afterwards.
  void shutdown();

  // Clears its slot when it goes, however the scope is left.
  class Armed {
   public:
    Armed(ConnTimer& timer, Slot slot) : timer_(&timer), slot_(slot) {}
    Armed(Armed&& other) noexcept
        : timer_(std::exchange(other.timer_, nullptr)), slot_(other.slot_) {}
    Armed& operator=(Armed&&) = delete;
    ~Armed() {
      if (timer_ != nullptr) timer_->clear(slot_);
    }

   private:
    ConnTimer* timer_;
    Slot slot_;
  };
  // set, cleared again when the returned scope ends.
  template <typename Action>
  requires std::invocable<Action&>
  [[nodiscard]] Armed armed(Slot slot, Clock::time_point at, Action& action) {
    set(slot, at, action);
    return Armed(*this, slot);
  }

 private:
  using Run = void (*)(void*);
  struct Limit {
    Clock::time_point at{};
    Run run = nullptr;
    void* action = nullptr;
  };
  void arm(Slot slot, Clock::time_point at, Run run, void* action);
  void wait(Clock::time_point at);
  void woke();
  // Runs the slot's action now when the slot holds a limit.
  void expire(Slot slot);

  asio::steady_timer timer_;
  std::array<Limit, slots> limits_{};
  bool waiting_ = false;
  bool stopped_ = false;
  Clock::time_point wakeAt_{};
};

}  // namespace fenra::bridge
