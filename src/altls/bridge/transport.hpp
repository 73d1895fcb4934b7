// Transports carry a rewritten request to its site and bring the response back as a stream.
// The plain transport keeps verified TLS connections to each site for reuse.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "altls/bridge/any_stream.hpp"
#include "altls/bridge/origin.hpp"
#include "altls/bridge/response_head.hpp"
#include "altls/bridge/verified_dialer.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace fenra::bridge {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Where the transport reads a request's upload from, piece by piece.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next bytes into buf; 0 at the end of the body.
  virtual asio::awaitable<Result<std::size_t>> read(const Context& ctx,
                                                    asio::mutable_buffer buf) = 0;
  // Fields sent after a chunked body; complete once read returned 0.
  virtual std::vector<std::pair<std::string, std::string>> trailers() { return {}; }
};

// A browser connection's claim on the origin connection its last request used, so that its next
// request to the same site goes out on that one. A browser with many connections open to a site
// then has an origin connection for each, instead of a new handshake for every request the
// shared idle pool has no room for. The connection goes to the pool when the hold goes.
class OriginHold {
 public:
  virtual ~OriginHold() = default;
  // What made the hold (a transport's pool): a transport takes only the holds it made, which a
  // browser connection keeps across a change of transport.
  const void* owner() const { return owner_; }
  // The browser connection has gone quiet: the connection kept for it gives back what it can
  // make again for the next request.
  virtual void rest() {}

 protected:
  explicit OriginHold(const void* owner) : owner_(owner) {}

 private:
  const void* owner_;
};

struct OriginRequest {
  // Already rewritten: the method, the target in origin form, HTTP/1.1, and the fields in the
  // order they go on the wire. Host is the bare site name; no hop-by-hop fields and no framing
  // fields (the transport frames the body itself and ends the header). Kept as fields until the
  // transport writes them, so a piece replaces its Range without reading text.
  http::request_header<> head;
  // The site in host-only form; connections are kept per site.
  std::string host;
  // The upload, or null. With a known length it is sent with Content-Length, otherwise chunked.
  BodySource* body = nullptr;
  std::optional<std::uint64_t> contentLength;
  // The browser waits for "100 Continue" before it sends the body: the site is asked the same
  // (Expect: 100-continue), and the body goes out only after the site's 100, or after a short
  // wait for a site that ignores the expectation. A final answer instead ends the request
  // without the body, so a site that refuses an upload does so before it is sent.
  bool expectContinue = false;
  // Called for each informational (1xx) answer other than 101 before the final one.
  std::function<asio::awaitable<void>(const ResponseHead&)> onInformational;
  // Every wait of the exchange ends with it (the browser going away cancels it).
  Context ctx;
  // The browser connection's hold, made by the same transport's newHold, or null.
  OriginHold* hold = nullptr;
  // When positive: onHeadStall is called, once, when nothing has arrived for this long while
  // the answer header is awaited; the read goes on until the answer limit. Nothing arriving
  // cannot tell a network that went silent from a site still making its answer (the tickets a
  // TLS 1.3 site sends after its handshake make even a half-arrived header no proof), so the
  // transport gives up on neither: the caller may try another way beside it.
  std::chrono::nanoseconds headStall{0};
  std::function<void()> onHeadStall;
};

// A connection handed over after "101 Switching Protocols", with the bytes already read from it.
struct Upgraded {
  std::unique_ptr<AnyStream> stream;
  std::string pending;
};

class OriginResponse {
 public:
  virtual ~OriginResponse() = default;
  // Status and fields as the site sent them (framing fields included).
  ResponseHead head;
  // Whether the body is known to be empty (HEAD, 204, 304) or has a declared length.
  bool noBody = false;
  std::optional<std::uint64_t> contentLength;

