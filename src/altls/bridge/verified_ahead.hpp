// Sites verified ahead of the browser: the sites a page loads its parts from (its own among
// them) are looked up and dialled while the page passes, so that the browser's first
// connections to each find the leaf's verification done and checked connections waiting in the
// pool, instead of paying a lookup and a dial before their handshakes and requests can go on.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "altls/sources/pin.hpp"

namespace fenra::bridge {

// What a site named by a page calls for.
enum class AheadStep {
  none,    // it was seen lately: the browser keeps its connections to it meanwhile
  verify,  // look it up and dial it: its leaf's verification and its first connection
  dial,    // one more checked connection, for another of its parts
};

// Safe to use from any thread.
class VerifiedAhead {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a verification done ahead stands for the leaf of the browser's first connection,
  // and how long more parts of the page call for more connections: the browser comes within a
  // page's load; the leaves themselves are kept an hour.
  static constexpr auto life = std::chrono::seconds(10);
  // A site is dialled ahead in one burst at most once in this time, however many pages name it.
  static constexpr auto quiet = std::chrono::minutes(5);

  // Beyond this many sites the table starts again empty.
  static constexpr std::size_t maxSites = 256;

  // What a page's part on the site (its `part`th there) calls for now: the first verifies a
  // site not seen lately; each later one, while the verification's page still loads, one more
  // connection unless another page's parts had that many dialled already. Counted as begun.
  AheadStep next(const std::string& host, std::size_t part, Clock::time_point now);
  // The verification begun ahead succeeded with these pins.
  void done(const std::string& host, sources::PinSet pins, Clock::time_point now);
  // The pins of a verification done ahead that still stands.
  std::optional<sources::PinSet> take(const std::string& host, Clock::time_point now);

 private:
  struct Entry {
    Clock::time_point begun;
    std::size_t dials = 0;
    std::optional<sources::PinSet> pins;
    Clock::time_point verified;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> sites_;
};

}  // namespace fenra::bridge
