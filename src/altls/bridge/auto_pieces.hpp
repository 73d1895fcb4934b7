// Automatic pieces: a site is fetched normally until the network shows that it cuts that site's
// transfers, then in pieces, from one at a time up towards the configured parallel count, and
// normally again (without watching) when pieces fail too. The per-site memory is PieceMarks,
// whose entries expire so that every decision is looked at again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "altls/bridge/piece_settings.hpp"
#include "altls/bridge/pieces.hpp"
#include "altls/bridge/transport.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace fenra::bridge {

// What the automatic mode knows about each site. Safe for concurrent use; calls nothing while
// it holds its lock.
class PieceMarks {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a mark counts after its last change; zero or less means an hour.
  std::chrono::nanoseconds TTL{0};
  // The clock; the steady clock when absent.
  std::function<Clock::time_point()> Now;

  // Replaces the site's whole mark by a fresh one of that state.
  void Set(const std::string& host, PieceState state);
  PieceState State(const std::string& host);
  // The parallel count for the site's next pieced transfer: its level, at most cap; 1 when
  // it has none.
  std::int64_t Level(const std::string& host, std::int64_t cap);
  // A pieced transfer reached its end: the level doubles, up to cap and below a ceiling.
  void Climbed(const std::string& host, std::int64_t cap);
  // A pieced transfer at that level failed: back to 1, and that level becomes the ceiling.
  void Fell(const std::string& host, std::int64_t level);
  void Forget();
  // The sites whose live mark has that state, sorted.
  std::vector<std::string> Names(PieceState state);

  // At most this many sites are kept; beyond it the expired marks go, and when all are live the
  // whole table.
  static constexpr std::size_t maxSites = 4096;

 private:
  struct mark {
    PieceState state = UnmarkedSite;
    Clock::time_point until{};
    std::int64_t level = 0;
    std::int64_t ceil = 0;
  };
  Clock::time_point now() const;
  std::chrono::nanoseconds ttl() const;
  // The live mark of the host, or an all-zero one. Under mu.
  mark live(const std::string& host, Clock::time_point at) const;
  // Stores a mark, keeping the table within its bound. Under mu.
  void store(const std::string& host, mark m, Clock::time_point at);

  std::mutex mu;
  std::unordered_map<std::string, mark> marks_;
};

// Callbacks of a watched body; exactly one of them fires per body, or none when it is closed
// (destroyed) before its end.
struct BodyWatch {
  std::chrono::nanoseconds gap{0};
  std::function<void()> onStall;
  std::function<void()> onError;
  std::function<void()> onDone;
};

// The response with a stall watch on its body: when a read waits for the site longer than the
// gap, the watch cuts the transfer (the pending read fails) and calls onStall. Only time spent
// waiting for the site counts: a browser that stops reading (a paused video) says nothing about
// the network. Every read of the inner body uses bodyCtx (whatever context the caller gives),
// which the watch ends to cut the transfer, and which should end with the request.
std::unique_ptr<OriginResponse> watchedBody(std::unique_ptr<OriginResponse> res, BodyWatch watch,
                                            Context bodyCtx);

// Whether pieces could take over the rest of this answer to req if its transfer stopped: a GET
// without Range answered 200 with a known, non-zero length, unencoded, not a stream type, by a
// site that serves ranges (Accept-Ranges: bytes) and names the version (ETag or Last-Modified)
// for If-Range. Only such transfers are watched: a stream, or an answer of unknown length, may
// be quiet for as long as it likes, and pieces could not continue it anyway.
bool continuable(const OriginRequest& req, const OriginResponse& res);

inline constexpr std::chrono::seconds defaultStallGap{6};

class AutoTransport : public Transport {
 public:
  // cap: the parallel ceiling; gap zero or less means six seconds.
  AutoTransport(std::shared_ptr<Transport> plain, std::shared_ptr<PiecedTransport> pieced,
                std::shared_ptr<PieceMarks> marks, std::int64_t cap, std::chrono::nanoseconds gap,
                std::function<void(const std::string&, PieceState)> onMark);

  asio::awaitable<Result<std::unique_ptr<OriginResponse>>> RoundTrip(OriginRequest& req) override;
  std::unique_ptr<OriginHold> newHold() override { return plain_->newHold(); }
  void closeIdle() override;
  // Only the plain transport keeps connections.
  void adoptIdle(const std::string& host, std::unique_ptr<OriginStream> stream) override {
    plain_->adoptIdle(host, std::move(stream));
  }

  Transport* plain() const { return plain_.get(); }
  PiecedTransport* pieced() const { return pieced_.get(); }
  std::chrono::nanoseconds stallGap() const;

 private:
  // An unmarked site's GET or HEAD: its answer raced by pieces once nothing of it has come for
  // the stall gap.
  asio::awaitable<Result<std::unique_ptr<OriginResponse>>> raced(OriginRequest& req,
                                                                 const std::string& host);
  asio::awaitable<Result<std::unique_ptr<OriginResponse>>> piecedWatched(OriginRequest& req,
                                                                         const std::string& host);
  // What a pieced transfer at that level did to the site: a failure blocks it; a transfer is
  // watched, and its end lets the next one climb.
  Result<std::unique_ptr<OriginResponse>> finishPieced(OriginRequest& req, const std::string& host,
                                                       std::int64_t level,
                                                       Result<std::unique_ptr<OriginResponse>> res);
  void mark(const std::string& host, PieceState state);

  std::shared_ptr<Transport> plain_;
  std::shared_ptr<PiecedTransport> pieced_;
  std::shared_ptr<PieceMarks> marks_;
  std::int64_t cap_;
  std::chrono::nanoseconds gap_;
  std::function<void(const std::string&, PieceState)> onMark_;
};

}  // namespace fenra::bridge
