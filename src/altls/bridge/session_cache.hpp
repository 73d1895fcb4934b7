// TLS sessions of sites whose key was checked in this run, for the many short connections of a
// transfer in pieces and for a site connection made again: resuming one skips the certificate and
// its signature, the bulk of a handshake's cost (a TLS 1.3 resumption still makes a new key share,
// so every connection keeps forward secrecy; TLS 1.2 sessions, resumed without one, are never
// kept). A session proves only that the server is the one of the handshake that made it, so each
// is bound to the pin set that handshake was checked against: asked with any other set, the
// site's sessions are dropped and the next connection checks the key afresh.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "altls/sources/pin.hpp"
#include "common/openssl_ptr.hpp"

namespace fenra::bridge {

using SessionPtr = OpenSslPtr<SSL_SESSION, SSL_SESSION_free>;

// Safe for concurrent use.
class SessionCache {
 public:
  using Clock = std::chrono::steady_clock;

  // At most perSite sessions per site (the newest kept) and sites sites (beyond it the whole
  // table goes); a session is offered for at most maxAge after the handshake that checked the
  // key, and never past the lifetime its server gave it.
  explicit SessionCache(std::size_t perSite = 8, std::size_t sites = 256,
                        std::chrono::seconds maxAge = std::chrono::minutes(5));

  struct Offer {
    SessionPtr session;  // null when there is none
    // When the key behind it was checked: a session got on a resumed connection goes back to
    // the same check, so resuming never stretches a check past maxAge.
    Clock::time_point checkedAt{};
  };
  // The newest usable session of the host checked against exactly these pins. A host whose
  // sessions were checked against another set loses them all. The session stays in the cache:
  // servers take a session or ticket more than once, and the parallel pieces of one transfer
  // may then all resume from the first piece's.
  Offer take(const std::string& host, const sources::PinSet& pins);
  // A session that a connection checked against pins got (its handshake, or a ticket after it).
  void put(const std::string& host, const sources::PinSet& pins, SessionPtr session,
           Clock::time_point checkedAt);
  void drop(const std::string& host);

  // Handshakes of connections offered the cache so far: the full ones and those resumed.
  void counted(bool resumed) { (resumed ? resumed_ : full_).fetch_add(1); }
  std::uint64_t fullHandshakes() const { return full_.load(); }
  std::uint64_t resumedHandshakes() const { return resumed_.load(); }

 private:
  struct Kept {
    SessionPtr session;
    Clock::time_point checkedAt;
  };
  struct Site {
    std::string pins;  // the set every session here was checked against, as text
    std::deque<Kept> sessions;
  };

  const std::size_t perSite_;
  const std::size_t sites_;
  const std::chrono::seconds maxAge_;
  std::mutex mu_;
  std::unordered_map<std::string, Site> at_;
  std::atomic<std::uint64_t> full_{0};
  std::atomic<std::uint64_t> resumed_{0};
};

}  // namespace fenra::bridge
