// Pin sets: the published SHA-256 digests of a site's keys, and the two lookup interfaces.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"

namespace fenra::sources {

class PinSet {
 public:
  // Accepted digests, each 64 lower-case hex digits, in the source's order (duplicates kept).
  std::vector<std::string> Digests;

  bool Empty() const { return Digests.empty(); }
  // True when the SHA-256 of the DER SubjectPublicKeyInfo equals one of the digests; every
  // entry is compared in constant time.
  bool Matches(std::string_view spki) const;
  // The digests joined with ", ".
  std::string String() const;

  // How long the source allows this set to be cached; zero when it gave no usable value. Set
  // and read only by the sources and their caches.
  std::chrono::nanoseconds ttl{0};
};

// Parses one pin text ("3 1 1 <64 hex digits>") into its canonical lower-case digest.
Result<std::string> ParsePin(std::string_view text);
// SHA-256 of the bytes as 64 lower-case hex digits.
std::string SpkiDigest(std::string_view spki);
// The digests of the texts that parse, in input order; the others are dropped.
PinSet NewPinSet(const std::vector<std::string>& texts);

class AddrSource {
 public:
  virtual ~AddrSource() = default;
  // The address to dial: "host:port" ("[v6]:port" for IPv6).
  virtual boost::asio::awaitable<Result<std::string>> AddrFor(const Context& ctx,
                                                              std::string_view name) = 0;
};

class PinSource {
 public:
  virtual ~PinSource() = default;
  // An empty set without an error means no key is published for the name.
  virtual boost::asio::awaitable<Result<PinSet>> PinsFor(const Context& ctx,
                                                         std::string_view name) = 0;
  // A source that finds the names' addresses as well (from the same records): itself.
  virtual AddrSource* addresses() { return nullptr; }
};

}  // namespace fenra::sources
