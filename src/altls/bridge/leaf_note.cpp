/*
 * Chooses the text a leaf carries about its site and pairs it with whether that text is final.
 * siteNote waits for the bridge's verdict and turns it into the verified or the not-verified note.
 */
#include "altls/bridge/leaf_note.hpp"

#include <chrono>

#include "altls/bridge/bridge.hpp"
#include "common/context.hpp"
#include "common/text.hpp"

namespace fenra::bridge {

using namespace std::chrono_literals;

namespace {

constexpr auto verifyTimeout = 15s;

}  // namespace

NotedLeaf localPageNote() {
  return {authority::LeafNote{"Fenra: a page of this computer", {"served by Fenra Browser"}}, true};
}

NotedLeaf notVerifiedNote() {
  return {authority::LeafNote{"Fenra: site NOT verified", {"the page explains why"}}, false};
}

NotedLeaf verifiedNote(const sources::PinSet& pins) {
  return {authority::LeafNote{"Fenra: checked against the blockchain", {verifiedUnit(pins)}}, true};
}

boost::asio::awaitable<NotedLeaf> siteNote(const Context& ctx, Bridge* bridge, std::string host) {
  if (!bridge) co_return NotedLeaf{authority::LeafNote{}, false};
  const Context verifying = ctx.withTimeout(verifyTimeout);
  auto pins = co_await bridge->Verify(verifying, host);
  // Every failure, a timeout included, ends in the same undecided note; the error itself is
  // dropped.
  if (!pins) co_return notVerifiedNote();
  co_return verifiedNote(*pins);
}

std::string verifiedUnit(const sources::PinSet& pins) {
  std::string k;
  if (!pins.Digests.empty()) {
    const auto& first = pins.Digests.front();
    k = first.size() > 16 ? first.substr(0, 16) + "…" : first;
    // Three digests, the first of 64 characters, give its first 16, an ellipsis and " (+2)".
    if (pins.Digests.size() >= 2) k += format(" (+%d)", pins.Digests.size() - 1);
  }
  return "site matched on-chain key " + k;
}

}  // namespace fenra::bridge
