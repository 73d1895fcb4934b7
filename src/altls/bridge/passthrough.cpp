#include "altls/bridge/passthrough.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "altls/bridge/conn_error.hpp"
#include "altls/bridge/origin.hpp"
#include "altls/bridge/relay.hpp"

namespace fenra::bridge {

namespace asio = boost::asio;
using boost::system::error_code;

asio::awaitable<void> passThrough(const Context& ctx, const OriginPolicy& policy, prefixConn& conn,
                                  const std::string& recorded, const std::string& host,
                                  const sources::PinSet& pins) {
  auto address = co_await policy.addressOf(ctx, host);
  if (!address) {
    policy.failed(host, address.error());
    co_return;
  }
  {
    PolicyDialer dialer(policy);
    auto probe = co_await DialOrigin(ctx, &dialer, *address, host, pins);
    if (!probe) {
      policy.failed(host, probe.error());
      co_return;
    }
    error_code ignored;
    (*probe)->lowest_layer().close(ignored);
  }
  policy.verified(host, pins);

  // Dialled again by the same rule: a name the system resolves may have changed since the probe.
  auto site = co_await policy.dialSite(ctx, *address);
  if (!site) {
    policy.failed(host, dialFailure(site.error()));
    co_return;
  }
  auto [wec, wn] = co_await asio::async_write(*site, asio::buffer(recorded),
                                              asio::as_tuple(asio::use_awaitable));
  if (!wec) {
    co_await relay(ctx, conn, *site, RelayEnd::halfClose);
  } else {
    policy.failed(host, errorf("%w: %v", Error(kinds::NoAnswer), connError(wec)));
  }
  error_code ignored;
  site->close(ignored);
}

}  // namespace fenra::bridge
