// The connection timer: limits that move cost nothing, and each passed limit acts once, in time.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "altls/bridge/conn_timer.hpp"

namespace fenra::bridge {
namespace {

using namespace std::chrono_literals;
using Clock = ConnTimer::Clock;

struct Fired {
  std::vector<std::pair<std::string, Clock::duration>> events;
  Clock::time_point t0 = Clock::now();
  std::string name;

  void operator()() { events.emplace_back(name, Clock::now() - t0); }
};

// Runs the context's handlers for a while.
void runFor(asio::io_context& io, Clock::duration until) {
  io.run_for(until);
  io.restart();
}

TEST(ConnTimer, ALimitRenewedInTimeNeverActs) {
  asio::io_context io;
  auto timer = std::make_shared<ConnTimer>(io.get_executor());
  Fired f;
  f.name = "request";
  // Renewed every 20 ms to 200 ms ahead, for 300 ms: it never passes.
  asio::steady_timer tick(io);
  int ticks = 0;
  std::function<void()> renew = [&] {
    timer->set(ConnTimer::request, Clock::now() + 200ms, f);
    if (++ticks < 15) {
      tick.expires_after(20ms);
      tick.async_wait([&](boost::system::error_code) { renew(); });
    }
  };
  renew();
  runFor(io, 300ms);
  EXPECT_TRUE(f.events.empty());
  // Left alone, it passes once, 200 ms after its last renewal.
  runFor(io, 1s);
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_GE(f.events[0].second, 480ms);
  EXPECT_LT(f.events[0].second, 1s);
  timer->shutdown();
}

TEST(ConnTimer, AnEarlierLimitSetWhileWaitingActsFirstAndEachSlotActsOnce) {
  asio::io_context io;
  auto timer = std::make_shared<ConnTimer>(io.get_executor());
  Fired late, early, cleared;
  late.name = "late";
  early.name = "early";
  cleared.name = "cleared";
  timer->set(ConnTimer::request, Clock::now() + 600ms, late);
  timer->set(ConnTimer::answer, Clock::now() + 50ms, early);
  timer->set(ConnTimer::watch, Clock::now() + 100ms, cleared);
  timer->clear(ConnTimer::watch);
  {
    // A limit armed for a scope is cleared when the scope ends.
    const auto armed = timer->armed(ConnTimer::rest, Clock::now() + 100ms, cleared);
  }
  runFor(io, 300ms);
  ASSERT_EQ(early.events.size(), 1u);
  EXPECT_GE(early.events[0].second, 50ms);
  EXPECT_LT(early.events[0].second, 300ms);
  EXPECT_TRUE(late.events.empty());
  runFor(io, 1s);
  EXPECT_EQ(late.events.size(), 1u);
  EXPECT_EQ(early.events.size(), 1u);
  EXPECT_TRUE(cleared.events.empty());
  timer->shutdown();
}

TEST(ConnTimer, NothingActsAfterShutdownOrOnceTheTimerIsGone) {
  asio::io_context io;
  Fired f;
  {
    auto timer = std::make_shared<ConnTimer>(io.get_executor());
    timer->set(ConnTimer::request, Clock::now() + 30ms, f);
    timer->shutdown();
    timer->set(ConnTimer::answer, Clock::now() + 30ms, f);
  }
  {
    auto timer = std::make_shared<ConnTimer>(io.get_executor());
    timer->set(ConnTimer::request, Clock::now() + 30ms, f);
  }
  runFor(io, 150ms);
  EXPECT_TRUE(f.events.empty());
}

}  // namespace
}  // namespace fenra::bridge
