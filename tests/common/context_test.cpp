#include "common/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <optional>
#include <thread>
#include <tuple>

#include "common/async.hpp"

namespace fenra {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Runs the coroutine to its end on a pool of threads, like the service does.
template <typename F>
void runOnPool(F&& body, int threads = 2) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(asio::make_strand(io), std::forward<F>(body),
                 [&](std::exception_ptr e) { failure = e; });
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.deadline());
  bg.cancel();  // nothing to cancel
  EXPECT_FALSE(bg.done());
}

TEST(Context, CancelReachesChildrenNotParents) {
  Context root = Context().child();
  Context a = root.child();
  Context b = a.child();
  Context sibling = root.child();
  a.cancel();
  EXPECT_TRUE(a.done());
  EXPECT_TRUE(b.done());
  EXPECT_TRUE(b.err()->is(kinds::ContextCanceled));
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());
  // A child of an ended context starts ended.
  EXPECT_TRUE(b.child().done());
}

TEST(Context, FirstReasonStays) {
  Context c = Context().child();
  c.cancel(Error(kinds::Cancelled));
  c.cancel();
  EXPECT_TRUE(c.err()->is(kinds::Cancelled));
  Context child = c.child();
  EXPECT_TRUE(child.err()->is(kinds::Cancelled));  // the parent's reason is inherited
}

// A deadline is kept by whoever waits: it ends the context that set it (and so every child of
// that one) on the waiting task's own thread, not on a thread of its own.
TEST(Context, DeadlineFiresOnTheWaitersThreadAndIsInherited) {
  Context parent = Context().withTimeout(50ms);
  Context later = parent.withTimeout(10s);
  Context sibling = parent.child();
  EXPECT_EQ(later.deadline(), parent.deadline());  // the earlier deadline wins
  std::optional<std::thread::id> endedOn;
  auto reg = sibling.onDone([&] { endedOn = std::this_thread::get_id(); });
  asio::io_context io;
  asio::co_spawn(io, waitDone(later), asio::detached);
  std::thread waiter([&] { io.run(); });
  const std::thread::id waiterId = waiter.get_id();
  waiter.join();
  EXPECT_EQ(endedOn, waiterId);
  EXPECT_TRUE(parent.err()->is(kinds::DeadlineExceeded));
  EXPECT_TRUE(later.err()->is(kinds::DeadlineExceeded));
  EXPECT_TRUE(sibling.err()->is(kinds::DeadlineExceeded));
  EXPECT_TRUE(Context().withTimeout(-1s).done());
}

// With nobody waiting, asking is enough: a passed deadline ends the context and its children
// when done() or err() is asked.
TEST(Context, PassedDeadlineIsSeenWithoutAWait) {
  Context parent = Context().withTimeout(30ms);
  Context child = parent.child();
  bool childEnded = false;
  auto reg = child.onDone([&] { childEnded = true; });
  EXPECT_FALSE(child.done());
  EXPECT_FALSE(parent.err());
  std::this_thread::sleep_for(40ms);
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(child.err()->is(kinds::DeadlineExceeded));
  EXPECT_TRUE(childEnded);
  EXPECT_TRUE(parent.done());
}

TEST(Context, PollTimeoutKeepsTheDeadline) {
  const auto now = Context::Clock::now();
  const struct {
    Context ctx;
    int want;
  } cases[] = {
      {Context(), -1},
      {Context().child(), -1},
      {Context().withDeadline(now - 1s), 0},
      {Context().withDeadline(now + 1h), 3600000},
      {Context().withDeadline(now + 1h).child().withTimeout(2h), 3600000},
  };
  for (const auto& c : cases) {
    const int got = pollTimeoutMs(c.ctx);
    EXPECT_LE(got, c.want);
    EXPECT_GE(got, c.want > 0 ? c.want - 1 : c.want);  // the clock moved since now
  }
}

TEST(Context, DroppedRegistrationIsNotCalled) {
  Context c = Context().child();
  int calls = 0;
  {
    auto reg = c.onDone([&] { ++calls; });
  }
  auto kept = c.onDone([&] { ++calls; });
  c.cancel();
  c.cancel();
  EXPECT_EQ(calls, 1);
  auto late = c.onDone([&] { ++calls; });  // already ended: called at once
  EXPECT_EQ(calls, 2);
}

