// How the bridge makes a connection to a site: the site's pins from the policy's pin source,
// its address from the policy, the connection made by the policy (which refuses a local address
// unless allowed), and a TLS handshake that fails unless the site's key matches a pin.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <utility>

#include "altls/bridge/origin.hpp"
#include "altls/bridge/origin_policy.hpp"
#include "altls/sources/pin.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace fenra::bridge {

namespace asio = boost::asio;

// How a connection is for pieces: only a transfer's first is reported (a log line and a journal
// entry per piece would say the same hundreds of times).
enum class PieceConn { none, first, later };

// The verified dial of a transport, handed to it as a value: copies share the policy, which
// they hold for as long as the transport lives, and the session cache. Every connection leaves
// its TLS sessions there and resumes one when the site has one checked against the same pins:
// a piece, one of many short connections to a site checked moments ago, and a site connection
// made again after the pool let the last one go.
class VerifiedDialer {
 public:
  explicit VerifiedDialer(std::shared_ptr<const OriginPolicy> policy,
                          PieceConn piece = PieceConn::none,
                          std::shared_ptr<SessionCache> sessions = nullptr)
      : policy_(std::move(policy)), piece_(piece), sessions_(std::move(sessions)) {}

  // A verified connection to the site (host-only form) and the pins its key matched. A new
  // site connection is reported to the policy, unless it is a transfer's later piece.
  asio::awaitable<Result<std::pair<std::unique_ptr<OriginStream>, sources::PinSet>>> connect(
      const Context& ctx, std::string host) const;
  // The connection alone, as a transport asks for it.
  asio::awaitable<Result<std::unique_ptr<OriginStream>>> operator()(const Context& ctx,
                                                                    std::string host) const;

 private:
  std::shared_ptr<const OriginPolicy> policy_;
  PieceConn piece_;
  std::shared_ptr<SessionCache> sessions_;
};

}  // namespace fenra::bridge
