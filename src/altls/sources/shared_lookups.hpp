// Lookups of the same name at the same time share one set of provider calls: a page (or a
// hostile one) that asks for a name a hundred times at once costs the providers one read.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/async.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace fenra::sources {

template <typename T>
class SharedLookups {
 public:
  using Call = std::function<asio::awaitable<Result<T>>()>;

  // The answer of `call` for the key, made once for every caller that asks while it runs. The
  // call runs in a task of its own, so that a caller who gives up (its ctx ends) ends only its
  // own wait; `call` must hold what it uses by value.
  asio::awaitable<Result<T>> run(const Context& ctx, const std::string& key, Call call) {
    using Channel =
        asio::experimental::concurrent_channel<void(boost::system::error_code, Result<T>)>;
    const auto ex = co_await asio::this_coro::executor;
    auto mine = std::make_shared<Channel>(ex, 1);
    auto sendTo = [mine](const Result<T>& r) { mine->try_send(boost::system::error_code{}, r); };
    bool lead = false;
    std::shared_ptr<Flight> flight;
    {
      std::lock_guard lock(state_->mu);
      auto& slot = state_->flights[key];
      if (!slot) {
        slot = std::make_shared<Flight>();
        lead = true;
      }
      flight = slot;
      flight->waiters.push_back(sendTo);
    }
    if (lead) {
      asio::co_spawn(asio::make_strand(ex), lookup(state_, flight, key, std::move(call)),
                     LogEscaped{"a shared chain lookup"});
    }
    auto [ec, r] = co_await bound(ctx, [&](auto tok) { return mine->async_receive(tok); });
    if (ec) co_return fail(ctxErrOr(ctx, Error(ec.message())));
    co_return std::move(r);
  }

  // Keys with a lookup running now.
  std::size_t running() const {
    std::lock_guard lock(state_->mu);
    return state_->flights.size();
  }

 private:
  struct Flight {
    std::vector<std::function<void(const Result<T>&)>> waiters;  // guarded by State::mu
  };
  struct State {
    mutable std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Flight>> flights;
  };

  static asio::awaitable<void> lookup(std::shared_ptr<State> state, std::shared_ptr<Flight> flight,
                                      std::string key, Call call) {
    Result<T> r = fail(Error("the lookup ended unexpectedly"));
    try {
      r = co_await call();
    } catch (const std::exception& e) {
      r = fail(Error(std::string("the lookup failed unexpectedly: ") + e.what()));
    }
    std::vector<std::function<void(const Result<T>&)>> waiters;
    {
      std::lock_guard lock(state->mu);
      state->flights.erase(key);
      waiters = std::move(flight->waiters);
    }
    for (auto& w : waiters) w(r);
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace fenra::sources
