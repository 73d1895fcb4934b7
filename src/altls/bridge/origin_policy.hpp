// Which sites the bridge serves and how it reaches them. The service builds one policy per run
// and the site bridge and the TLS front share it, read-only: both fronts check the same zones,
// take pins and addresses from the same sources, dial through the same tunnel and report to the
// same journal.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "altls/bridge/origin.hpp"
#include "altls/sources/pin.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/local_address.hpp"
#include "config/config.hpp"

namespace fenra::bridge {

using OriginAddrFn =
    std::function<boost::asio::awaitable<Result<std::string>>(const Context&, std::string host)>;

struct OriginPolicy {
  // Pin lookup per host; when it finds addresses as well (addresses()), those are dialled.
  std::shared_ptr<sources::PinSource> Pins;
  // Optional: where a site is dialled; takes precedence over the address source.
  OriginAddrFn OriginAddr;
  // Optional: makes the TCP connections to sites; plain TCP when absent.
  std::shared_ptr<::fenra::bridge::Dialer> Dialer;
  // Optional: once for every new site connection whose key matched.
  std::function<void(const std::string& host, const sources::PinSet&)> OnVerified;
  // Optional: every refused connection, failed request and self-link report.
  std::function<void(const std::string& host, const Error&)> OnError;
  // The zones served: a name outside them is refused before anything is looked up. Every name
  // is served when empty. The bridge's own page hosts and the names below them are never served
  // from the chain, whatever the zones: they are answered by the local pages or not at all.
  std::vector<std::string> Zones;
  // Sites may be dialled at addresses of this computer and private networks; by default only
  // when ZARN_ALLOW_LOCAL_ADDRESSES=1.
  bool AllowLocalAddresses = config::localAddressesAllowed();

  bool serves(std::string_view host) const;
  // The address to dial for a host: OriginAddr, else the address source, else host:443.
  boost::asio::awaitable<Result<std::string>> addressOf(const Context& ctx,
                                                        const std::string& host) const;
  // The TCP connection to a site's address, the one way every site connection is made (the
  // bridge's, the TLS front's probe and its passthrough). Unless AllowLocalAddresses, a local
  // address is refused before anything is dialled, whichever source gave it: the address
  // handed to the tunnel's Dialer is checked, and plain TCP checks each address the system
  // resolver gives for a name.
  boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dialSite(
      const Context& ctx, const std::string& address) const;
  Reach reach() const { return AllowLocalAddresses ? Reach::anywhere : Reach::publicOnly; }
  void verified(const std::string& host, const sources::PinSet& pins) const;
  void failed(const std::string& host, const Error& err) const;
};

// A policy's dialSite as the Dialer that DialOrigin takes; it holds the policy by reference.
class PolicyDialer final : public ::fenra::bridge::Dialer {
 public:
  explicit PolicyDialer(const OriginPolicy& policy) : policy_(policy) {}
  boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> DialContext(
      const Context& ctx, std::string network, std::string address) override;

 private:
  const OriginPolicy& policy_;
};

}  // namespace fenra::bridge
