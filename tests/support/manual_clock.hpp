// A wall clock the test moves by hand. Its NowFn may be called from any thread and may outlive
// the clock (a reader's task can still be asking after the test has moved on).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "common/clock.hpp"

namespace fenra::test {

class ManualClock {
 public:
  explicit ManualClock(Instant start = Instant(std::chrono::seconds(1'700'000'000)))
      : t_(std::make_shared<std::atomic<Instant::rep>>(start.time_since_epoch().count())) {}

  NowFn fn() const {
    return [t = t_] { return Instant(Instant::duration(t->load())); };
  }
  Instant now() const { return Instant(Instant::duration(t_->load())); }
  void advance(std::chrono::nanoseconds d) {
    t_->fetch_add(std::chrono::duration_cast<Instant::duration>(d).count());
  }

 private:
  std::shared_ptr<std::atomic<Instant::rep>> t_;
};

}  // namespace fenra::test
