// Key pins and addresses from a zarn resolver, for the tunnel mode: ordinary DNS questions (the
// TLSA records of a site's HTTPS port, its A record) asked over TCP, one question per connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "altls/sources/chain_cache.hpp"
#include "altls/sources/pin.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/dial.hpp"
#include "common/error.hpp"

namespace fenra::sources {

// Connecting, sending the question and reading the answer together.
inline constexpr auto resolverExchangeLimit = std::chrono::seconds(5);

// One per bridge service, shared by its threads; fill the public fields before first use. Pins
// are cached by the rules of the chain reader's cache; addresses are not cached.
class ResolverPins : public PinSource, public AddrSource {
 public:
  std::string Addr;  // host:port of the resolver
  DialFn Dial;       // set: the resolver is reached through it (the tunnel)
  NowFn Now;

  boost::asio::awaitable<Result<PinSet>> PinsFor(const Context& ctx,
                                                 std::string_view name) override;
  // The first IPv4 address of the name's A records, with ":443".
  AddrSource* addresses() override { return this; }
  boost::asio::awaitable<Result<std::string>> AddrFor(const Context& ctx,
                                                      std::string_view name) override;

  std::optional<PinSet> cached(const std::string& name);
  void store(const std::string& name, PinSet set);
  // The TLSA question for a normalised name, and the A question.
  boost::asio::awaitable<Result<PinSet>> query(const Context& ctx, const std::string& name);
  boost::asio::awaitable<Result<std::string>> queryAddr(const Context& ctx,
                                                        const std::string& name);
  // Sends one framed message on a new connection and returns the framed answer. Failures have
  // the root kinds::Resolver.
  boost::asio::awaitable<Result<std::string>> exchange(const Context& ctx, std::string message);
  boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dial(const Context& ctx);

  pinCache cache;
};

}  // namespace fenra::sources
