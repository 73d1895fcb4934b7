#include "altls/bridge/origin_policy.hpp"

#include "common/text.hpp"
#include "config/builtin.hpp"

namespace fenra::bridge {

bool OriginPolicy::serves(std::string_view host) const {
  if (builtin::pageHost(hostOnly(host))) return false;
  return Zones.empty() || inZones(host, Zones);
}

boost::asio::awaitable<Result<std::string>> OriginPolicy::addressOf(const Context& ctx,
                                                                    const std::string& host) const {
  if (OriginAddr) {
    auto addr = co_await OriginAddr(ctx, host);
    if (!addr) co_return fail(errorf("%w: %v", Error(kinds::NoAnswer), addr.error()));
    co_return std::move(*addr);
  }
  if (auto* addrs = dynamic_cast<sources::AddrSource*>(Pins.get())) {
    co_return co_await addrs->AddrFor(ctx, host);
  }
  co_return joinHostPort(host, "443");
}

void OriginPolicy::verified(const std::string& host, const sources::PinSet& pins) const {
  if (OnVerified) OnVerified(host, pins);
}

void OriginPolicy::failed(const std::string& host, const Error& err) const {
  if (OnError) OnError(host, err);
}

}  // namespace fenra::bridge
