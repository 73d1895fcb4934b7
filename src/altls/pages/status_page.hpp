// The check page: what the bridge verified and refused in this run, where the keys come from and
// how to read them by hand, and the device's own authority.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "altls/authority/local_ca.hpp"
#include "altls/pages/check_journal.hpp"
#include "altls/pages/page_frame.hpp"
#include "altls/sources/chain_pins.hpp"

namespace fenra::pages {

// Read-only once built; serves any number of requests at once.
struct statusPage {
  std::shared_ptr<checkJournal> journal;
  std::shared_ptr<sources::ChainPins> chain;
  // The authority whose leaves the browser sees.
  std::shared_ptr<const authority::LocalCA> ca;
  std::vector<std::string> zones;
  bool noCatalog = false;
  bool phone = false;

  // Every request (any method, any path) gets the page.
  PageResponse serve(const PageRequest& req) const;
};

// The strings of a language with the phone wording where asked for.
statusStrings statusStringsFor(const PageLanguage& lang, bool phone);

// Fills the display fields of verified entries from the chain reader's memory: the explorer link
// of the zone contract and the raw key and address records.
std::vector<checkEntry> withRecordLinks(const sources::ChainPins* chain,
                                        std::vector<checkEntry> entries);
// A shell command that asks the provider, as the bridge does, for the registry's key record of
// the name: curl with the JSON-RPC body of an eth_call of resolve.
std::string resolveCommand(std::string_view provider, std::string_view registry,
                           std::string_view name);
// Each URL without its scheme and from its first "/" on.
std::vector<std::string> hostsOfURLs(const std::vector<std::string>& urls);
// The explorer's address pages ("…/address/") when a provider is a Sepolia one, else empty.
std::string explorerBase(const sources::ChainPins* chain);
// The registry's read page in the explorer, or empty.
std::string explorerFor(const sources::ChainPins* chain);

}  // namespace fenra::pages
