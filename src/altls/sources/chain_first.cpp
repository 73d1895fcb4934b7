/*
 * Takes pins from the chain and addresses from a separate source, passing each request straight on
 * and keeping no results itself.
 */
#include "altls/sources/chain_first.hpp"

namespace fenra::sources {

boost::asio::awaitable<Result<PinSet>> ChainFirst::PinsFor(const Context& ctx,
                                                           std::string_view name) {
  if (!Chain) co_return fail(chainNotConfigured());
  co_return co_await Chain->pinsFor(ctx, name, false);  // its addresses come from Addr
}

boost::asio::awaitable<Result<std::string>> ChainFirst::AddrFor(const Context& ctx,
                                                                std::string_view name) {
  // Without an address source this fails with the NoAnswer kind and does not fall back to the
  // chain, even if Chain is set.
  if (!Addr) {
    co_return fail(
        errorf("%w: nothing can resolve %s to an address", Error(kinds::NoAnswer), name));
  }
  co_return co_await Addr->AddrFor(ctx, name);
}

std::string ChainFirst::Describe() const { return Chain ? Chain->Describe() : std::string(); }

}  // namespace fenra::sources
