// A number of slots shared by tasks on any executors: at most `max` are taken at once. A task
// that finds them all taken waits, on its own executor, until one is given back; its wait ends
// with its context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"

namespace fenra {

class SlotCount : public std::enable_shared_from_this<SlotCount> {
 public:
  explicit SlotCount(std::size_t max) : max_(max) {}

  // One slot taken; given back when it goes, or by giveBack.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(std::shared_ptr<SlotCount> of) : of_(std::move(of)) {}
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        giveBack();
        of_ = std::move(other.of_);
      }
      return *this;
    }
    ~Slot() { giveBack(); }
    // How many slots are still taken once this one is back (none taken: 0).
    std::size_t giveBack() {
      auto of = std::exchange(of_, nullptr);
      return of ? of->giveBack() : 0;
    }
    explicit operator bool() const { return of_ != nullptr; }

   private:
    std::shared_ptr<SlotCount> of_;
  };

  // Takes a slot, waiting while none is free; `full` is called each time the taker finds none,
  // before it waits. Fails only when ctx ends. The count is made with shared_from_this.
  boost::asio::awaitable<Result<Slot>> take(const Context& ctx, std::function<void()> full = {});

  std::size_t taken() const;
  std::size_t max() const { return max_; }

 private:
  // One waiting taker's wake: a give-back sends into it, and a send before the taker waits is
  // kept.
  using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // Counts a slot when there is room; otherwise registers the wake and counts nothing.
  bool takeOrWait(const std::shared_ptr<Wake>& wake);
  void forget(const std::shared_ptr<Wake>& wake);
  std::size_t giveBack();

  const std::size_t max_;
  // The count is checked and raised under the lock, and lowered under it before the waiters are
  // woken, so a taker either sees the room or is registered before the give-back looks for
  // waiters. Every waiter is woken and tries again (those that find no room register anew): the
  // waiters are few (one per listener, or the pictures asked for at once), and none can miss a
  // slot that a woken waiter gave up on when its context ended.
  mutable std::mutex mu_;
  std::size_t taken_ = 0;
  std::vector<std::shared_ptr<Wake>> waiters_;
};

}  // namespace fenra
