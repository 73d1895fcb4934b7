/*
 * Remembers, under one lock, the last reported outcome and its time per name; a suppressed repeat
 * leaves that time alone, so a steady stream still passes once per window.
 */
#include "altls/bridge/repeat_filter.hpp"

namespace fenra::bridge {

bool RepeatFilter::first(std::string_view name, std::string_view outcome) {
  const Instant now = clockOf(now_);
  std::lock_guard lock(mu_);
  auto it = last_.find(std::string(name));
  if (it != last_.end()) {
    if (it->second.outcome == outcome && now - it->second.at < window_) return false;
    it->second = Last{std::string(outcome), now};
    return true;
  }
  if (last_.size() >= maxNames) last_.clear();
  last_.emplace(std::string(name), Last{std::string(outcome), now});
  return true;
}

}  // namespace fenra::bridge
