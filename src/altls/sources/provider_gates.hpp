// How many calls each chain provider has at once. A flood of lookups (a page asking for
// thousands of names) waits in a bounded queue per provider and, beyond it, fails at once with a
// clear error: public providers rate-limit a user who sends them more, and then every lookup
// fails.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/context.hpp"
#include "common/error.hpp"

namespace fenra::sources {

class ProviderGates : public std::enable_shared_from_this<ProviderGates> {
 public:
  ProviderGates(std::size_t inFlight, std::size_t queued) : inFlight_(inFlight), queued_(queued) {}

  // Leave to make one call; the room goes to the next caller when it goes.
  class Pass {
   public:
    Pass() = default;
    Pass(std::shared_ptr<ProviderGates> of, std::string url)
        : of_(std::move(of)), url_(std::move(url)) {}
    Pass(Pass&&) noexcept = default;
    Pass& operator=(Pass&& other) noexcept {
      if (this != &other) {
        leave();
        of_ = std::move(other.of_);
        url_ = std::move(other.url_);
      }
      return *this;
    }
    ~Pass() { leave(); }

   private:
    void leave() {
      if (auto of = std::exchange(of_, nullptr)) of->release(url_);
    }
    std::shared_ptr<ProviderGates> of_;
    std::string url_;
  };

  // Room for one call to the provider: at once, after a wait in the queue, or an error when the
  // queue is full or ctx ends first.
  boost::asio::awaitable<Result<Pass>> enter(const Context& ctx, const std::string& url);

  // Calls running and waiting for the provider now.
  std::pair<std::size_t, std::size_t> load(const std::string& url) const;
  // Calls let through to the provider so far.
  std::uint64_t calls(const std::string& url) const;

 private:
  struct Waiter;
  struct Gate {
    std::size_t running = 0;
    std::uint64_t calls = 0;
    std::deque<std::shared_ptr<Waiter>> queue;
  };
  void release(const std::string& url);

  const std::size_t inFlight_;
  const std::size_t queued_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Gate> gates_;
};

// Per provider: 16 calls at once, 512 more waiting.
inline constexpr std::size_t providerCallsAtOnce = 16;
inline constexpr std::size_t providerCallsWaiting = 512;

}  // namespace fenra::sources