// What a callback touches may go right after its registration is dropped (a wait's executor
// with its io_context): dropping it while the callback runs on another thread waits for it;
// a callback that drops its own registration goes on.
TEST(Context, DroppingARegistrationWaitsForItsRunningCallback) {
  Context c = Context().child();
  std::atomic<bool> started{false}, finished{false};
  std::optional<Context::Registration> reg = c.onDone([&] {
    started = true;
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  std::thread ender([&] { c.cancel(); });
  while (!started) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(finished);
  ender.join();

  Context d = Context().child();
  std::optional<Context::Registration> self;
  int calls = 0;
  self = d.onDone([&] {
    ++calls;
    self.reset();
  });
  d.cancel();
  EXPECT_EQ(calls, 1);
}

TEST(Context, ParentCancelEndsChildsPendingTimer) {
  Context parent = Context().child();
  std::optional<Error> slept;
  auto start = Context::Clock::now();
  runOnPool([&]() -> asio::awaitable<void> {
    Context child = parent.child();
    asio::steady_timer kick(co_await asio::this_coro::executor, 30ms);
    kick.async_wait([&](auto) { parent.cancel(); });
    Status st = co_await sleepFor(child, 30s);
    if (!st) slept = st.error();
  });
  ASSERT_TRUE(slept);
  EXPECT_TRUE(slept->is(kinds::ContextCanceled));
  EXPECT_LT(Context::Clock::now() - start, 10s);
}

// Both ends of a loopback TCP connection on the coroutine's executor.
asio::awaitable<std::pair<tcp::socket, tcp::socket>> loopbackPair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  co_return std::pair{std::move(client), std::move(server)};
}

TEST(Context, ParentCancelEndsChildsPendingSocketRead) {
  Context parent = Context().child();
  boost::system::error_code readError;
  runOnPool([&]() -> asio::awaitable<void> {
    auto [client, server] = co_await loopbackPair();
    Context child = parent.child().child();
    asio::steady_timer kick(server.get_executor(), 30ms);
    kick.async_wait([&](auto) { parent.cancel(); });
    char buf[16];
    auto [ec, n] = co_await bound(child, [&](auto tok) {
      return asio::async_read(server, asio::buffer(buf), tok);  // the client never writes
    });
    readError = ec;
  });
  EXPECT_EQ(readError, asio::error::operation_aborted);
}

TEST(Context, DeadlineEndsSocketRead) {
  boost::system::error_code readError;
  std::optional<Error> why;
  runOnPool([&]() -> asio::awaitable<void> {
    auto [client, server] = co_await loopbackPair();
    Context ctx = Context().withTimeout(50ms);
    char buf[1];
    auto [ec, n] = co_await bound(
        ctx, [&](auto tok) { return server.async_read_some(asio::buffer(buf), tok); });
    readError = ec;
    why = ctx.err();
  });
  EXPECT_EQ(readError, asio::error::operation_aborted);
  ASSERT_TRUE(why);
  EXPECT_TRUE(why->is(kinds::DeadlineExceeded));
}

TEST(Context, EndedContextDoesNotStartTheOperation) {
  Context c = Context().child();
  c.cancel();
  bool started = false;
  runOnPool([&]() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
    auto [ec] = co_await bound(c, [&](auto tok) {
      started = true;
      return t.async_wait(tok);
    });
    EXPECT_EQ(ec, asio::error::operation_aborted);
  });
  EXPECT_FALSE(started);
}

TEST(Waits, AnEarlierContextsEndNeverReachesALaterWait) {
  Context first = Context().child();
  Context second = Context().child();
  Context third = Context().child();
  boost::system::error_code firstError, secondError, thirdError;
  runOnPool(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Waits waits(ex);
        // The first wait completes and its context ends in the same step, so the end arrives
        // only once the second wait runs.
        std::tie(firstError) = co_await waits.run(first, [&](auto tok) {
          return asio::async_initiate<decltype(tok), void(boost::system::error_code)>(
              [&](auto handler) {
                asio::post(ex,
                           [h = std::move(handler)]() mutable { h(boost::system::error_code{}); });
                first.cancel();
              },
              tok);
        });
        asio::steady_timer t(ex, 50ms);
        std::tie(secondError) =
            co_await waits.run(second, [&](auto tok) { return t.async_wait(tok); });
        // The wait's own context still ends it.
        asio::steady_timer kick(ex, 20ms), never(ex, 10s);
        kick.async_wait([&](auto) { third.cancel(); });
        std::tie(thirdError) =
            co_await waits.run(third, [&](auto tok) { return never.async_wait(tok); });
      },
      1);
  EXPECT_FALSE(firstError);
  EXPECT_FALSE(secondError) << secondError.message();
  EXPECT_EQ(thirdError, asio::error::operation_aborted);
}

