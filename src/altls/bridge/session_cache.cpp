#include "altls/bridge/session_cache.hpp"

#include <ctime>
#include <vector>

namespace fenra::bridge {

namespace {

// Whether the server still takes the session by its own word: the lifetime it gave (a ticket's
// lifetime hint, or the library's default) counted from the session's time.
bool serverTakes(SSL_SESSION* s) {
  if (SSL_SESSION_is_resumable(s) == 0) return false;
  const auto made = static_cast<std::time_t>(SSL_SESSION_get_time(s));
  const auto lifetime = static_cast<std::time_t>(SSL_SESSION_get_timeout(s));
  return std::time(nullptr) < made + lifetime;
}

}  // namespace

SessionCache::SessionCache(std::size_t perSite, std::size_t sites, std::chrono::seconds maxAge)
    : perSite_(perSite == 0 ? 1 : perSite), sites_(sites == 0 ? 1 : sites), maxAge_(maxAge) {}

SessionCache::Offer SessionCache::take(const std::string& host, const sources::PinSet& pins) {
  std::vector<Kept> gone;  // freed once the lock is released
  std::lock_guard lock(mu_);
  const auto it = at_.find(host);
  if (it == at_.end()) return {};
  auto& site = it->second;
  if (site.pins != pins.String()) {
    for (auto& k : site.sessions) gone.push_back(std::move(k));
    at_.erase(it);
    return {};
  }
  const auto now = Clock::now();
  while (!site.sessions.empty()) {
    auto& newest = site.sessions.back();
    if (now - newest.checkedAt < maxAge_ && serverTakes(newest.session.get())) {
      // A copy for each connection: OpenSSL marks a connection's session as not resumable when
      // it ends without a TLS close, which a piece's often does (the network cut it, or it was
      // closed once its bytes were in). Shared, the first such end spoilt the session for every
      // piece after it: 20 of 64 pieces resumed, 6 of 64 in the next transfer.
      SessionPtr copy(SSL_SESSION_dup(newest.session.get()));
      if (copy) return Offer{std::move(copy), newest.checkedAt};
    }
    gone.push_back(std::move(newest));
    site.sessions.pop_back();
  }
  at_.erase(it);
  return {};
}

void SessionCache::put(const std::string& host, const sources::PinSet& pins, SessionPtr session,
                       Clock::time_point checkedAt) {
  // The connection that got it keeps using (and may spoil) the one it has: a copy is kept.
  SessionPtr copy(session ? SSL_SESSION_dup(session.get()) : nullptr);
  if (!copy) return;
  std::vector<Kept> gone;
  std::unordered_map<std::string, Site> table;
  std::lock_guard lock(mu_);
  if (at_.size() >= sites_ && !at_.contains(host)) table.swap(at_);
  auto& site = at_[host];
  const std::string text = pins.String();
  if (site.pins != text) {
    for (auto& k : site.sessions) gone.push_back(std::move(k));
    site.sessions.clear();
    site.pins = text;
  }
  site.sessions.push_back(Kept{std::move(copy), checkedAt});
  while (site.sessions.size() > perSite_) {
    gone.push_back(std::move(site.sessions.front()));
    site.sessions.pop_front();
  }
}

void SessionCache::drop(const std::string& host) {
  Site gone;
  std::lock_guard lock(mu_);
  if (auto it = at_.find(host); it != at_.end()) {
    gone = std::move(it->second);
    at_.erase(it);
  }
}

}  // namespace fenra::bridge
