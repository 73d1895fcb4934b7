// Lookups of the same name at the same time share one set of provider calls: a page (or a
// hostile one) that asks for a name a hundred times at once costs the providers one read. A
// lookup can also be asked ahead of its caller, so that reads that follow one another on a first
// visit (the key record, then the address) go out together.
#pragma once

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/async.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace fenra::sources {

template <typename T>
class SharedLookups {
 public:
  // Made with the context the lookup runs under.
  using Call = std::function<asio::awaitable<Result<T>>(const Context&)>;

 private:
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, Result<T>)>;
  struct Flight;
  struct State;

 public:
  // One caller's share of a lookup under way, awaited later, so that a caller can have several
  // run at the same time. A ticket dropped unawaited gives up its share like a caller who gave
  // up.
  class Ticket {
   public:
    Ticket(Ticket&& o) noexcept
        : state_(std::move(o.state_)),
          flight_(std::move(o.flight_)),
          answer_(std::move(o.answer_)),
          key_(std::move(o.key_)) {}
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    ~Ticket() {
      if (flight_) leave(*state_, key_, flight_, Error("the caller no longer needs the answer"));
    }

    // The answer; the context's error when the context ends first.
    asio::awaitable<Result<T>> wait(const Context& ctx) {
      auto [ec, r] = co_await bound(ctx, [&](auto tok) { return answer_->async_receive(tok); });
      auto flight = std::move(flight_);  // this share is over either way
      if (!flight) {                     // an answer asked ahead, handed over at once
        if (ec) co_return fail(ctxErrOr(ctx, Error(ec.message())));
        co_return std::move(r);
      }
      if (!ec) {
        leave(*state_, key_, flight, std::nullopt);
        co_return std::move(r);
      }
      const Error why = ctxErrOr(ctx, Error(ec.message()));
      if (leave(*state_, key_, flight, why)) {
        // The lookup ends with this caller's wait, and its own account of how it ended (which
        // providers did not answer) says more than the caller's "time ran out".
        const Context grace = Context::background().withTimeout(lateAnswerGrace);
        std::tie(ec, r) =
            co_await bound(grace, [&](auto tok) { return answer_->async_receive(tok); });
        if (!ec) co_return std::move(r);
      }
      co_return fail(why);
    }

   private:
    friend class SharedLookups;
    Ticket(std::shared_ptr<State> state, std::shared_ptr<Flight> flight,
           std::shared_ptr<Channel> answer, std::string key)
        : state_(std::move(state)),
          flight_(std::move(flight)),
          answer_(std::move(answer)),
          key_(std::move(key)) {}
    std::shared_ptr<State> state_;
    std::shared_ptr<Flight> flight_;  // empty once this share is over
    std::shared_ptr<Channel> answer_;
    std::string key_;
  };

  // Joins the lookup for the key, starting it unless one is running. The call runs in a task of
  // its own on a strand of ex, under a context of its own that ends after `limit` or when every
  // share has been given up, for the reason the last one gave: nothing goes on for callers that
  // are gone. `call` must hold what it uses by value.
  Ticket begin(const asio::any_io_executor& ex, const std::string& key, Call call,
               Context::Clock::duration limit) {
    auto mine = std::make_shared<Channel>(ex, 1);
    auto sendTo = [mine](const Result<T>& r) { mine->try_send(boost::system::error_code{}, r); };
    bool lead = false;
    std::shared_ptr<Flight> flight;
    {
      std::lock_guard lock(state_->mu);
      if (auto kept = state_->kept.find(key); kept != state_->kept.end()) {
        const bool fresh = Context::Clock::now() < kept->second.until;
        if (fresh) sendTo(*kept->second.answer);
        state_->kept.erase(kept);
        if (fresh) return Ticket(state_, nullptr, std::move(mine), key);
      }
      auto& slot = state_->flights[key];
      if (!slot) {
        slot = std::make_shared<Flight>(Context::background().withTimeout(limit));
        lead = true;
      }
      flight = slot;
      flight->waiters.push_back(sendTo);
      ++flight->waiting;
      flight->keep = false;  // whoever it was asked ahead for is here
    }
    if (lead) {
      asio::co_spawn(asio::make_strand(ex), lookup(state_, flight, key, std::move(call)),
                     LogEscaped{"a shared chain lookup"});
    }
    return Ticket(state_, std::move(flight), std::move(mine), key);
  }

  // Starts the lookup for a caller expected shortly, unless one is running or its answer is
  // waiting already. When it succeeds before anyone joins it, the answer waits `keptLife` for
  // the next begin of the key, once; a failure is not kept. It runs until it ends or `limit`
  // passes, for nobody when its caller never comes.
  void ahead(const asio::any_io_executor& ex, const std::string& key, Call call,
             Context::Clock::duration limit) {
    std::shared_ptr<Flight> flight;
    {
      std::lock_guard lock(state_->mu);
      if (state_->kept.contains(key) || state_->flights.contains(key)) return;
      flight = std::make_shared<Flight>(Context::background().withTimeout(limit));
      flight->keep = true;
      flight->generation = state_->generation;
      state_->flights[key] = flight;
    }
    asio::co_spawn(asio::make_strand(ex), lookup(state_, flight, key, std::move(call)),
                   LogEscaped{"a chain lookup asked ahead"});
  }

  // The caller a lookup was asked ahead for will not come (its name turned out not to be
  // dialled): its answer, kept or still to come, is dropped, and a lookup that nobody has joined
  // yet ends at once.
  void dropAhead(const std::string& key) {
    std::shared_ptr<Flight> unwanted;
    {
      std::lock_guard lock(state_->mu);
      state_->kept.erase(key);
      auto it = state_->flights.find(key);
      if (it == state_->flights.end() || !it->second->keep) return;
      it->second->keep = false;
      if (it->second->waiting == 0) {
        unwanted = it->second;
        state_->flights.erase(it);
      }
    }
    if (unwanted) unwanted->ctx.cancel(Error("nobody needs the answer any more"));
  }

  // Forgets the answers asked ahead and the lookups running (which end for the callers they
  // have): what was asked of providers replaced since is never handed to a later caller.
  void reset() {
    std::lock_guard lock(state_->mu);
    ++state_->generation;
    state_->kept.clear();
    state_->flights.clear();
  }

  // The answer of `call` for the key, made once for every caller that asks while it runs (see
  // begin); a caller who gives up ends only its own wait.
  asio::awaitable<Result<T>> run(const Context& ctx, const std::string& key, Call call,
                                 Context::Clock::duration limit) {
    const auto ex = co_await asio::this_coro::executor;
    Ticket t = begin(ex, key, std::move(call), limit);
    co_return co_await t.wait(ctx);
  }

  // Keys with a lookup running now.
  std::size_t running() const {
    std::lock_guard lock(state_->mu);
    return state_->flights.size();
  }

 private:
  // How long the last caller to give up waits for the account of the lookup it ended.
  static constexpr auto lateAnswerGrace = std::chrono::milliseconds(200);
  // How long an answer asked ahead waits for its caller (who asks within milliseconds: the
  // browser's handshake with the bridge and its request lie between), and how many may wait.
  static constexpr auto keptLife = std::chrono::seconds(5);
  static constexpr std::size_t maxKept = 128;

  struct Flight {
    explicit Flight(Context c) : ctx(std::move(c)) {}
    const Context ctx;
    std::vector<std::function<void(const Result<T>&)>> waiters;  // guarded by State::mu
    int waiting = 0;                                             // guarded by State::mu
    bool finished = false;                                       // guarded by State::mu
    bool keep = false;             // asked ahead and nobody has joined; guarded by State::mu
    std::uint64_t generation = 0;  // of the state when it was asked ahead
  };
  struct Kept {
    std::shared_ptr<const Result<T>> answer;  // by pointer: T may be incomplete where it is held
    Context::Clock::time_point until;
  };
  struct State {
    mutable std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Flight>> flights;
    std::unordered_map<std::string, Kept> kept;  // answers asked ahead, waiting for their caller
    std::uint64_t generation = 0;                // counts resets
  };

  // A share of a lookup is over; one given up says why. True when it was the last share of a
  // lookup still running, which then ends for that reason (and a caller who asks next starts a
  // new one).
  static bool leave(State& state, const std::string& key, const std::shared_ptr<Flight>& flight,
                    const std::optional<Error>& gaveUp) {
    {
      std::lock_guard lock(state.mu);
      if (--flight->waiting > 0 || flight->finished || !gaveUp) return false;
      forget(state, key, flight);
    }
    flight->ctx.cancel(*gaveUp);
    return true;
  }

  // Takes the lookup out of the table, unless a new one has taken its place. Under State::mu.
  static void forget(State& state, const std::string& key, const std::shared_ptr<Flight>& flight) {
    auto it = state.flights.find(key);
    if (it != state.flights.end() && it->second == flight) state.flights.erase(it);
  }

  static asio::awaitable<void> lookup(std::shared_ptr<State> state, std::shared_ptr<Flight> flight,
                                      std::string key, Call call) {
    Result<T> r = fail(Error("the lookup ended unexpectedly"));
    try {
      r = co_await call(flight->ctx);
    } catch (const std::exception& e) {
      r = fail(Error(std::string("the lookup failed unexpectedly: ") + e.what()));
    }
    std::vector<std::function<void(const Result<T>&)>> waiters;
    {
      std::lock_guard lock(state->mu);
      forget(*state, key, flight);
      flight->finished = true;
      waiters = std::move(flight->waiters);
      if (flight->keep && r && flight->generation == state->generation) keep(*state, key, r);
    }
    for (auto& w : waiters) w(r);
  }

  // Under State::mu. The table stays bounded: expired answers go first, all of them when that
  // is not enough.
  static void keep(State& state, const std::string& key, const Result<T>& r) {
    const auto now = Context::Clock::now();
    if (state.kept.size() >= maxKept) {
      std::erase_if(state.kept, [&](const auto& k) { return k.second.until <= now; });
      if (state.kept.size() >= maxKept) state.kept.clear();
    }
    state.kept.insert_or_assign(key, Kept{std::make_shared<const Result<T>>(r), now + keptLife});
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace fenra::sources
