/*
 * Fills the template dictionary of one page from three sources: a snapshot of the journal, what
 * the chain reader remembers, and the strings of the request's language. The serve method drives
 * it: it picks the wording, fills the shared shell, lets withRecordLinks add record details to the
 * verified entries, has addEntry turn each entry into a card, and then adds the sections about the
 * chain and the authority. The journal, the chain and the authority may each be null, and then
 * only their own parts stay out of the page. The helpers keep no state, so everything a request
 * builds belongs to that request.
 */
#include "altls/pages/status_page.hpp"

#include <algorithm>

#include "altls/pages/error_page.hpp"
#include "altls/sources/chain_rpc.hpp"
#include "altls/sources/record_owner.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"
#include "config/builtin.hpp"

namespace fenra::pages {
namespace {

// Accepts only bytes from 0x20 to 0x7E, so a newline, a tab or a byte of a multi-byte UTF-8
// character makes the whole text fail. Empty input passes, which is why withRecordLinks checks for
// an empty record before it asks.
bool printable(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u <= 0x7E;
  });
}

// Puts the numbers in place of each "%d" from left to right: "%d of %d" with {2, 3} becomes "2 of
// 3". A "%d" left over when the numbers run out stays in the text as it is, and surplus numbers
// are dropped. The order is fixed by the caller, so a translation has to keep its placeholders in
// that same order.
std::string withNumbers(std::string_view format, std::initializer_list<long long> numbers) {
  std::string out;
  auto next = numbers.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    // The length is tested before the next character is read, so a format that ends in "%" is
    // copied as it is and nothing past its end is touched.
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'd' &&
        next != numbers.end()) {
      out += std::to_string(*next++);
      // Steps over the "d"; the loop's own increment then moves to the character after it.
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

// Replaces the first "%s" only and does not scan the inserted text, so a "%s" inside that text
// stays as it is. A format without the placeholder comes back unchanged and the text is not shown.
std::string withText(std::string_view format, std::string_view text) {
  std::string out(format);
  if (auto at = out.find("%s"); at != std::string::npos) out.replace(at, 2, text);
  return out;
}

// The separator is added once something has been written, so there is none at the front and none
// after the last item: {"a", "b"} with ", " gives "a, b". An empty list gives an empty string, and
// empty items at the front add no separator.
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// The prefix puts the translated strings in a range of template names of their own, apart from
// page values such as ZONES or RECORD_TYPE. A template has to use the prefixed name to get a
// translated string.
void setStrings(ctemplate::TemplateDictionary& d, const statusStrings& s) {
  eachText(s, [&d](std::string_view name, const std::string& text) {
    d.SetValue("S_" + std::string(name), text);
  });
}

// Control characters from a site, a record or an error would be invisible or garble the page;
// each is shown as a replacement character instead.
std::string visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass through, so UTF-8 text such as "č" stays whole. The cast to unsigned
    // matters here: where char is signed, those bytes would be negative, fall below 0x20 and be
    // replaced one by one. Newlines and tabs count as control characters too.
    if (u < 0x20 || u == 0x7F) {
      out += "\uFFFD";
    } else {
      out += c;
    }
  }
  return out;
}

