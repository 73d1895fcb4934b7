// The HTTP client that carries JSON-RPC calls to the chain providers: HTTP/1.1 over plain TCP or
// TLS (system roots, host name checked), keep-alive connections pooled per provider origin, no
// proxy from the environment, connections made through the dial hook when one is set.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/context.hpp"
#include "common/crypto.hpp"
#include "common/dial.hpp"
#include "common/error.hpp"

namespace fenra::sources {

struct HttpReply {
  unsigned status = 0;
  Bytes body;             // read only for status 200
  bool tooLarge = false;  // the body ran past the limit; it was not read further
};

struct ProviderClientStats {
  std::uint64_t connections = 0;    // new TCP connections made
  std::uint64_t tlsHandshakes = 0;  // TLS handshakes completed
  std::uint64_t requests = 0;
};

// Shared by every provider call of one reader and kept alive by the calls still running, so it
// is held by shared_ptr. Pooled connections belong to the io_context they were made on: that
// io_context must outlive the client.
class ProviderClient {
 public:
  explicit ProviderClient(DialFn dial);
  ~ProviderClient();
  ProviderClient(const ProviderClient&) = delete;
  ProviderClient& operator=(const ProviderClient&) = delete;

  // POSTs the body to the URL and reads the answer's status and, for status 200, at most
  // `limit` bytes of its body. Transport failures read like `Post "URL": detail`.
  boost::asio::awaitable<Result<HttpReply>> post(const Context& ctx, const std::string& url,
                                                 std::string_view contentType, std::string body,
                                                 std::size_t limit);

  ProviderClientStats stats() const;

  // Closes the pooled keep-alive connections. An owner that is about to destroy the io_context
  // they were made on calls this first.
  void closeIdle();

  struct Conn;

 private:
  struct Target;
  boost::asio::awaitable<Result<std::unique_ptr<Conn>>> connect(const Context& ctx,
                                                                const Target& t);
  std::unique_ptr<Conn> takeIdle(const std::string& origin);
  void putIdle(const std::string& origin, std::unique_ptr<Conn> c);

  DialFn dial_;
  boost::asio::ssl::context tls_;
  std::mutex mu_;  // guards idle_
  std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>> idle_;
  std::atomic<std::uint64_t> connections_{0};
  std::atomic<std::uint64_t> handshakes_{0};
  std::atomic<std::uint64_t> requests_{0};
};

}  // namespace fenra::sources
