/*
 * Decides under one mutex whether a site named by a page is verified, dialled once more or left
 * alone, and hands out the pins a finished verification stored. Only next creates entries, so done
 * must follow it.
 */
#include "altls/bridge/verified_ahead.hpp"

namespace fenra::bridge {

AheadStep VerifiedAhead::next(const std::string& host, std::size_t part, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = sites_.find(host);
  if (it == sites_.end() || now - it->second.begun >= quiet) {
    if (part != 1) return AheadStep::none;  // its first part was dropped: the browser has it
    if (it == sites_.end() && sites_.size() >= maxSites) sites_.clear();
    sites_[host] = Entry{now, 1, std::nullopt, {}};
    return AheadStep::verify;
  }
  // With dials at 1, part 2 dials and makes it 2; another page's part 2 then gets none.
  if (part <= it->second.dials || now - it->second.begun >= life) return AheadStep::none;
  ++it->second.dials;
  return AheadStep::dial;
}

void VerifiedAhead::done(const std::string& host, sources::PinSet pins, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = sites_.find(host);
  // The table may have been cleared since next made the entry.
  if (it == sites_.end()) return;
  it->second.pins = std::move(pins);
  it->second.verified = now;
}

std::optional<sources::PinSet> VerifiedAhead::take(const std::string& host, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = sites_.find(host);
  if (it == sites_.end() || !it->second.pins || now - it->second.verified >= life) {
    return std::nullopt;
  }
  return it->second.pins;
}

}  // namespace fenra::bridge
