/*
 * Keeps the latest check outcome for each host name. Successes, refusals and remarks are each
 * turned into an entry, and new entries go through one insertion step that decides who may replace
 * whom and makes room. Every read and write of the table happens under one mutex that is not
 * recursive, so entries are built before it is taken. Readers get copies and hold no lock
 * afterwards.
 */
#include "altls/pages/check_journal.hpp"

#include <algorithm>

#include "altls/bridge/diagnosis.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"

namespace fenra::pages {

void checkJournal::record(checkEntry e) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(e.Name); it != entries_.end()) {
    if (e.Preview && !it->second.Preview) return;
    it->second = std::move(e);
    return;
  }
  if (entries_.size() >= maxNames) {
    if (e.Preview) return;
    // With 256 names of which 40 are previews, a user's new name leaves 216 and becomes the 217th.
    // If none are previews, nothing is freed here and the next line empties the table.
    std::erase_if(entries_, [](const auto& kv) { return kv.second.Preview; });
    if (entries_.size() >= maxNames) entries_.clear();
  }
  // The map key and the entry's Name both need the text, so the key is copied before the entry is
  // moved.
  auto name = e.Name;
  entries_.emplace(std::move(name), std::move(e));
}

void checkJournal::verified(std::string_view name, const sources::PinSet& pins, bool preview) {
  auto host = hostOnly(name);
  if (host.empty()) return;
  checkEntry e;
  e.Name = std::move(host);
  e.Verified = true;
  e.Preview = preview;
  e.Digests = pins.Digests;
  e.At = clockOf(now_);
  record(std::move(e));
}

void checkJournal::refused(std::string_view name, const Error& err, bool preview) {
  // A connection the network cut came after the site's key had been checked: the site stays
  // as verified as it was, not refused.
  if (err.is(kinds::Refused) || err.is(kinds::Closed) || err.is(kinds::Cancelled) ||
      err.is(kinds::Stopping) || err.is(kinds::ContextCanceled) || err.is(kinds::Cut) ||
      err.is(kinds::BadUpload)) {
    return;
  }
  auto host = hostOnly(name);
  if (host.empty()) return;
  if (err.is(kinds::AbsoluteLinks)) {
    noted(std::move(host), err, preview);
    return;
  }
  checkEntry e;
  e.Name = std::move(host);
  e.Verified = false;
  e.Preview = preview;
  e.Problem = err.message();
  // Reads e.Name because host has been moved from by now.
  const auto d = bridge::Diagnose(e.Name, err, false);
  e.Headline = d.Title;
  e.Code = d.Code;
  e.At = clockOf(now_);
  record(std::move(e));
}

void checkJournal::noted(std::string host, const Error& err, bool preview) {
  {
    // The inner block must end before record() is called, which locks the same mutex.
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(host); it != entries_.end()) {
      if (!preview || it->second.Preview) it->second.Note = err.message();
      return;
    }
  }
  // Its verification was dropped with a full table; the page came over a verified connection.
  checkEntry e;
  e.Name = std::move(host);
  e.Verified = true;
  e.Preview = preview;
  e.Note = err.message();
  e.At = clockOf(now_);
  record(std::move(e));
}

std::vector<checkEntry> checkJournal::snapshot() const {
  std::vector<checkEntry> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(entries_.size());
    for (const auto& [_, e] : entries_) out.push_back(e);
  }
  // Sorting works on the copies, after the lock is released.
  std::stable_sort(out.begin(), out.end(),
                   [](const checkEntry& a, const checkEntry& b) { return a.At > b.At; });
  return out;
}

std::optional<checkEntry> checkJournal::find(std::string_view name) const {
  std::lock_guard lock(mu_);
  // Compares the text as given, without hostOnly, so the caller passes the name in its stored
  // form.
  auto it = entries_.find(std::string(name));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::string newStatusPath() { return "/fenra/status/" + randomHex(16); }

}  // namespace fenra::pages
