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
  if (auto* addrs = Pins ? Pins->addresses() : nullptr) {
    co_return co_await addrs->AddrFor(ctx, host);
  }
  co_return joinHostPort(host, "443");
}

boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> OriginPolicy::dialSite(
    const Context& ctx, const std::string& address) const {
  std::string host;
  std::string port;
  if (!splitHostPort(address, host, port)) {
    co_return fail(Error(format("dial tcp %s: missing port in address", address)));
  }
  if (!Dialer) co_return co_await dialTcp(ctx, host, port, reach());
  // The tunnel resolves a name at its far end; an address literal is judged here.
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(host, ec);
  if (!ec) {
    if (auto allowed = mayDial(ip, reach()); !allowed) {
      co_return fail(errorf("dial tcp %s: %w", address, allowed.error()));
    }
  }
  co_return co_await Dialer->DialContext(ctx, "tcp", address);
}

boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> PolicyDialer::DialContext(
    const Context& ctx, std::string network, std::string address) {
  if (network != "tcp") {
    co_return fail(Error(format("dial %s %s: unknown network", network, address)));
  }
  co_return co_await policy_.dialSite(ctx, address);
}

void OriginPolicy::verified(const std::string& host, const sources::PinSet& pins) const {
  if (OnVerified) OnVerified(host, pins);
}

void OriginPolicy::failed(const std::string& host, const Error& err) const {
  if (OnError) OnError(host, err);
}

}  // namespace fenra::bridge