// Builds one card as nested sections: the address record lies inside the key record, which lies
// inside the verified part. A section is shown only once a dictionary is added for it or it is
// switched on, so each early return hides everything deeper. Names, notes, problems and zones go
// through visible(), because they can carry bytes from outside.
void addEntry(ctemplate::TemplateDictionary& d, const checkEntry& e, const PageLanguage& lang) {
  auto* card = d.AddSectionDictionary("ENTRIES");
  card->SetValue("NAME", visible(e.Name));
  if (e.Preview) card->ShowSection("PREVIEW");
  // The template gets whole seconds since the clock's epoch; the fraction is cut off, so 12.9
  // seconds becomes 12.
  card->SetIntValue(
      "AT", std::chrono::duration_cast<std::chrono::seconds>(e.At.time_since_epoch()).count());
  // A refused entry ends here with a headline and its problem. The headline is translated through
  // the entry's code, while the problem text is shown as it was stored, with control characters
  // replaced. Digests and records are left out even if the entry has them.
  if (!e.Verified) {
    auto* refused = card->AddSectionDictionary("REFUSED");
    refused->SetValue("HEADLINE", diagnosisIn(lang, e.Code).Title);
    refused->SetValue("PROBLEM", visible(e.Problem));
    return;
  }
  auto* ok = card->AddSectionDictionary("VERIFIED");
  if (!e.Note.empty()) ok->AddSectionDictionary("NOTE")->SetValue("TEXT", visible(e.Note));
  // Each added dictionary repeats the section once, so an entry with two digests shows two lines
  // and one without digests shows none.
  for (const auto& digest : e.Digests)
    ok->AddSectionDictionary("DIGESTS")->SetValue("DIGEST", visible(digest));
  if (!e.RecordLink.empty())
    ok->AddSectionDictionary("RECORD_LINK")->SetValue("LINK", e.RecordLink);
  // Without raw record bytes there is nothing to explain, so the card stops here. This also leaves
  // out the address record, whose section can only be placed inside this one.
  if (e.RecordHex.empty()) return;
  auto* rec = ok->AddSectionDictionary("RECORD");
  rec->SetValue("RECORD_HEX", e.RecordHex);
  // The key is empty when withRecordLinks found no listed zone for the owner. The fallback is the
  // key written relative to the name itself: the port labels before the comma, the record type
  // after it.
  rec->SetValue("RECORD_KEY", e.RecordKey.empty() ? "_443._tcp.,TLSA" : e.RecordKey);
  if (!e.RecordZone.empty()) {
    rec->AddSectionDictionary("RECORD_ZONE")
        ->SetValue("TEXT", withText(lang.Status.InZone, visible(e.RecordZone)));
  }
  // This text needs no visible(), because withRecordLinks sets it only when every byte is
  // printable ASCII. A record with other bytes is shown as hex alone.
  if (!e.RecordText.empty())
    rec->AddSectionDictionary("RECORD_TEXT")->SetValue("TEXT", e.RecordText);
  if (e.AddrHex.empty()) return;
  auto* addr = rec->AddSectionDictionary("ADDR");
  addr->SetValue("ADDR_HEX", e.AddrHex);
  // The fallback for an address whose zone was not found: "." stands for the name itself and "A"
  // for the record type.
  addr->SetValue("ADDR_KEY", e.AddrKey.empty() ? ".,A" : e.AddrKey);
  if (!e.AddrZone.empty()) {
    addr->AddSectionDictionary("ADDR_ZONE")
        ->SetValue("TEXT", withText(lang.Status.InZone, visible(e.AddrZone)));
  }
  // Filled only when the address belongs to another name than the entry's, so the card names the
  // owner just where the two differ.
  if (!e.AddrOwner.empty())
    addr->AddSectionDictionary("ADDR_OWNER")->SetValue("OWNER", visible(e.AddrOwner));
  if (!e.AddrText.empty()) addr->AddSectionDictionary("ADDR_TEXT")->SetValue("TEXT", e.AddrText);
}

}  // namespace

// Works from the inside out: the name gets the port labels in front, the resolve call is encoded
// for that owner and the type TLSA, and the call is wrapped in the request body addressed to the
// registry. For home.fenra the owner asked about is "_443._tcp.home.fenra". The name is not
// checked here; serve calls this only after validHostName has accepted it.
std::string resolveCommand(std::string_view provider, std::string_view registry,
                           std::string_view name) {
  const std::string body = sources::ethCallBody(
      registry, sources::encodeResolveCall("_443._tcp." + std::string(name), "TLSA"));
  // Both the body and the provider are quoted for the shell. The JSON body is full of double
  // quotes and braces, and a URL may hold "&" or "?", which a shell would otherwise interpret when
  // the command is pasted.
  return "curl -s -H 'Content-Type: application/json' --data " + shellQuote(body) + " " +
         shellQuote(provider);
}

// Works on a copy, so the language table shared by all requests is not changed. The phone intro
// acts as the switch for the whole set: if it is empty, all four computer texts stay; if it is
// present, all four are replaced without a look at the other three. A language that sets the phone
// intro therefore has to set the other three as well, or they show up empty.
statusStrings statusStringsFor(const PageLanguage& lang, bool phone) {
  statusStrings s = lang.Status;
  if (phone && !lang.Phone.Intro.empty()) {
    s.Intro = lang.Phone.Intro;
    s.AuthorityH = lang.Phone.AuthorityH;
    s.AuthorityA = lang.Phone.AuthorityA;
    s.ViewerNote = lang.Phone.ViewerNote;
  }
  return s;
}

