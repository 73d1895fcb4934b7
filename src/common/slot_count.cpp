#include "common/slot_count.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/async.hpp"

namespace fenra {

asio::awaitable<Result<SlotCount::Slot>> SlotCount::take(const Context& ctx,
                                                         std::function<void()> full) {
  // Held by the frame: a waiting task's frame may go with its io_context after the owner of the
  // count has gone.
  const auto self = shared_from_this();
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto wake = std::make_shared<Wake>(ex, 1);
    if (takeOrWait(wake)) break;
    if (full) full();
    // Out of the list however the wait ends, also when the frame goes with its executor.
    struct Registered {
      SlotCount& count;
      const std::shared_ptr<Wake>& wake;
      ~Registered() { count.forget(wake); }
    } registered{*self, wake};
    auto [ec] = co_await bound(ctx, [&](auto tok) { return wake->async_receive(tok); });
    if (ctx.done()) co_return fail(ctxErrOr(ctx, Error(ec.message())));
  }
  co_return Slot(self);
}

std::size_t SlotCount::taken() const {
  std::lock_guard lock(mu_);
  return taken_;
}

bool SlotCount::takeOrWait(const std::shared_ptr<Wake>& wake) {
  std::lock_guard lock(mu_);
  if (taken_ >= max_) {
    waiters_.push_back(wake);
    return false;
  }
  ++taken_;
  return true;
}

void SlotCount::forget(const std::shared_ptr<Wake>& wake) {
  std::lock_guard lock(mu_);
  std::erase(waiters_, wake);
}

std::size_t SlotCount::giveBack() {
  std::lock_guard lock(mu_);
  --taken_;
  for (const auto& w : waiters_) w->try_send(boost::system::error_code{});
  waiters_.clear();
  return taken_;
}

}  // namespace fenra
