// The connections the plain transport keeps between requests: idle ones per site in a shared
// pool, and the one each browser connection's hold keeps for its next request.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "altls/bridge/origin_conn.hpp"
#include "altls/bridge/transport.hpp"

namespace fenra::bridge {

struct PlainHold;

// Connections taken out of the pool under its lock, closed once the lock is released.
using Dropped = std::vector<std::unique_ptr<OriginConn>>;

// The plain transport's connections: the shared idle pool, and the ones browser connections'
// holds keep between their requests.
struct OriginPool {
  // Guards idle, idleTotal, swept, held, heldPerHost and every hold's host, conn and links.
  std::mutex mu;
  // Each site's idle connections, longest idle first; a site with none has no entry.
  std::unordered_map<std::string, std::vector<std::unique_ptr<OriginConn>>> idle;
  std::size_t idleTotal = 0;
  Context::Clock::time_point swept{};
  // The holds that keep a connection now (linked through the holds themselves, so keeping one
  // costs no allocation), and how many of them keep one to each site.
  PlainHold* held = nullptr;
  std::size_t heldCount = 0;
  std::unordered_map<std::string, std::size_t> heldPerHost;
  std::atomic<std::uint64_t> made{0};
  PlainTransportOptions options;

  bool usable(OriginConn& c, Context::Clock::time_point now) const {
    return now - c.idleSince < options.idleTimeout && c.looksAlive();
  }

  std::unique_ptr<OriginConn> take(const std::string& host, PlainHold* hold);
  void put(const std::string& host, std::unique_ptr<OriginConn> c, PlainHold* hold);
  void release(PlainHold& hold);
  void closeIdle();

 private:
  void link(PlainHold& h);
  void unlink(PlainHold& h);
  std::unique_ptr<OriginConn> unhold(PlainHold& h);
  bool keep(PlainHold& h, const std::string& host, std::unique_ptr<OriginConn>& c);

  void addIdle(const std::string& host, std::unique_ptr<OriginConn> c, Dropped& dropped);
  void sweepExpired(Context::Clock::time_point now, Dropped& dropped);
  void dropLongestIdle(Dropped& dropped);
};

struct PlainHold final : OriginHold {
  explicit PlainHold(std::shared_ptr<OriginPool> p) : OriginHold(p.get()), pool(std::move(p)) {}
  ~PlainHold() override { pool->release(*this); }
  void rest() override {
    std::lock_guard lock(pool->mu);
    if (conn) conn->rest();
  }

  const std::shared_ptr<OriginPool> pool;
  std::string host;                  // guarded by pool->mu
  std::unique_ptr<OriginConn> conn;  // guarded by pool->mu
  // Neighbours among the pool's holds that keep a connection; guarded by pool->mu.
  PlainHold* prev = nullptr;
  PlainHold* next = nullptr;
};

}  // namespace fenra::bridge