// Returns one host for each URL, in the same order and with duplicates kept. A port stays attached
// to its host. The views are cut in place and copied into strings of their own at the end, so the
// input is not changed.
std::vector<std::string> hostsOfURLs(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  out.reserve(urls.size());
  for (std::string_view u : urls) {
    if (startsWith(u, "https://")) u.remove_prefix(8);
    if (startsWith(u, "http://")) u.remove_prefix(7);
    // Without a "/" find returns npos, and substr then keeps the whole rest, so a URL without a
    // path needs no case of its own.
    out.emplace_back(u.substr(0, u.find('/')));
  }
  return out;
}

// Looks for "sepolia" anywhere in a provider's URL, in upper or lower case, and one match among
// the providers is enough. An empty result, which a null chain also gives, tells callers to offer
// no explorer links.
std::string explorerBase(const sources::ChainPins* chain) {
  if (!chain) return {};
  for (const auto& url : chain->Providers().first) {
    if (toLower(url).find("sepolia") != std::string::npos) {
      return std::string(builtin::explorerBase) + "/address/";
    }
  }
  return {};
}

std::string explorerFor(const sources::ChainPins* chain) {
  const std::string base = explorerBase(chain);
  // The order of the two tests matters: a null chain gives an empty base, so the registry is read
  // only when the chain exists.
  if (base.empty() || chain->Registry.empty()) return {};
  return base + chain->Registry + "#readContract";
}

// Takes the entries by value and hands the same list back, with order and count unchanged; only
// display fields of verified entries are filled. A piece that cannot be found leaves its field
// empty, and addEntry then hides that part or uses its fallback.
std::vector<checkEntry> withRecordLinks(const sources::ChainPins* chain,
                                        std::vector<checkEntry> entries) {
  const std::string base = explorerBase(chain);
  // This covers a null chain as well, so the chain can be used freely below. Without an explorer
  // base the entries get no raw records either, not just no links.
  if (base.empty()) return entries;
  for (auto& e : entries) {
    if (!e.Verified) continue;
    const std::string zone = chain->ZoneOf(e.Name);
    // A name whose zone contract is not known gets neither link nor records; the loop goes on with
    // the next entry.
    if (zone.empty()) continue;
    e.RecordLink = base + zone + "#events";
    // Both tests are needed: there may be no remembered record, or one without bytes. The hex form
    // is set for any record that has bytes, the text form only if it can be read as plain text.
    if (auto rec = chain->RecordOf(e.Name); rec && !rec->empty()) {
      e.RecordHex = hexUpper(*rec);
      if (printable(*rec)) e.RecordText = *rec;
    }
    // The registry picks the zone by the whole owner it is asked for, key labels included.
    const std::string keyOwner = "_443._tcp." + e.Name;
    // The zone is looked up for the full owner, not for the entry's name, and the key is then
    // formed relative to that zone. If no zone is found, both fields stay empty and addEntry shows
    // its default key without a zone.
    if (auto z = chain->guard->zoneOfListed(keyOwner)) {
      e.RecordKey = sources::recordKey(keyOwner, z->name, "TLSA");
      e.RecordZone = z->name;
    }
    if (auto addr = chain->AddrRecordOf(e.Name); addr && !addr->Raw.empty()) {
      e.AddrHex = hexUpper(addr->Raw);
      if (printable(addr->Raw)) e.AddrText = addr->Raw;
      // The address can come from another name than the one visited. The zone and key below are
      // therefore worked out from the address's owner; using the entry's name would label the
      // record with a key it is not stored under.
      if (addr->Owner != e.Name) e.AddrOwner = addr->Owner;
      if (auto z = chain->guard->zoneOfListed(addr->Owner)) {
        e.AddrKey = sources::recordKey(addr->Owner, z->name, "A");
        e.AddrZone = z->name;
      }
    }
  }
  return entries;
}

