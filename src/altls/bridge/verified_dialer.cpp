/*
 * Gets a site's pins, then its address, then a connection checked against those pins; the first
 * step to fail ends the call with its error.
 */
#include "altls/bridge/verified_dialer.hpp"

namespace fenra::bridge {

asio::awaitable<Result<std::pair<std::unique_ptr<OriginStream>, sources::PinSet>>>
VerifiedDialer::connect(const Context& ctx, std::string host) const {
  // Members are read after suspensions, so this dialer must outlive the awaited call.
  const OriginPolicy& policy = *policy_;
  if (!policy.Pins) co_return fail(errorf("%w: no pin source is configured", Error(kinds::NoKey)));
  auto pins = co_await policy.Pins->PinsFor(ctx, host);
  if (!pins) co_return fail(pins.error());
  // An empty set fails before the address lookup, so nothing is dialled without a pin.
  if (pins->Empty()) co_return fail(errorf("%w: %s", Error(kinds::NoKey), host));
  auto address = co_await policy.addressOf(ctx, host);
  if (!address) co_return fail(address.error());
  PolicyDialer dialer(policy);
  // Named: gcc 12 destroys a braced temporary argument of a co_await expression twice.
  Resumption resume{sessions_};
  auto conn = co_await DialOrigin(ctx, &dialer, *address, host, *pins, std::move(resume));
  if (!conn) co_return fail(conn.error());
  if (piece_ != PieceConn::later) policy.verified(host, *pins);
  // Moved last, since the report above still reads the pins.
  co_return std::make_pair(std::move(*conn), std::move(*pins));
}

asio::awaitable<Result<std::unique_ptr<OriginStream>>> VerifiedDialer::operator()(
    const Context& ctx, std::string host) const {
  auto r = co_await connect(ctx, std::move(host));
  if (!r) co_return fail(r.error());
  co_return std::move(r->first);
}

}  // namespace fenra::bridge
