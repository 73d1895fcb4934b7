// The limits on a site's answer header while the plain transport waits for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "altls/bridge/conn_timer.hpp"
#include "altls/bridge/origin_conn.hpp"
#include "common/context.hpp"

namespace fenra::bridge {

// The limits on an answer's header, on the exchange's own timer: the answer limit, which
// closes the connection (ending the read) when it passes, and with a stall gap the check, once
// a second, that something still arrives, which tells onStall once when nothing has.
struct AnswerLimit {
  OriginConn* conn;
  ConnTimer* timer;
  Context::Clock::time_point deadline;
  std::chrono::nanoseconds stallGap{0};
  const std::function<void()>* onStall = nullptr;
  std::uint64_t seen = 0;
  Context::Clock::time_point seenAt{};
  bool hasPassed = false;

  static constexpr std::chrono::nanoseconds tick = std::chrono::seconds(1);

  void arm(Context::Clock::time_point now);
  void next(Context::Clock::time_point now);
  void operator()();
};

}  // namespace fenra::bridge
