// Which addresses a site may be dialled at. A zarn name may point anywhere, so a hostile page
// could name a site whose address is this computer or a device on the user's own network and
// have the bridge fetch it (DNS rebinding, with the chain as the DNS): by default such addresses
// are never dialled.
#pragma once

#include <boost/asio/ip/address.hpp>

#include "common/error.hpp"

namespace fenra {

// Whether dialling may reach this computer and the networks around it.
enum class Reach { anywhere, publicOnly };

// True for addresses of this computer, private and shared networks, link-local, multicast,
// broadcast and the unspecified address, in IPv4 and IPv6 (IPv4-mapped, IPv4-compatible, NAT64
// and 6to4 forms judged by the IPv4 address inside).
bool isLocalAddress(const boost::asio::ip::address& a);

// The rule every site dial follows: with Reach::publicOnly, a local address is refused with the
// local-address kind.
Status mayDial(const boost::asio::ip::address& a, Reach reach);

}  // namespace fenra
