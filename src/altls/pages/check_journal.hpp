// The record of what the bridge verified and refused in this run, shown by the check page.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "altls/sources/pin.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"

namespace fenra::pages {

struct checkEntry {
  std::string Name;
  // Display only: filled on copies when a page or a report is built, never stored.
  std::string RecordLink;
  std::string RecordHex;
  std::string RecordText;
  std::string AddrHex;
  std::string AddrText;
  std::string AddrOwner;
  // The keys the zone contracts keep the two records under ("_443._tcp.www,TLSA") and the zones
  // they belong to, as the registry's resolve finds them.
  std::string RecordKey;
  std::string RecordZone;
  std::string AddrKey;
  std::string AddrZone;
  bool Verified = false;
  std::vector<std::string> Digests;
  std::string Problem;
  // The refusal's headline, as its error page has it, and its diagnosis, which gives it in
  // every language.
  std::string Headline;
  std::string Code;
  // A remark on a verified site that does not refuse it: a page that links to itself with
  // absolute addresses is delivered all the same.
  std::string Note;
  // Opened in the background for a picture on the sites page, not by the user.
  bool Preview = false;
  Instant At;
};

// Safe for many tasks at once. Holds at most maxNames names; the table is dropped whole when a
// new name would exceed that, which keeps a flood of names from growing it without bound.
// Outcomes of previews (preview true) are marked as such and give way to the user's own: they
// never replace a user's entry, are the first to go when a user's name needs room, and are left
// out when the table is full (a sites page scrolled with previews on would otherwise empty it).
class checkJournal {
 public:
  static constexpr std::size_t maxNames = 256;

  checkJournal() = default;
  explicit checkJournal(NowFn now) : now_(std::move(now)) {}

  void verified(std::string_view name, const sources::PinSet& pins, bool preview = false);
  // Refusals the user caused (the browser distrusting our certificate, hanging up, cancelling)
  // say nothing about the site and are left out.
  // A self-link report is not a refusal (the page was delivered over a verified connection): it
  // becomes the note of the name's entry, which stays verified.
  void refused(std::string_view name, const Error& err, bool preview = false);
  // Copies of all entries, newest first.
  std::vector<checkEntry> snapshot() const;
  // A copy of one name's entry.
  std::optional<checkEntry> find(std::string_view name) const;

 private:
  void record(checkEntry e);
  void noted(std::string host, const Error& err, bool preview);

  NowFn now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, checkEntry> entries_;
};

// "/fenra/status/" and 32 random lower-case hex digits: the check page's unguessable path on the
// proxy front.
std::string newStatusPath();

}  // namespace fenra::pages
