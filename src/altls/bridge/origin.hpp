// Origin connections: TCP dialling through a replaceable Dialer, and the TLS client that accepts
// a site only when its leaf key hashes to one of the name's published pins.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "altls/bridge/session_cache.hpp"
#include "altls/bridge/tls_socket.hpp"
#include "altls/sources/pin.hpp"
#include "common/context.hpp"
#include "common/dial.hpp"
#include "common/error.hpp"

namespace fenra::bridge {

// A TLS connection to a site whose key has been checked.
using OriginStream = TlsSocket;

// Makes the TCP connections to sites. The socket is created on the caller's executor.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // network is "tcp"; address is "host:port" ("[v6]:port").
  virtual boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> DialContext(
      const Context& ctx, std::string network, std::string address) = 0;
};

// Plain TCP with default settings: the system resolver, then each address in turn.
class TcpDialer : public Dialer {
 public:
  boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> DialContext(
      const Context& ctx, std::string network, std::string address) override;
};

// A plain dial function serving as a Dialer (the tunnel's dialer is such a function).
class dialFunc : public Dialer {
 public:
  explicit dialFunc(DialFn fn) : fn_(std::move(fn)) {}
  boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> DialContext(
      const Context& ctx, std::string network, std::string address) override;

 private:
  DialFn fn_;
};

// Where a site connection leaves the TLS sessions it gets, for later connections to the same
// site checked against the same pins, and from which it resumes one of them itself.
struct Resumption {
  std::shared_ptr<SessionCache> cache;  // none kept or offered when null
};

// How long dialling and the handshake may take together when the caller set no deadline.
inline constexpr auto originDialLimit = std::chrono::seconds(15);

// Dials the address (through dialer, or plain TCP when it is null), sends serverName in the
// hello and completes the handshake only when the leaf certificate's SubjectPublicKeyInfo hashes
// to one of the pins. The chain, the names and the validity dates are not looked at. A session
// resumed from resume.cache was made by a handshake checked against the same pins, and the key
// it carries is checked again. Failures carry the no-key kind (no pins), the key-mismatch kind
// (the site's key) or the no-answer kind (dialling and every other handshake failure).
boost::asio::awaitable<Result<std::unique_ptr<OriginStream>>> DialOrigin(
    const Context& ctx, Dialer* dialer, std::string address, std::string serverName,
    sources::PinSet pins, Resumption resume = {});

// What a failed dial to a site is reported as: the no-answer kind, except for a refused local
// address, which keeps its own kind.
Error dialFailure(const Error& err);

// The DER SubjectPublicKeyInfo exactly as it is written inside a DER certificate; an error when
// the bytes are not a certificate this can read.
Result<std::string_view> spkiOfCertificate(std::string_view der);

}  // namespace fenra::bridge
