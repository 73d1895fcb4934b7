/*
 * Watches the wait for an answer header: arm records the bytes received so far, and each timer
 * firing closes the connection at the deadline or compares the count and sets the next firing.
 */
#include "altls/bridge/answer_limit.hpp"

#include <algorithm>

namespace fenra::bridge {

using Clock = Context::Clock;

void AnswerLimit::arm(Clock::time_point now) {
  seen = conn->stream->received();
  seenAt = now;
  // A zero gap keeps operator() from calling a missing callback.
  if (onStall == nullptr || !*onStall) stallGap = {};
  next(now);
}

void AnswerLimit::next(Clock::time_point now) {
  // With a 5 s gap and 2.5 s left, it fires after 1, 2 and 2.5 s.
  timer->set(ConnTimer::answer,
             stallGap.count() > 0 ? std::min(deadline, now + std::min(tick, stallGap)) : deadline,
             *this);
}

void AnswerLimit::operator()() {
  const auto now = Clock::now();
  if (now >= deadline) {
    hasPassed = true;
    boost::system::error_code ignored;
    conn->stream->close(ignored);
    return;
  }
  const std::uint64_t got = conn->stream->received();
  if (got != seen) {
    seen = got;
    seenAt = now;
  } else if (stallGap.count() > 0 && now - seenAt >= stallGap) {
    stallGap = {};  // once
    (*onStall)();
  }
  next(now);
}

}  // namespace fenra::bridge
