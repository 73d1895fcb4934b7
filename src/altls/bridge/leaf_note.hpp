// What a leaf's note (its organisation and unit, which the browser shows with the certificate)
// says about the connection: that the site matched its pins, that it could not be verified, or
// that it is a page of this computer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>

#include "altls/authority/local_ca.hpp"
#include "altls/sources/pin.hpp"
#include "common/context.hpp"

namespace fenra::bridge {

class Bridge;

// The note and whether it is definitive (the site was checked, or is a local page): a leaf
// whose note is not is kept only briefly.
using NotedLeaf = std::pair<authority::LeafNote, bool>;

NotedLeaf localPageNote();
NotedLeaf notVerifiedNote();
NotedLeaf verifiedNote(const sources::PinSet& pins);

// The note for a site of the zones, after asking the bridge to verify it (within 15 seconds,
// and no longer than the connection it is for); an empty, undecided note without a bridge.
boost::asio::awaitable<NotedLeaf> siteNote(const Context& ctx, Bridge* bridge, std::string host);

// The unit text of a verified leaf: "site matched on-chain key " and the shortened first digest.
std::string verifiedUnit(const sources::PinSet& pins);

}  // namespace fenra::bridge
