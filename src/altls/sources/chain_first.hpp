// The chain's pins with another source's addresses, for the tunnel mode.
#pragma once

#include <memory>
#include <string>

#include "altls/sources/chain_pins.hpp"
#include "altls/sources/pin.hpp"

namespace fenra::sources {

class ChainFirst : public PinSource, public AddrSource {
 public:
  std::shared_ptr<ChainPins> Chain;
  std::shared_ptr<AddrSource> Addr;  // may be absent: then no address can be found

  boost::asio::awaitable<Result<PinSet>> PinsFor(const Context& ctx,
                                                 std::string_view name) override;
  // The address source's answer; the chain is never asked for addresses here.
  AddrSource* addresses() override { return this; }
  boost::asio::awaitable<Result<std::string>> AddrFor(const Context& ctx,
                                                      std::string_view name) override;
  std::string Describe() const;
};

}  // namespace fenra::sources
