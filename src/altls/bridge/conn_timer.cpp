/*
 * Serves several limits with one timer wait: arming stores a limit, and waking runs those that
 * have passed, then waits for the earliest one left.
 */
#include "altls/bridge/conn_timer.hpp"

#include <algorithm>

namespace fenra::bridge {

void ConnTimer::arm(Slot slot, Clock::time_point at, Run run, void* action) {
  limits_[slot] = Limit{at, run, action};
  if (stopped_) return;
  if (!waiting_) {
    wait(at);
  } else if (at < wakeAt_) {
    timer_.cancel();  // woken now, it waits again for the earliest limit
  }
}

void ConnTimer::expire(Slot slot) {
  Limit& l = limits_[slot];
  if (stopped_ || l.run == nullptr) return;
  // Emptied before the action runs, so that the action can set its own slot again.
  const Run run = std::exchange(l.run, nullptr);
  run(l.action);
}

void ConnTimer::shutdown() {
  stopped_ = true;
  for (auto& l : limits_) l.run = nullptr;
  timer_.cancel();
}

void ConnTimer::wait(Clock::time_point at) {
  for (const auto& l : limits_) {
    if (l.run != nullptr) at = std::min(at, l.at);
  }
  waiting_ = true;
  wakeAt_ = at;
  timer_.expires_at(at);
  // The error code is ignored because a cancelled wait must look at the limits too.
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code) {
    if (auto t = weak.lock()) t->woke();
  });
}

void ConnTimer::woke() {
  waiting_ = false;
  const auto now = Clock::now();
  for (int slot = 0; slot < slots && !stopped_; ++slot) {
    if (limits_[slot].run != nullptr && limits_[slot].at <= now) {
      expire(static_cast<Slot>(slot));
    }
  }
  if (stopped_ || waiting_) return;  // an action may have set a limit, and so started a wait
  for (const auto& l : limits_) {
    if (l.run != nullptr) {
      // Any limit set will do here, since wait() picks the earliest.
      wait(l.at);
      return;
    }
  }
}

}  // namespace fenra::bridge