// The request only chooses the language and goes to the renderer. The view is completed before
// addShell receives it, and the entries have to pass through withRecordLinks before the cards are
// built, because addEntry reads the fields filled there. Optional parts are sections that are
// simply not added when their data is absent.
PageResponse statusPage::serve(const PageRequest& req) const {
  const PageLanguage& lang = languageFor(statusLang(req));
  const statusStrings s = statusStringsFor(lang, phone);
  statusView view = pageView(lang, s, s.Title);
  // An empty host is the sign for "no catalogue": the test further down then leaves out the link
  // section instead of showing a link with no target.
  view.SitesHost = noCatalog ? "" : std::string(builtin::sitesHost);
  view.SettingsHost = builtin::settingsHost;
  view.SettingsLink = lang.Settings.Link;

  ctemplate::TemplateDictionary d("status");
  addShell(d, view);
  setStrings(d, s);
  if (!view.SitesHost.empty())
    d.AddSectionDictionary("SITES_LINK")->SetValue("SITES_HOST", view.SitesHost);
  d.SetValue("SETTINGS_HOST", view.SettingsHost);
  d.SetValue("SETTINGS_LINK", view.SettingsLink);
  d.SetValue("HOME_HOST", std::string(builtin::homeHost));

  // A missing journal is treated like one without entries. Either way the page holds a vector of
  // its own, so it can be moved and filled in below without touching the journal.
  auto entries = journal ? journal->snapshot() : std::vector<checkEntry>{};
  entries = withRecordLinks(chain.get(), std::move(entries));
  // Tested after the details are filled in, which is sound because withRecordLinks does not drop
  // entries.
  if (entries.empty()) d.ShowSection("NO_ENTRIES");
  for (const auto& e : entries) addEntry(d, e, lang);
  // The ready command is for the newest entry's name, or the home site's before there is one.
  const std::string example = entries.empty() ? std::string(builtin::homeHost) : entries[0].Name;

  d.SetValue("ZONES", joined(zones, ", "));
  // The angle brackets are part of the shown text: a placeholder the reader replaces with a real
  // name.
  d.SetValue("RECORD_NAME", "_443._tcp.<name>");
  d.SetValue("RECORD_TYPE", withText(s.YourselfC, "TLSA"));
  if (chain) {
    // One call yields both the list and the number that must agree, so the rule, the hosts and the
    // command below all describe the same set of providers.
    const auto [urls, agree] = chain->Providers();
    // The number that must agree goes first and the total second, the order the translated rule
    // expects: 2 of 3 providers reads "2 of 3". The cast is required, since an unsigned size would
    // be a narrowing conversion in a braced list of long long.
    d.AddSectionDictionary("RULE")->SetValue(
        "TEXT", withNumbers(s.Rule, {agree, static_cast<long long>(urls.size())}));
    const auto hosts = hostsOfURLs(urls);
    // The outer section carries the list as a whole and the inner one repeats for each host, so
    // with no providers the surroundings of the list disappear too.
    if (!hosts.empty()) {
      auto* p = d.AddSectionDictionary("PROVIDERS");
      for (const auto& h : hosts) p->AddSectionDictionary("HOST")->SetValue("HOST_NAME", h);
    }
    if (!chain->Registry.empty())
      d.AddSectionDictionary("REGISTRY")->SetValue("ADDRESS", chain->Registry);
    // The command needs a provider to ask, a registry to call and a name that is a valid host
    // name. The first test also guards front(), which is undefined on an empty list. The name
    // needs its own check because it normally comes from a journal entry rather than from a
    // constant.
    if (!urls.empty() && !chain->Registry.empty() && validHostName(example)) {
      auto* cmd = d.AddSectionDictionary("COMMAND");
      cmd->SetValue("INTRO", withText(s.YourselfCurl, example));
      // The command uses the provider's whole URL, path included, because a request to the bare
      // host shown in the list above may not reach the same service.
      cmd->SetValue("TEXT", resolveCommand(urls.front(), chain->Registry, example));
    }
    // The link is empty unless a Sepolia provider is in use and the registry is known, and then
    // the section is left out.
    if (auto link = explorerFor(chain.get()); !link.empty()) {
      d.AddSectionDictionary("EXPLORER")->SetValue("LINK", link);
    }
  }
  // Shows the fingerprint of the root certificate, not of the certificate a single site's
  // connection uses. Without an authority the section is absent.
  if (ca) d.AddSectionDictionary("AUTHORITY")->SetValue("FINGERPRINT", ca->RootFingerprint());
  // The policy takes its nonce from the same view the shell was filled from; a nonce from another
  // view would not match the page. The extra img-src entry lets the page show images embedded as
  // data: URLs.
  return renderPage("status", d, req, "no-referrer",
                    bridge::pagePolicy(view.Nonce).allow("img-src", {"data:"}));
}

}  // namespace fenra::pages