  // The next bytes of the body; 0 at its end. A cut or malformed body is an error.
  virtual asio::awaitable<Result<std::size_t>> read(const Context& ctx,
                                                    asio::mutable_buffer buf) = 0;
  // What read would give when it needs no wait (bytes already received, the end, an error);
  // nothing when read must wait.
  virtual std::optional<Result<std::size_t>> readNow(asio::mutable_buffer) { return std::nullopt; }
  // Whether the whole rest of the body has arrived already, so that no read of it waits and no
  // network can cut it any more.
  virtual bool bodyHere() const { return false; }
  // Fields the site sent after a chunked body; complete once read returned 0.
  virtual std::vector<std::pair<std::string, std::string>> trailers() { return {}; }
  // For a 101 answer: the connection itself, for a two-way pipe. Null otherwise.
  virtual std::optional<Upgraded> upgrade() { return std::nullopt; }
  // Whether the body is being fetched in pieces.
  virtual bool pieced() const { return false; }
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual asio::awaitable<Result<std::unique_ptr<OriginResponse>>> RoundTrip(
      OriginRequest& req) = 0;
  // A hold for the requests of one browser connection; null when connections are not kept.
  virtual std::unique_ptr<OriginHold> newHold() { return nullptr; }
  // Closes the idle connections it keeps (in the transports it wraps too); connections in use
  // finish their requests.
  virtual void closeIdle() {}
  // Takes a verified connection to the site made elsewhere as an idle one, where the transport
  // keeps connections and has room; otherwise it is closed.
  virtual void adoptIdle(const std::string& host, std::unique_ptr<OriginStream> stream);
  // New connections to sites made so far (by the transports it wraps too); 0 where it makes none.
  virtual std::uint64_t connectionsMade() const { return 0; }
};

struct PlainTransportOptions {
  // Idle connections kept per site; 0 with keepAlive false means one request per connection.
  std::size_t maxIdlePerHost = 4;
  // Connections kept for browser connections between their requests, per site (a browser opens
  // six at most to one site); the ones beyond go to the shared pool.
  std::size_t maxHeldPerHost = 64;
  bool keepAlive = true;
  // Idle connections in the shared pool over all sites; beyond it the longest idle one goes.
  // Without it, every site ever visited would keep up to maxIdlePerHost sockets for good.
  std::size_t maxIdleTotal = 100;
  // An idle connection older than this is closed (when the pool is next used) or dropped
  // rather than reused.
  std::chrono::milliseconds idleTimeout{90000};
  // A site that accepted the request but sends no answer header, or stops sending its body,
  // for this long is given up on; the browser would otherwise wait for ever. The same on a kept
  // connection as on a new one. 60 s is what reverse proxies give a site between two reads
  // (nginx's proxy_read_timeout, Apache's ProxyTimeout): long enough for a slow page that is
  // still being made, and a site that has stopped is told to the browser in a minute.
  std::chrono::milliseconds responseTimeout{60000};
  // How long an upload that expects "100 Continue" waits for the site's answer before it is
  // sent anyway: as long as curl waits for a server.
  std::chrono::milliseconds continueTimeout{1000};
};

// HTTP/1.1 to origins over verified TLS connections, at most maxIdlePerHost idle per site in
// the shared pool, besides the ones browser connections' holds keep between their requests (at
// most maxHeldPerHost per site).
struct OriginConn;
struct OriginPool;
struct PlainHold;

class PlainTransport : public Transport {
 public:
  PlainTransport(VerifiedDialer dial, PlainTransportOptions options = {});
  ~PlainTransport() override;

  asio::awaitable<Result<std::unique_ptr<OriginResponse>>> RoundTrip(OriginRequest& req) override;
  std::unique_ptr<OriginHold> newHold() override;
  // Held connections count as idle here.
  void closeIdle() override;
  void adoptIdle(const std::string& host, std::unique_ptr<OriginStream> stream) override;

  // New connections made so far, idle ones in the shared pool now, and ones held now.
  std::uint64_t connectionsMade() const override;
  std::size_t idleCount() const;
  std::size_t heldCount() const;

 private:
  // The request on one connection: its response or error, or nothing when it is to go once more
  // on a new connection (a kept one turned out closed before the site could act on it).
  asio::awaitable<std::optional<Result<std::unique_ptr<OriginResponse>>>> exchangeOn(
      std::unique_ptr<OriginConn> conn, bool reused, OriginRequest& req, PlainHold* hold);

  VerifiedDialer dial_;
  PlainTransportOptions options_;
  std::shared_ptr<OriginPool> pool_;
};

}  // namespace fenra::bridge
