// The accept loop every listener of the bridge runs, and the bound on browser connections that
// the listeners of one service share.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/slot_count.hpp"

namespace fenra::bridge {

// How many browser connections may be open at once. Beyond it the listeners stop accepting
// until one closes (the rest wait in the system's backlog), as a web server's connection limit
// does, so that a flood of connections cannot take the machine's memory.
class ConnLimit : public std::enable_shared_from_this<ConnLimit> {
 public:
  explicit ConnLimit(std::size_t max) : slots_(std::make_shared<SlotCount>(max)) {}

  // One open connection; the count goes down when it goes.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(std::shared_ptr<ConnLimit> of, SlotCount::Slot slot)
        : of_(std::move(of)), slot_(std::move(slot)) {}
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        give();
        of_ = std::move(other.of_);
        slot_ = std::move(other.slot_);
      }
      return *this;
    }
    ~Ticket() { give(); }

   private:
    void give() {
      if (auto of = std::exchange(of_, nullptr)) of->closed(slot_.giveBack());
    }
    std::shared_ptr<ConnLimit> of_;
    SlotCount::Slot slot_;
  };

  // Waits until a connection may be taken (logging once each time the limit is reached), then
  // counts it. A waiter sleeps until a connection closes, on its own executor. Fails only when
  // ctx ends.
  boost::asio::awaitable<Result<Ticket>> take(const Context& ctx);

  std::size_t open() const { return slots_->taken(); }
  std::size_t max() const { return slots_->max(); }

  // Waits until no connection is open any more, or until the limit has passed; says whether
  // they all closed. For an owner that ended its listeners and its connections and must outlive
  // them; a listener still accepting holds a ticket while it waits.
  bool waitClosed(std::chrono::milliseconds limit);

 private:
  // Once a burst of connections has mostly closed, gives the memory they held back to the
  // system: glibc keeps freed blocks in its heaps otherwise, and a burst of 5,000 connections
  // left a third of a gigabyte behind (bench/HOSTILE.md). `now` is the count left.
  void closed(std::size_t now);

  // The connections, counted as slots; the takers waiting for one are woken as one closes.
  std::shared_ptr<SlotCount> slots_;
  std::atomic<std::size_t> peak_{0};
  std::atomic<bool> atLimit_{false};
  std::atomic<bool> trimming_{false};
  std::mutex drainMu_;
  std::condition_variable drained_;
};

// How many connections must have closed since the last peak before their memory is trimmed.
inline constexpr std::size_t trimAfter = 256;

// The browser connections one service serves at once.
inline constexpr std::size_t defaultMaxConnections = 4096;

using ServeSocket = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

// How long a listener serves: accepting ends with the first context, and each connection it
// accepted with the second, so that closing a listener can leave its connections open. One
// context for both ends them together.
struct ServeScope {
  // Implicit, so that a listener given one context ends with it whole.
  ServeScope(Context both) : accepting(both), connections(std::move(both)) {}
  ServeScope(Context acceptingCtx, Context connectionsCtx)
      : accepting(std::move(acceptingCtx)), connections(std::move(connectionsCtx)) {}
  Context accepting;
  Context connections;
};

// Accepts connections until the listener is closed or ctx ends, and serves each in a task of its
// own on the executor connectionExecutor gives it; an exception that escapes a connection's task
// ends that connection only. With a limit, accepting waits while the limit is reached. A lack of
// descriptors is waited out (and the wait ends with ctx). Returns the error that ended accepting.
boost::asio::awaitable<Status> acceptLoop(boost::asio::ip::tcp::acceptor& listener, Context ctx,
                                          std::shared_ptr<ConnLimit> limit, ServeSocket serve);

}  // namespace fenra::bridge
