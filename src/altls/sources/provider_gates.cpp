/*
 * Limits how many calls run at once per provider URL. enter takes a free place, queues a Waiter or
 * fails; the Pass it returns calls release when destroyed, which hands the place to the longest
 * waiting caller. The gates must be owned by a shared_ptr, since each Pass keeps them alive
 * through shared_from_this.
 */
#include "altls/sources/provider_gates.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async.hpp"

namespace fenra::sources {

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct ProviderGates::Waiter {
  // Capacity for one signal lets release send before the caller has begun to receive, so the grant
  // is not lost.
  explicit Waiter(const asio::any_io_executor& ex) : signal(ex, 1) {}
  Signal signal;
  bool granted = false;  // guarded by mu_: the room was handed over
};

asio::awaitable<Result<ProviderGates::Pass>> ProviderGates::enter(const Context& ctx,
                                                                  const std::string& url) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    Gate& g = gates_[url];
    if (g.running < inFlight_) {
      ++g.running;
      ++g.calls;
      co_return Pass(shared_from_this(), url);
    }
    // With limits of 16 and 512, the 17th simultaneous call queues and the 529th is refused.
    if (g.queue.size() >= queued_) {
      co_return fail(Error(format("rpc %s: too many lookups at once (%d calls running, %d waiting)",
                                  url, g.running, g.queue.size())));
    }
    waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    g.queue.push_back(waiter);
  }
  auto [ec] = co_await bound(ctx, [&](auto tok) { return waiter->signal.async_receive(tok); });
  if (!ec) co_return Pass(shared_from_this(), url);
  bool granted = false;
  {
    std::lock_guard lock(mu_);
    // Read under mu_ to settle the race with release: either the waiter was already popped and
    // holds a place, or it is still queued and must be erased.
    granted = waiter->granted;
    if (!granted) std::erase(gates_[url].queue, waiter);
  }
  // Room handed over just as the wait ended passes on to the next caller.
  if (granted) release(url);
  co_return fail(ctxErrOr(ctx, Error(ec.message())));
}

void ProviderGates::release(const std::string& url) {
  std::lock_guard lock(mu_);
  Gate& g = gates_[url];
  if (g.queue.empty()) {
    // running falls only when nobody waits; otherwise the place changes hands uncounted, so a
    // newcomer cannot overtake the queue.
    --g.running;
    return;
  }
  auto next = std::move(g.queue.front());
  g.queue.pop_front();
  next->granted = true;
  ++g.calls;
  next->signal.try_send(boost::system::error_code{});
}

std::uint64_t ProviderGates::calls(const std::string& url) const {
  std::lock_guard lock(mu_);
  auto it = gates_.find(url);
  return it == gates_.end() ? 0 : it->second.calls;
}

std::pair<std::size_t, std::size_t> ProviderGates::load(const std::string& url) const {
  std::lock_guard lock(mu_);
  auto it = gates_.find(url);
  if (it == gates_.end()) return {0, 0};
  return {it->second.running, it->second.queue.size()};
}

}  // namespace fenra::sources
