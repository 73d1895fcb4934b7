// Fetching a response in pieces: for networks that cut a connection after its first kilobytes,
// one browser GET becomes a series of range requests, each on a verified connection of its own,
// several at a time, and the browser gets one ordinary, complete 200 response.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "altls/bridge/piece_settings.hpp"
#include "altls/bridge/transport.hpp"
#include "common/error.hpp"
#include "common/io_threads.hpp"

namespace fenra::bridge {

// A Content-Range value "bytes start-end/total"; total is -1 when the site gave "*".
struct ContentRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t total = -1;
  friend bool operator==(const ContentRange&, const ContentRange&) = default;
};

// Strict: "bytes " exactly, decimal 64-bit numbers without signs or white space inside,
// end >= start, a total of "*" or greater than end. Surrounding white space is allowed.
std::optional<ContentRange> parseContentRange(std::string_view text);

// The parallel count of one transfer: the override when above 0, else the configured count
// when above 0, else 1.
std::int64_t parallelFrom(std::int64_t override, std::int64_t configured);

// The request for bytes first..last (inclusive) of the browser's already rewritten request:
// Range set, Accept-Encoding "identity", the browser's If-Range replaced by the validator (none
// when it is empty); every other field as the browser sent it. The copy has no context, upload,
// hold or timer: the caller gives it its own context.
OriginRequest pieceRequest(const OriginRequest& req, std::int64_t first, std::int64_t last,
                           std::string_view validator);

// Whether the request asks for the whole of a file: a GET without an upload and without a Range
// of its own, the only request pieces may take over.
bool wholeFileGet(const OriginRequest& req);

// Which version of a file a response carries, by its validators. Every piece of a transfer must
// carry the first one's.
struct PieceVersion {
  std::string etag;
  std::string lastModified;
  static PieceVersion of(const ResponseHead& head);
  // The If-Range value that asks for the same version: a strong ETag, else Last-Modified
  // (empty when there is neither).
  std::string ifRange() const;
  friend bool operator==(const PieceVersion&, const PieceVersion&) = default;
};

// Turns a browser GET without Range into pieces through `base` (which should not keep
// connections, so every piece is a new verified one); everything else goes to `base` as it is.
// The transfer's scheduling and delivery run on the executor of the request's coroutine, which
// must not run them on two threads at once (a connection's strand, or a one-thread io_context).
class PiecedTransport : public Transport {
 public:
  // The settings must be normalised (size 1024..65536, parallel 1..16, pause 0..5s). The first
  // piece goes through base, the others through later (base when null): a transfer's connections
  // after its first need not be reported one by one. With threads, each later piece is fetched
  // whole (dial, handshake, bytes) on one of them, and later must be safe to use from several
  // threads at once; without, on the request's executor.
  PiecedTransport(std::shared_ptr<Transport> base, Pieces pieces,
                  std::shared_ptr<Transport> later = nullptr,
                  std::shared_ptr<IoThreads> threads = nullptr);

  asio::awaitable<Result<std::unique_ptr<OriginResponse>>> RoundTrip(OriginRequest& req) override;
  // With a parallel count for this request only (0: the configured one).
  asio::awaitable<Result<std::unique_ptr<OriginResponse>>> RoundTripWith(OriginRequest& req,
                                                                         std::int64_t parallel);

  // The bytes from..total-1 of the response to req that began with version, as a body fetched
  // in pieces (its header is empty: the caller has one). The browser's request is copied.
  asio::awaitable<std::unique_ptr<OriginResponse>> RestFrom(const OriginRequest& req,
                                                            std::int64_t from, std::int64_t total,
                                                            PieceVersion version,
                                                            std::int64_t parallel);

  void closeIdle() override {
    base_->closeIdle();
    later_->closeIdle();
  }

  Transport* base() const { return base_.get(); }
  // Connections made for pieces so far.
  std::uint64_t connectionsMade() const override;
  const Pieces& pieces() const { return pieces_; }
  // Schedulers and piece fetches of this transport's transfers still running.
  std::size_t running() const { return running_->load(); }

 private:
  std::shared_ptr<Transport> base_;
  std::shared_ptr<Transport> later_;
  std::shared_ptr<IoThreads> threads_;
  Pieces pieces_;
  std::shared_ptr<std::atomic<std::size_t>> running_;
};

// Whether the response is a transfer in pieces (not a site's own answer passed through).
bool piecedFetch(const OriginResponse& res);

// How many times a piece is asked for, and how long each attempt may take.
inline constexpr int pieceAttempts = 3;
inline constexpr std::chrono::seconds pieceAttemptLimit{15};

}  // namespace fenra::bridge
