// The bound on browser connections: listeners stop accepting at the limit and go on as soon as
// a connection closes; a listener with the limit reached really leaves the next one waiting.
#include "altls/bridge/accept_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "altls/bridge/http_server.hpp"
#include "support/io_runner.hpp"

namespace fenra::bridge {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

TEST(ConnLimit, TakesUpToTheLimitThenWaitsForAClose) {
  test::IoRunner io;
  auto limit = std::make_shared<ConnLimit>(2);
  auto a = io.run(limit->take(Context()));
  auto b = io.run(limit->take(Context()));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(limit->open(), 2u);
  auto full = io.run(limit->take(Context().withTimeout(100ms)));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().message().ends_with("context deadline exceeded"));
  const Context bg;
  auto waiting = asio::co_spawn(io.context(), limit->take(bg), asio::use_future);
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  *a = ConnLimit::Ticket();  // one closes: the waiting one gets its place
  auto c = waiting.get();
  ASSERT_TRUE(c);
  EXPECT_EQ(limit->open(), 2u);
  *b = ConnLimit::Ticket();
  *c = ConnLimit::Ticket();
  EXPECT_EQ(limit->open(), 0u);
}

// Waiters on executors of their own are woken by the close itself: each context is only polled
// for work that is ready, never run until a timer fires, and still the next waiter gets the room
// each time one closes. A waiter whose executor went away with it is no longer woken.
TEST(ConnLimit, ACloseWakesAWaiterOnItsOwnExecutor) {
  auto limit = std::make_shared<ConnLimit>(1);
  const Context ctx;  // outlives every waiter: take keeps a reference to it
  asio::io_context holder;
  auto first = asio::co_spawn(holder, limit->take(ctx), asio::use_future);
  holder.poll();
  auto held = first.get();
  ASSERT_TRUE(held);
  {
    asio::io_context gone;
    auto never = asio::co_spawn(gone, limit->take(ctx), asio::use_future);
    gone.poll();
    EXPECT_EQ(never.wait_for(0ms), std::future_status::timeout);
  }
  asio::io_context one, two;
  auto a = asio::co_spawn(one, limit->take(ctx), asio::use_future);
  auto b = asio::co_spawn(two, limit->take(ctx), asio::use_future);
  one.poll();
  two.poll();
  EXPECT_EQ(a.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(b.wait_for(0ms), std::future_status::timeout);
  std::thread([&] { *held = ConnLimit::Ticket(); }).join();  // a close on another thread
  one.poll();
  two.poll();
  const bool aFirst = a.wait_for(0ms) == std::future_status::ready;
  auto& winner = aFirst ? a : b;
  auto& loser = aFirst ? b : a;
  ASSERT_EQ(winner.wait_for(0ms), std::future_status::ready);
  EXPECT_EQ(loser.wait_for(0ms), std::future_status::timeout);  // no room for two
  auto got = winner.get();
  ASSERT_TRUE(got);
  *got = ConnLimit::Ticket();
  one.poll();
  two.poll();
  ASSERT_EQ(loser.wait_for(0ms), std::future_status::ready);
  auto last = loser.get();
  ASSERT_TRUE(last);
  EXPECT_EQ(limit->open(), 1u);
}

TEST(ConnLimit, AListenerAtTheLimitLeavesTheNextConnectionWaiting) {
  test::IoRunner io;
  tcp::acceptor listener(io.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto limit = std::make_shared<ConnLimit>(1);
  const Context ctx = Context().child();
  std::atomic<int> served = 0;
  ServeSocket serve = [&served](tcp::socket s) -> asio::awaitable<void> {
    ++served;
    // Holds the connection until the client closes it.
    char byte;
    (void)co_await s.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
  };
  auto loop =
      asio::co_spawn(io.context(), acceptLoop(listener, ctx, limit, serve), asio::use_future);
  auto connect = [&] {
    tcp::socket s(io.context());
    s.connect(listener.local_endpoint());
    return s;
  };
  auto first = connect();
  auto second = connect();  // the system's backlog takes it; the bridge does not yet
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(served.load(), 1);
  first.close();
  for (int i = 0; i < 100 && served.load() < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(served.load(), 2);
  ctx.cancel();
  EXPECT_FALSE(loop.get());
  second.close();
  io.stop();
}

}  // namespace
}  // namespace fenra::bridge
