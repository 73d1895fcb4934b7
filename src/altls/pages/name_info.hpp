// What the bridge knows about one name, as a machine-readable report (Service::NameInfo), made
// from what its host hands over.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "altls/authority/local_ca.hpp"
#include "altls/pages/check_journal.hpp"
#include "altls/pages/page_frame.hpp"
#include "altls/sources/chain_pins.hpp"

namespace fenra::pages {

struct NameReport {
  std::string name;
  bool in_zone = false;
  bool local = false;
  bool known = false;
  bool verified = false;
  // The entry is a preview's, not the user's visit.
  bool preview = false;
  std::string problem;
  // The refusal's headline, as its error page has it (in the reader's language when served),
  // and the code of its diagnosis.
  std::string headline;
  std::string code;
  std::string note;
  std::vector<std::string> keys;
  std::string checked_at;
  std::string record_link;
  std::string record_hex;
  std::string record_text;
  std::string addr;
  std::string addr_hex;
  std::string addr_text;
  std::string addr_owner;
  int agree = 0;
  int providers = 0;
  std::vector<std::string> provider_hosts;
  std::string registry;
  std::string registry_link;
  std::string authority;
  std::string check_url;

  // The JSON object: keys in this order; local, preview, problem, note, keys and the keys after
  // verified are left out when empty, false or zero.
  std::string JSON() const;
};

// What a name report is made of, taken by its host in one go: the report reads the journal and
// the chain reader after the host let go of its own lock.
struct NameSources {
  std::vector<std::string> zones;
  // The local pages are served now, at the check host.
  bool pagesServed = false;
  bool noCatalog = false;
  std::shared_ptr<checkJournal> journal;
  std::shared_ptr<sources::ChainPins> chain;
  // The authority whose leaves the browser sees.
  std::shared_ptr<const authority::LocalCA> authority;
};

NameReport nameInfo(std::string_view input, const NameSources& from);

// The host part of a URL or a bare name.
std::string nameOfURL(std::string_view input);

// Whether a request may read the name report: the bridge's own pages (the browser says the
// request is same-origin, or one of them is its Origin), the toolbar extension (its Origin), an
// address typed or a program that is no browser page. Anything a zarn site's page can make the
// browser send (cross-site, or with the site as Origin) may not: the report says which sites
// this device opened.
bool mayReadNameReport(const PageRequest& req);

// The answer to GET /name?q=NAME on the check host: the report of `report` as JSON, not to be
// kept, with the refusal's headline in the request's page language (as the check page chooses
// it; the toolbar names its own with &lang=); 403 for a request that may not read it, 400
// without a name, 405 for another method.
PageResponse nameReportAnswer(const PageRequest& req,
                              const std::function<NameReport(std::string_view)>& report);

}  // namespace fenra::pages
