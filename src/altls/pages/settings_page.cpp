/*
 * Answers the settings page's requests: a POST checks its form, saves through the hooks and then
 * changes the running bridge, while other methods render the current state. Both kinds of write
 * pass one check of origin, content type and token before any field is used. A successful write
 * ends in a redirect whose query tells the following render which note to show. A rejected
 * provider list travels the same way, except that its full text waits in a small in-memory store
 * and only its key goes into the address.
 */
#include "altls/pages/settings_page.hpp"

#include <boost/url/parse.hpp>
#include <charconv>

#include "altls/pages/status_page.hpp"
#include "common/text.hpp"
#include "config/builtin.hpp"

namespace fenra::pages {
namespace {

// A form number: trimmed decimal; anything unreadable counts as 0.
std::int64_t formNumber(const FormValues& form, std::string_view name) {
  // The number must fill the whole trimmed field: "12px" stops the parse at "p" and gives 0, as do
  // an empty field and a value too large for 64 bits. A negative number does pass, so callers have
  // to deal with it.
  const auto value = firstValue(form, name);
  if (!value) return 0;
  const std::string_view t = trimSpace(*value);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) return 0;
  return n;
}

// The search resumes after the inserted value, so a value that itself contains the key is not
// expanded again and the loop ends.
std::string replaced(std::string text, std::string_view key, std::string_view value) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

// The separator is made of characters that ParseProviders splits at, so a provider list shown in
// the form's field can be posted back as it stands.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// A 303 makes the browser fetch the location with GET, so reloading the page it lands on does not
// post the form again.
PageResponse seeOther(std::string location) {
  PageResponse r;
  r.status = 303;
  r.headers = {{"Location", std::move(location)}, {"Cache-Control", "no-store"}};
  return r;
}

// Parameters after the semicolon are cut and case is ignored, so a type followed by ";
// charset=UTF-8" still counts as a form.
bool isFormType(std::string_view contentType) {
  const std::string t = toLower(trimSpace(contentType.substr(0, contentType.find(';'))));
  return t == "application/x-www-form-urlencoded";
}

std::int64_t millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Where a provider list is split: a rejected entry holds none of these.
constexpr std::string_view providerSeparators = ", \t\r\n";

// A rejected entry as the page shows it, taken from its own address, which any page can link
// to with any text: only what the page itself could have rejected (one field of a list, or its
// own "more than 10") is shown, cut short, with controls and broken UTF-8 made visible; it is
// shown as quoted data, never as the page's words.
std::optional<std::string> shownEntry(std::string_view entry) {
  if (entry.empty()) return std::nullopt;
  // The page's own rejection text contains spaces, so it has to be let through before the
  // separator test would drop it.
  if (entry != tooManyProviders && entry.find_first_of(providerSeparators) != entry.npos) {
    return std::nullopt;
  }
  // The cut counts bytes and may split a character; replacing invalid UTF-8 after the cut also
  // covers such a broken end.
  std::string shown = replaceInvalidUtf8(entry.substr(0, maxShownEntry), true);
  if (entry.size() > maxShownEntry) shown += "…";
  return shown;
}

// The T_ prefix keeps the texts apart from values such as TOKEN and SIZE in the same dictionary.
void setStrings(ctemplate::TemplateDictionary& d, const settingsStrings& t) {
  eachText(t, [&d](std::string_view name, const std::string& text) {
    d.SetValue("T_" + std::string(name), text);
  });
}

}  // namespace

// Any mode other than "off" and "on" gets the automatic mode's text; the text for "off" is
// returned without filling in numbers.
std::string savedNote(std::string_view mode, std::int64_t size, std::int64_t parallel,
                      std::int64_t pauseMs, const settingsStrings& t) {
  if (mode == "off") return t.SavedOff;
  std::string note = mode == "on" ? t.SavedAlways : t.SavedAuto;
  note = replaced(std::move(note), "{size}", std::to_string(size));
  note = replaced(std::move(note), "{parallel}", std::to_string(parallel));
  return replaced(std::move(note), "{delay}", std::to_string(pauseMs));
}

