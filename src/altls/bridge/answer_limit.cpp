#include "altls/bridge/answer_limit.hpp"

#include <algorithm>

namespace fenra::bridge {

using Clock = Context::Clock;

void AnswerLimit::arm(Clock::time_point now) {
  sentAt = seen = conn->stream->received();
  seenAt = now;
  next(now);
}

void AnswerLimit::next(Clock::time_point now) {
  timer->set(ConnTimer::answer,
             stallGap.count() > 0 ? std::min(deadline, now + std::min(tick, stallGap)) : deadline,
             *this);
}

void AnswerLimit::operator()() {
  const auto now = Clock::now();
  if (now >= deadline) {
    hasPassed = true;
  } else {
    const std::uint64_t got = conn->stream->received();
    if (got != seen) {
      seen = got;
      seenAt = now;
    } else if (got > sentAt && now - seenAt >= stallGap) {
      stalled = true;
    }
    if (!stalled) {
      next(now);
      return;
    }
  }
  boost::system::error_code ignored;
  conn->stream->close(ignored);
}

}  // namespace fenra::bridge
