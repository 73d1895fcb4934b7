/*
 * Builds the report about one name and answers the request for it in JSON. The request passes
 * three gates in order, method, right to read and presence of a name, before the host's callback
 * makes a report. The input is reduced to a host name, which is looked up in the journal; the
 * chain reader and the authority then add what they know, even for a name with no entry. A source
 * that was not handed over leaves its fields at their defaults, and most of those are then absent
 * from the JSON.
 */
#include "altls/pages/name_info.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <ctime>

#include "altls/pages/error_page.hpp"
#include "altls/pages/status_page.hpp"
#include "altls/sources/chain_addrs.hpp"
#include "common/text.hpp"
#include "config/builtin.hpp"

namespace fenra::pages {
namespace {

void putText(boost::json::object& o, std::string_view key, const std::string& value) {
  if (!value.empty()) o[key] = value;
}

void putList(boost::json::object& o, std::string_view key, const std::vector<std::string>& v) {
  if (v.empty()) return;
  boost::json::array a;
  for (const auto& s : v) a.emplace_back(s);
  o[key] = std::move(a);
}

void putCount(boost::json::object& o, std::string_view key, int value) {
  if (value != 0) o[key] = value;
}

// Prints UTC in whole seconds, as in "2026-01-05T09:07:03Z". Those 20 characters fit the buffer
// with room to spare.
std::string rfc3339(Instant t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buf, n);
}

}  // namespace

// Boost.JSON objects keep insertion order, so the order of these statements is the order of the
// output. Name, in_zone, known and verified are written whatever their value.
std::string NameReport::JSON() const {
  boost::json::object o;
  o["name"] = name;
  o["in_zone"] = in_zone;
  if (local) o["local"] = true;
  o["known"] = known;
  o["verified"] = verified;
  if (preview) o["preview"] = true;
  putText(o, "problem", problem);
  putText(o, "headline", headline);
  putText(o, "code", code);
  putText(o, "note", note);
  putList(o, "keys", keys);
  putText(o, "checked_at", checked_at);
  putText(o, "record_link", record_link);
  putText(o, "record_hex", record_hex);
  putText(o, "record_text", record_text);
  putText(o, "addr", addr);
  putText(o, "addr_hex", addr_hex);
  putText(o, "addr_text", addr_text);
  putText(o, "addr_owner", addr_owner);
  putCount(o, "agree", agree);
  putCount(o, "providers", providers);
  putList(o, "provider_hosts", provider_hosts);
  putText(o, "registry", registry);
  putText(o, "registry_link", registry_link);
  putText(o, "authority", authority);
  putText(o, "check_url", check_url);
  return boost::json::serialize(o);
}

std::string nameOfURL(std::string_view input) {
  std::string_view s = trimSpace(input);
  if (s.find("://") != std::string_view::npos) {
    if (auto u = boost::urls::parse_uri_reference(s); u && u->has_authority()) {
      return hostOnly(std::string(u->encoded_host_and_port()));
    }
    return hostOnly(s);
  }
  return hostOnly(s.substr(0, s.find_first_of("/?#")));
}

bool mayReadNameReport(const PageRequest& req) {
  if (req.hasOrigin) {
    // The whole origin must match, scheme included: the same host over http or with an explicit
    // port is turned down.
    for (std::string_view host : {builtin::checkHost, builtin::sitesHost, builtin::settingsHost}) {
      if (req.origin == "https://" + std::string(host)) return true;
    }
    return req.origin == "chrome-extension://" + std::string(builtin::toolbarExtensionId);
  }
  // Without an Origin the browser's own Sec-Fetch-Site decides. An absent header passes, since
  // programs other than browsers do not send it, while "same-site" and "cross-site" fail.
  return req.fetchSite.empty() || req.fetchSite == "same-origin" || req.fetchSite == "none";
}

PageResponse nameReportAnswer(const PageRequest& req,
                              const std::function<NameReport(std::string_view)>& report) {
  if (req.method != "GET" && req.method != "HEAD") {
    auto res = plainAnswer(405, "the name report is read with GET");
    res.headers.emplace_back("Allow", "GET, HEAD");
    return res;
  }
  if (!mayReadNameReport(req)) {
    return plainAnswer(403, "the name report is for Fenra Browser's own pages and toolbar");
  }
  const auto name = firstValue(queryOf(req.target), "q");
  if (!name || trimSpace(*name).empty()) {
    return plainAnswer(400, "name the site: /name?q=NAME");
  }
  PageResponse res;
  // Vary is needed because the allowed origin added below differs from one asker to the next.
  res.headers = {{"Content-Type", "application/json"},
                 {"Cache-Control", "no-store"},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Vary", "Origin"}};
  // The bridge's other pages read it from their own origin.
  if (req.hasOrigin) res.headers.emplace_back("Access-Control-Allow-Origin", req.origin);
  auto r = report(*name);
  // The journal's headline is replaced by the title in the reader's language. Without a code there
  // is no diagnosis to look up, and the headline stays as it was.
  if (!r.code.empty()) r.headline = diagnosisIn(languageFor(statusLang(req)), r.code).Title;
  res.body = r.JSON();
  return res;
}

NameReport nameInfo(std::string_view input, const NameSources& from) {
  NameReport r;
  r.name = nameOfURL(input);
  r.in_zone = inZones(r.name, from.zones);
  if (from.pagesServed) {
    r.check_url = "https://" + std::string(builtin::checkHost) + "/";
    // The sites host counts as a local page only while the catalog is on.
    r.local = r.name == builtin::checkHost || r.name == builtin::settingsHost ||
              (r.name == builtin::sitesHost && !from.noCatalog);
  }
  // The raw pointer stays valid for the whole call because from keeps its shared_ptr.
  const auto* chain = from.chain.get();
  if (from.journal && !r.name.empty()) {
    // find returns a copy, so the journal's lock is not held during the slower work with the chain
    // reader.
    if (auto entry = from.journal->find(r.name)) {
      auto shown = withRecordLinks(chain, {*entry});
      const auto& e = shown.front();
      r.known = true;
      r.verified = e.Verified;
      r.problem = e.Problem;
      r.headline = e.Headline;
      r.code = e.Code;
      r.preview = e.Preview;
      r.note = e.Note;
      r.keys = e.Digests;
      r.checked_at = rfc3339(e.At);
      r.record_link = e.RecordLink;
      r.record_hex = e.RecordHex;
      r.record_text = e.RecordText;
      r.addr_hex = e.AddrHex;
      r.addr_text = e.AddrText;
      r.addr_owner = e.AddrOwner;
      // The address is reported only for a verified entry, and only if the chain reader has a
      // record whose bytes parse as an address.
      if (e.Verified && chain) {
        if (auto rec = chain->AddrRecordOf(r.name)) {
          if (auto ip = sources::addrFromRdata(rec->Raw)) r.addr = *ip;
        }
      }
    }
  }
  if (chain) {
    const auto [urls, agree] = chain->Providers();
    r.agree = agree;
    r.providers = static_cast<int>(urls.size());
    r.provider_hosts = hostsOfURLs(urls);
    r.registry = chain->Registry;
    r.registry_link = explorerFor(chain);
  }
  if (from.authority) r.authority = from.authority->RootFingerprint();
  return r;
}

}  // namespace fenra::pages
