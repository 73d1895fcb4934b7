#include "common/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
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

TEST(Context, DeadlineFiresAndIsInherited) {
  Context parent = Context().withTimeout(50ms);
  Context later = parent.withTimeout(10s);
  EXPECT_EQ(later.deadline(), parent.deadline());  // the earlier deadline wins
  std::atomic<bool> fired{false};
  auto reg = later.onDone([&] { fired = true; });
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired);
  EXPECT_TRUE(parent.err()->is(kinds::DeadlineExceeded));
  EXPECT_TRUE(later.err()->is(kinds::DeadlineExceeded));
  EXPECT_TRUE(Context().withTimeout(-1s).done());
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

TEST(RebindingWaits, AnEarlierContextsEndNeverReachesALaterWait) {
  Context first = Context().child();
  Context second = Context().child();
  Context third = Context().child();
  boost::system::error_code firstError, secondError, thirdError;
  runOnPool(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        RebindingWaits waits(ex);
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