// One Waits serving one context after another keeps each one's own deadline: an earlier
// context's deadline never ends a later wait, and a later, sooner one ends its own.
TEST(Waits, EachContextsDeadlineEndsOnlyItsOwnWaits) {
  boost::system::error_code farError, afterError, soonError;
  std::optional<Error> soonWhy;
  runOnPool(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Waits waits(ex);
        asio::steady_timer quick(ex, 1ms), brief(ex, 150ms), never(ex, 10s);
        {
          // Gone before its deadline passes, with the timer for it still armed.
          const Context far = Context().withTimeout(100ms);
          std::tie(farError) =
              co_await waits.run(far, [&](auto tok) { return quick.async_wait(tok); });
        }
        const Context plain = Context().child();
        std::tie(afterError) =
            co_await waits.run(plain, [&](auto tok) { return brief.async_wait(tok); });
        const Context soon = Context().withTimeout(50ms);
        std::tie(soonError) =
            co_await waits.run(soon, [&](auto tok) { return never.async_wait(tok); });
        soonWhy = soon.err();
      },
      1);
  EXPECT_FALSE(farError);
  EXPECT_FALSE(afterError) << afterError.message();
  EXPECT_EQ(soonError, asio::error::operation_aborted);
  ASSERT_TRUE(soonWhy);
  EXPECT_TRUE(soonWhy->is(kinds::DeadlineExceeded));
}

// The timer that keeps a deadline goes with its wait (or with unbind, for waits that are kept):
// a finished wait under a far deadline leaves no work that keeps the executor's run going.
TEST(Waits, AFinishedWaitLeavesNoTimerBehind) {
  const auto start = Context::Clock::now();
  asio::io_context io;
  std::optional<Waits> kept;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        kept.emplace(ex);
        asio::steady_timer quick(ex, 1ms);
        co_await bound(Context().withTimeout(30s), [&](auto tok) { return quick.async_wait(tok); });
        quick.expires_after(1ms);
        co_await kept->run(Context().withTimeout(30s),
                           [&](auto tok) { return quick.async_wait(tok); });
        kept->unbind();
      },
      asio::detached);
  io.run();  // returns once no work is left
  EXPECT_TRUE(kept);
  EXPECT_LT(Context::Clock::now() - start, 10s);
}

TEST(Context, ManyChildrenOfALongLivedParentDoNotAccumulate) {
  // Each finished request context must let go of its registration with the service's context.
  Context parent = Context().child();
  for (int i = 0; i < 100000; ++i) {
    Context c = parent.withTimeout(1h);
  }
  int calls = 0;
  auto reg = parent.onDone([&] { ++calls; });
  parent.cancel();
  EXPECT_EQ(calls, 1);
}

TEST(Context, ConcurrentCancelAndWaitsAreSafe) {
  // Many tasks wait on children while other threads cancel: run under TSan to see races.
  for (int round = 0; round < 20; ++round) {
    Context parent = Context().child();
    std::atomic<int> ended{0};
    asio::io_context io;
    for (int i = 0; i < 50; ++i) {
      asio::co_spawn(
          asio::make_strand(io),
          [&, i]() -> asio::awaitable<void> {
            Context c = i % 2 ? parent.child() : parent.withTimeout(20ms);
            Status st = co_await sleepFor(c, 10s);
            if (!st) ++ended;
          },
          asio::detached);
    }
    std::thread canceller([&] {
      std::this_thread::sleep_for(5ms);
      parent.cancel();
    });
    std::vector<std::thread> pool;
    for (int t = 0; t < 3; ++t) pool.emplace_back([&] { io.run(); });
    for (auto& t : pool) t.join();
    canceller.join();
    EXPECT_EQ(ended, 50);
  }
}

}  // namespace
}  // namespace fenra