// Stops at the first field that is not acceptable. An empty text, or one of separators alone, is a
// success with an empty list, which saveChain takes as a return to the default providers.
Result<std::vector<std::string>> ParseProviders(std::string_view text) {
  std::vector<std::string> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto cut = rest.find_first_of(", \t\r\n");
    const std::string_view field = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    // Neighbouring separators leave empty fields: "a, b" splits into "a", "" and "b".
    if (field.empty()) continue;
    auto u = boost::urls::parse_absolute_uri(field);
    if (!u || !u->has_authority() || u->encoded_host().empty())
      return fail(Error(std::string(field)));
    const std::string scheme = toLower(u->scheme());
    std::string host(u->host_address());
    // Without brackets an IPv6 host can be compared with "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    const bool local = host == "localhost" || host == "127.0.0.1" || host == "::1";
    if (!(scheme == "https" || (scheme == "http" && local))) return fail(Error(std::string(field)));
    // Duplicates are compared as written, so two spellings of one address count as two providers.
    if (std::find(out.begin(), out.end(), field) != out.end()) continue;
    out.emplace_back(field);
  }
  // The limit is checked after duplicates are dropped: eleven fields of which two are equal still
  // pass.
  if (out.size() > maxProviders) return fail(Error(std::string(tooManyProviders)));
  return out;
}

// With 16 lists held, the next one pushes out the oldest, so memory stays bounded and an old key
// simply stops finding its list.
std::string RejectedLists::keep(std::string text) {
  if (text.size() > maxText) text.resize(maxText);
  std::string key = newNonce();
  std::lock_guard lock(mu_);
  if (lists_.size() >= kept) lists_.pop_front();
  lists_.emplace_back(key, std::move(text));
  return key;
}

