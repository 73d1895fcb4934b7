#include "altls/bridge/origin_pool.hpp"

#include <algorithm>
#include <iterator>

namespace fenra::bridge {

void OriginPool::link(PlainHold& h) {
  h.prev = nullptr;
  h.next = held;
  if (held != nullptr) held->prev = &h;
  held = &h;
  ++heldCount;
}

void OriginPool::unlink(PlainHold& h) {
  (h.prev != nullptr ? h.prev->next : held) = h.next;
  if (h.next != nullptr) h.next->prev = h.prev;
  h.prev = h.next = nullptr;
  --heldCount;
}

// Takes a hold's connection out of it (null when it has none).
std::unique_ptr<OriginConn> OriginPool::unhold(PlainHold& h) {
  if (!h.conn) return nullptr;
  unlink(h);
  if (auto it = heldPerHost.find(h.host); it != heldPerHost.end() && --it->second == 0) {
    heldPerHost.erase(it);
  }
  return std::move(h.conn);
}

// Gives an empty hold the connection, unless the site has as many held connections as it may.
bool OriginPool::keep(PlainHold& h, const std::string& host, std::unique_ptr<OriginConn>& c) {
  auto& n = heldPerHost[host];
  if (n >= options.maxHeldPerHost) {
    if (n == 0) heldPerHost.erase(host);
    return false;
  }
  ++n;
  link(h);
  h.host = host;
  h.conn = std::move(c);
  return true;
}

std::unique_ptr<OriginConn> OriginPool::take(const std::string& host, PlainHold* hold) {
  Dropped dropped;
  std::lock_guard lock(mu);
  const auto now = Context::Clock::now();
  if (hold != nullptr && hold->conn && hold->host == host) {
    auto c = unhold(*hold);
    if (usable(*c, now)) return c;
    dropped.push_back(std::move(c));
  }
  auto it = idle.find(host);
  if (it == idle.end()) return nullptr;
  std::unique_ptr<OriginConn> out;
  while (!it->second.empty()) {
    auto c = std::move(it->second.back());
    it->second.pop_back();
    --idleTotal;
    if (usable(*c, now)) {
      out = std::move(c);
      break;
    }
    dropped.push_back(std::move(c));
  }
  if (it->second.empty()) idle.erase(it);
  return out;
}

void OriginPool::put(const std::string& host, std::unique_ptr<OriginConn> c, PlainHold* hold) {
  if (!options.keepAlive || options.maxIdlePerHost == 0) return;
  c->idleSince = Context::Clock::now();
  Dropped dropped;
  std::lock_guard lock(mu);
  if (hold != nullptr) {
    // A hold keeps one connection: the one it had before (to another site) goes to the pool.
    if (auto old = unhold(*hold)) addIdle(hold->host, std::move(old), dropped);
    if (keep(*hold, host, c)) return;
  }
  addIdle(host, std::move(c), dropped);
}

void OriginPool::release(PlainHold& hold) {
  Dropped dropped;
  std::lock_guard lock(mu);
  if (auto c = unhold(hold)) addIdle(hold.host, std::move(c), dropped);
}

// Into the shared pool when its site and the pool have room; otherwise the connection goes to
// `dropped`. The pool is swept of expired connections at most four times an idle timeout, so
// a site left long ago does not keep its sockets (which it has likely closed at its end).
void OriginPool::addIdle(const std::string& host, std::unique_ptr<OriginConn> c, Dropped& dropped) {
  const auto now = Context::Clock::now();
  if (now - swept >= options.idleTimeout / 4) sweepExpired(now, dropped);
  const auto site = idle.find(host);
  const std::size_t forSite = site == idle.end() ? 0 : site->second.size();
  if (forSite >= options.maxIdlePerHost || options.maxIdleTotal == 0) {
    dropped.push_back(std::move(c));
    return;
  }
  if (idleTotal >= options.maxIdleTotal) dropLongestIdle(dropped);
  idle[host].push_back(std::move(c));
  ++idleTotal;
}

void OriginPool::sweepExpired(Context::Clock::time_point now, Dropped& dropped) {
  swept = now;
  for (auto it = idle.begin(); it != idle.end();) {
    auto& list = it->second;
    const auto expired = std::stable_partition(list.begin(), list.end(), [&](const auto& c) {
      return now - c->idleSince < options.idleTimeout;
    });
    for (auto e = expired; e != list.end(); ++e) dropped.push_back(std::move(*e));
    idleTotal -= static_cast<std::size_t>(list.end() - expired);
    list.erase(expired, list.end());
    it = list.empty() ? idle.erase(it) : std::next(it);
  }
}

void OriginPool::dropLongestIdle(Dropped& dropped) {
  auto oldest = idle.end();
  for (auto it = idle.begin(); it != idle.end(); ++it) {
    // Each site's list is in the order its connections came: its first is its longest idle.
    if (oldest == idle.end() || it->second.front()->idleSince < oldest->second.front()->idleSince) {
      oldest = it;
    }
  }
  if (oldest == idle.end()) return;
  auto& list = oldest->second;
  dropped.push_back(std::move(list.front()));
  list.erase(list.begin());
  --idleTotal;
  if (list.empty()) idle.erase(oldest);
}

void OriginPool::closeIdle() {
  std::unordered_map<std::string, std::vector<std::unique_ptr<OriginConn>>> gone;
  Dropped dropped;
  std::lock_guard lock(mu);
  gone.swap(idle);
  idleTotal = 0;
  while (held != nullptr) {
    dropped.push_back(std::move(held->conn));
    unlink(*held);
  }
  heldPerHost.clear();
}

}  // namespace fenra::bridge
