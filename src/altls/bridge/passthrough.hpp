// Passing a browser's own TLS session through to a pinned site the device's authority does not
// cover: the bridge cannot read it, so a probe connection checks the site's key first.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "altls/bridge/origin_policy.hpp"
#include "altls/bridge/prefix_conn.hpp"
#include "altls/sources/pin.hpp"
#include "common/context.hpp"

namespace fenra::bridge {

// Probes the site's key against the pins, dials the site again, sends it the recorded hello and
// relays both ways until both sides have ended or ctx ends. A failure at any step goes to the
// policy's reports for the host, and the browser's connection is left to its owner to close.
boost::asio::awaitable<void> passThrough(const Context& ctx, const OriginPolicy& policy,
                                         prefixConn& conn, const std::string& recorded,
                                         const std::string& host, const sources::PinSet& pins);

}  // namespace fenra::bridge