// The list stays in the store after it is found, so reloading the page fills the field again.
std::optional<std::string> RejectedLists::find(std::string_view key) const {
  if (key.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  for (const auto& [k, text] : lists_) {
    if (constantTimeEqual(k, key)) return text;
  }
  return std::nullopt;
}

std::expected<FormValues, PageResponse> settingsPage::fromThePage(const PageRequest& req) const {
  static const std::string forbidden = "not from the settings page";
  const bool ownOrigin = req.origin == "https://" + std::string(builtin::settingsHost);
  // An absent or empty Origin is not refused here; such a request still has to carry the right
  // token.
  if (req.hasOrigin && !req.origin.empty() && !ownOrigin) {
    return std::unexpected(plainAnswer(403, forbidden));
  }
  if (!isFormType(req.contentType)) return std::unexpected(plainAnswer(400, "unreadable form"));
  auto form = parseForm(req.body);
  if (!form) return std::unexpected(plainAnswer(400, "unreadable form"));
  const auto sent = firstValue(*form, "token");
  // An empty token on the page's side refuses every write; otherwise an empty field in the form
  // would match it.
  if (!sent || token.empty() || !constantTimeEqual(*sent, token)) {
    // The page itself with a token of an earlier run: the bridge restarted since it was opened.
    if (ownOrigin && sent && !sent->empty()) {
      return std::unexpected(plainAnswer(403, languageFor(statusLang(req)).Settings.StaleToken));
    }
    return std::unexpected(plainAnswer(403, forbidden));
  }
  return std::move(*form);
}

PageResponse settingsPage::serve(const PageRequest& req) const {
  if (!hooks || !pieces) return plainAnswer(404, "settings are not available in this mode");
  if (req.method == "POST") {
    // The section is read from the address, not from the form, so the choice is made before the
    // body is parsed.
    return firstValue(queryOf(req.target), "section") == "chain" ? saveChain(req) : save(req);
  }
  return render(req);
}

PageResponse settingsPage::save(const PageRequest& req) const {
  auto form = fromThePage(req);
  if (!form) return std::move(form.error());
  const std::string mode = firstValue(*form, "mode").value_or("");
  if (mode != "on" && mode != "off" && mode != "auto") return plainAnswer(400, "unknown mode");
  std::int64_t size = formNumber(*form, "size");
  std::int64_t parallel = formNumber(*form, "parallel");
  const std::int64_t delay = formNumber(*form, "delay");
  // A missing, unreadable or zero field falls back to the default. The delay has no such fallback,
  // and its 0 is passed on.
  if (size == 0) size = bridge::DefaultPieces.Size;
  if (parallel == 0) parallel = bridge::DefaultPieces.Parallel;
  const bridge::Pieces settings =
      bridge::Pieces{size, parallel, bridge::pauseFromMillis(delay)}.Normalized();
  // Saving comes first: when it fails, the running bridge keeps its settings. The numbers are
  // saved for "off" too, though the bridge is then given empty pieces.
  if (auto st = hooks->Save(mode, settings); !st) {
    return plainAnswer(500, "could not save: " + st.error().message());
  }
  if (mode == "off") {
    pieces->SetPieces(bridge::Pieces{}, false);
  } else {
    pieces->SetPieces(settings, mode == "auto");
  }
  return seeOther("/?saved=1");
}

PageResponse settingsPage::saveChain(const PageRequest& req) const {
  auto form = fromThePage(req);
  if (!form) return std::move(form.error());
  if (!hooks->SaveChain) return seeOther("/");
  // The environment's providers are the ones in use: a save would show one list and run another.
  if (!hooks->EnvRPCs.empty()) {
    return plainAnswer(409, languageFor(statusLang(req)).Settings.EnvLocked);
  }
  const std::string text = firstValue(*form, "providers").value_or("");
  auto list = ParseProviders(text);
  if (!list) {
    // The address carries the one rejected entry for the message; the whole text goes into the
    // store, and only its key is added.
    return seeOther("/?chain=bad&entry=" + queryEscape(list.error().message()) +
                    "&kept=" + rejected->keep(text));
  }
  const auto n = static_cast<std::int64_t>(list->size());
  std::int64_t agree = 0;
  std::vector<std::string> running;
  if (n > 0) {
    agree = formNumber(*form, "agree");
    // Without a usable number a majority is taken: 3 of 5, 2 of 2, 1 of 1. A number above the
    // count is lowered to it, so 9 with three providers becomes 3.
    if (agree <= 0) agree = n / 2 + 1;
    if (agree > n) agree = n;
    running = *list;
  } else {
    // An empty list is saved as empty, with an agreement of 0, while the running reader gets the
    // defaults.
    running = hooks->DefaultRPCs;
  }
  if (auto st = hooks->SaveChain(*list, static_cast<int>(agree)); !st) {
    return plainAnswer(500, "could not save: " + st.error().message());
  }
  if (chain) chain->SetProviders(std::move(running), static_cast<int>(agree));
  return seeOther("/?chain=saved");
}

PageResponse settingsPage::render(const PageRequest& req) const {
  const PageLanguage& lang = languageFor(statusLang(req));
  const statusStrings s = statusStringsFor(lang, phone);
  // A copy, because the phone's texts may replace two of its entries below.
  settingsStrings t = lang.Settings;
  if (phone && !lang.SettingsPhone.ProvidersNote.empty()) {
    t.ProvidersNote = lang.SettingsPhone.ProvidersNote;
    t.ChainWarn = lang.SettingsPhone.ChainWarn;
  }
  const statusView view = pageView(lang, s, t.Title);

  ctemplate::TemplateDictionary d("settings");
  addShell(d, view);
  setStrings(d, t);
  d.SetValue("TOKEN", token);
  d.SetValue("NONCE", view.Nonce);

  const auto& h = *hooks;
  auto [mode, saved] = h.Load ? h.Load() : std::pair{std::string("off"), bridge::Pieces{}};
  // A stored size below 1 counts as no settings, and all the defaults are shown together.
  const bridge::Pieces shown = saved.Size < 1 ? bridge::DefaultPieces : saved.Normalized();
  const std::int64_t delayMs = millis(shown.Delay);
  d.ShowSection(mode == "on" ? "MODE_ON" : mode == "auto" ? "MODE_AUTO" : "MODE_OFF");
  d.SetValue("PARALLEL_LABEL", mode == "on" ? t.ParallelFixed : t.Parallel);
  d.SetIntValue("SIZE", shown.Size);
  d.SetIntValue("PARALLEL", shown.Parallel);
  d.SetIntValue("DELAY_MS", delayMs);
  if (h.Note) {
    if (auto note = h.Note(std::string(lang.Code)); !note.empty()) {
      d.AddSectionDictionary("NOTE")->SetValue("TEXT", note);
    }
  }
  const auto query = queryOf(req.target);
  if (firstValue(query, "saved") == "1") {
    // The note is built from the loaded settings, so a link with saved=1 can only repeat what is
    // stored.
    d.AddSectionDictionary("SAVED")->SetValue(
        "NOTE", savedNote(mode, shown.Size, shown.Parallel, delayMs, t));
  }
  if (h.LoadChain) {
    const auto savedChain = h.LoadChain();
    auto* c = d.AddSectionDictionary("CHAIN_ON");
    const bool fromEnv = !h.EnvRPCs.empty();
    c->SetValue("DEFAULT_LIST", joined(h.DefaultRPCs));
    c->SetValue("PROVIDERS", fromEnv            ? joined(h.EnvRPCs)
                             : savedChain.saved ? joined(savedChain.providers)
                                                : "");
    // Without a stored number the smaller of the provider count and 2 is shown: 0 for none, 1 for
    // one, 2 for three.
    int agree = savedChain.agree >= 1
                    ? savedChain.agree
                    : std::min<int>(static_cast<int>(savedChain.providers.size()), 2);
    // What the bridge runs with now, and where that comes from.
    if (chain) {
      const auto [urls, running] = chain->Providers();
      // The stored number belongs to the saved list, so with the environment's providers the
      // running one is shown instead.
      if (fromEnv) agree = running;
      std::string inUse = replaced(t.InUse, "{source}",
                                   fromEnv            ? t.FromEnv
                                   : savedChain.saved ? t.FromSaved
                                                      : t.FromBuiltin);
      inUse = replaced(std::move(inUse), "{list}", joined(urls));
      c->AddSectionDictionary("IN_USE")->SetValue("TEXT",
                                                  replaced(inUse, "{m}", std::to_string(running)));
    }
    if (fromEnv) {
      c->ShowSection("LOCKED");
      c->AddSectionDictionary("LOCKED_NOTE")->SetValue("TEXT", t.EnvLocked);
    }
    c->SetIntValue("AGREE", agree);
    const auto result = firstValue(query, "chain");
    if (result == "bad" && !fromEnv) {
      // The rejected list back in its field, for correction.
      if (auto text = rejected->find(firstValue(query, "kept").value_or(""))) {
        // This replaces the value set above; when the key is no longer known, the saved list stays
        // in the field.
        c->SetValue("PROVIDERS", *text);
      }
    }
    if (result == "saved") {
      std::string note = replaced(t.ChainSaved, "{n}", std::to_string(savedChain.providers.size()));
      c->AddSectionDictionary("CHAIN_NOTE")
          ->SetValue("TEXT", replaced(note, "{m}", std::to_string(agree)));
    } else if (result == "bad") {
      if (auto entry = shownEntry(firstValue(query, "entry").value_or(""))) {
        static constexpr std::string_view slot = "{entry}";
        // The sentence is split around its slot so that the entry stays a value of its own in the
        // template. If the slot is missing, the whole sentence goes before the entry and nothing
        // after it.
        const auto at = t.ChainBad.find(slot);
        auto* e = c->AddSectionDictionary("CHAIN_ERROR");
        e->SetValue("BEFORE", t.ChainBad.substr(0, at));
        e->SetValue("ENTRY", *entry);
        e->SetValue("AFTER", at == std::string::npos ? "" : t.ChainBad.substr(at + slot.size()));
      }
    }
  }
  if (auto active = pieces->AutoPiecedSites(); !active.empty()) {
    d.AddSectionDictionary("ACTIVE")->SetValue("TEXT",
                                               replaced(t.Active, "{sites}", joined(active)));
  }
  if (auto blocked = pieces->BlockedSites(); !blocked.empty()) {
    d.AddSectionDictionary("BLOCKED")->SetValue("TEXT",
                                                replaced(t.Blocked, "{sites}", joined(blocked)));
  }
  d.SetValue("CHECK_HOST", std::string(builtin::checkHost));
  // The policy has to carry the same nonce as the NONCE value above, and 'self' as form target
  // lets the page post back to its own host.
  return renderPage(
      "settings", d, req, "same-origin",
      bridge::pagePolicy(view.Nonce).allow("img-src", {"data:"}).allow("form-action", {"'self'"}));
}

}  // namespace fenra::pages
