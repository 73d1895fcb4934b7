#include "altls/bridge/accept_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <thread>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "altls/bridge/http_server.hpp"
#include "common/async.hpp"
#include "common/log.hpp"

namespace fenra::bridge {

namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Holds the connection's ticket for as long as the connection is served. The serving function
// is shared by every connection of the listener, not copied into each.
asio::awaitable<void> counted(ConnLimit::Ticket ticket, std::shared_ptr<const ServeSocket> serve,
                              tcp::socket sock) {
  (void)ticket;
  co_await (*serve)(std::move(sock));
}

}  // namespace

asio::awaitable<Result<ConnLimit::Ticket>> ConnLimit::take(const Context& ctx) {
  std::function<void()> full = [this] {
    if (!atLimit_.exchange(true)) {
      logging::linef(
          "bridge: %d browser connections are open, the most served at once; new ones wait "
          "until one closes",
          max());
    }
  };
  auto slot = co_await slots_->take(ctx, std::move(full));
  if (!slot) co_return fail(slot.error());
  const std::size_t now = open();
  // The log says it again the next time the limit is reached, once most of the room came back.
  if (now <= max() / 2) atLimit_.store(false);
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  co_return Ticket(shared_from_this(), std::move(*slot));
}

bool ConnLimit::waitClosed(std::chrono::milliseconds limit) {
  std::unique_lock lock(drainMu_);
  return drained_.wait_for(lock, limit, [this] { return open() == 0; });
}

void ConnLimit::closed(std::size_t now) {
  if (now == 0) {
    // Under the lock, so that a waiter between its check and its sleep cannot miss it.
    std::lock_guard lock(drainMu_);
    drained_.notify_all();
  }
  const std::size_t peak = peak_.load(std::memory_order_relaxed);
  // A burst is over when half of its connections have gone, and they were many.
  if (peak - now < trimAfter || now > peak / 2 || trimming_.exchange(true)) return;
  peak_.store(now, std::memory_order_relaxed);
#ifdef __GLIBC__
  // Away from the network thread: trimming walks every free block of the heaps.
  std::thread([self = shared_from_this()] {
    ::malloc_trim(0);
    self->trimming_.store(false);
  }).detach();
#else
  trimming_.store(false);
#endif
}

asio::awaitable<Status> acceptLoop(tcp::acceptor& listener, Context ctx,
                                   std::shared_ptr<ConnLimit> limit, ServeSocket serveFn) {
  const auto serve = std::make_shared<const ServeSocket>(std::move(serveFn));
  auto pause = 5ms;
  for (;;) {
    ConnLimit::Ticket ticket;
    if (limit) {
      auto t = co_await limit->take(ctx);
      if (!t) co_return fail(t.error());
      ticket = std::move(*t);
    }
    const auto connEx = connectionExecutor(listener.get_executor());
    tcp::socket sock(connEx);
    auto [ec] = co_await bound(ctx, [&](auto tok) { return listener.async_accept(sock, tok); });
    if (ctx.done()) co_return fail(*ctx.err());
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
        !listener.is_open()) {
      co_return fail(Error(format("accept: %s", ec ? ec.message() : "the listener is closed")));
    }
    if (ec) {
      // Out of descriptors and the like: wait for connections to end instead of giving up.
      auto st = co_await sleepFor(ctx, pause);
      if (!st) co_return fail(st.error());
      pause = std::min<std::chrono::milliseconds>(pause * 2, 1000ms);
      continue;
    }
    pause = 5ms;
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(connEx, counted(std::move(ticket), serve, std::move(sock)),
                   LogEscaped{"a browser connection"});
  }
}

}  // namespace fenra::bridge
