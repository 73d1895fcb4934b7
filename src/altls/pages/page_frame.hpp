// What every local page shares: the request and answer as the pages see them, the templates
// carried in the program, the shell (head, top bar, footer) and its view, the language of a
// request and its cookie, the per-response nonce and the common security headers.
#pragma once

// Before ctemplate: its str_ref.h calls strlen without including <cstring>.
#include <cstring>

#include <ctemplate/template_dictionary.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "altls/bridge/content_policy.hpp"
#include "altls/pages/page_strings.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"

namespace fenra::pages {

// The parts of a browser's request that a page reads; the body only for a POST.
struct PageRequest {
  std::string method = "GET";
  std::string target = "/";  // path and query as sent
  std::string cookie;
  std::string acceptLanguage;
  std::string origin;
  bool hasOrigin = false;
  std::string referer;
  std::string fetchSite;  // Sec-Fetch-Site: who made the request, as the browser tells
  std::string contentType;
  std::string body;
};

struct PageResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (as set by the page, exact case), or empty.
  std::string header(std::string_view name) const;
};

// A plain-text answer: the message and a line end.
PageResponse plainAnswer(unsigned status, std::string_view message);

// Name and value pairs of a query or a form body in their order, decoded.
using FormValues = std::vector<std::pair<std::string, std::string>>;
// Decodes application/x-www-form-urlencoded text ("+" is a space); nullopt when an escape is
// malformed. Pairs without "=" have an empty value; empty pairs are dropped.
std::optional<FormValues> parseForm(std::string_view text);
// The path of a request target: the query and fragment cut, escapes decoded ("+" stays);
// nullopt when an escape is malformed.
std::optional<std::string> pathOf(std::string_view target);
// The query of a request target, decoded leniently (malformed pairs are dropped).
FormValues queryOf(std::string_view target);
// The first value of a name, or nullopt.
std::optional<std::string> firstValue(const FormValues& values, std::string_view name);
// The value of the first cookie of that name in a Cookie header, or nullopt.
std::optional<std::string> cookieValue(std::string_view header, std::string_view name);
// Escapes a text for a query component.
std::string queryEscape(std::string_view text);

// One entry of the language picker.
struct statusLangLink {
  std::string Code;
  std::string Name;
  bool Here = false;
};

// The record the shell and the check page render.
struct statusView {
  const statusStrings* S = nullptr;
  std::string PageTitle;
  std::string SitesHost;
  std::string SettingsHost;
  std::string SettingsLink;
  std::string_view Icon;
  std::string Lang;
  std::string Nonce;
  std::vector<statusLangLink> Langs;
};

// The page language of a request: the query's "lang", the "fenra-lang" cookie, then the
// Accept-Language header in order of appearance, then English.
std::string statusLang(const PageRequest& req);
// Whether the request's query names a page language, which then goes into the cookie.
std::optional<std::string> langFromQuery(const PageRequest& req);
// The Set-Cookie value remembering a language for a year.
std::string langCookie(std::string_view code);

// 12 random bytes as 24 lower-case hex digits; a new one for each response.
std::string newNonce();

// The icon as a data URL, made once.
std::string_view iconURL();

// The picker's entries with the chosen one marked.
std::vector<statusLangLink> langLinks(std::string_view chosen);
// The shell's view of a page in a language: its strings (which must outlive the view) and title,
// the icon, a new nonce and the language picker; the hosts of the links are the page's to set.
statusView pageView(const PageLanguage& lang, const statusStrings& s, std::string title);

// A time in the device's zone: "2026-01-05 09:07:03 UTC".
std::string whenText(Instant t);

// Parses every template carried in the program on the first call; later calls give the same
// outcome. Whoever serves pages calls it at its start and refuses to start on an error, so that
// a broken page set never ships silently.
Status loadTemplates();

// The view's shell fields, in the three shared parts of a page dictionary.
void addShell(ctemplate::TemplateDictionary& dict, const statusView& view);
// The page's answer: the shared headers (HTML, no caching, no framing, the referrer policy and
// the page's content policy, pagePolicy with what the page loads besides), the language cookie
// when the query chose one, and the page template rendered with the dictionary.
PageResponse renderPage(std::string_view page, const ctemplate::TemplateDictionary& dict,
                        const PageRequest& req, std::string_view referrerPolicy,
                        const bridge::ContentPolicy& policy);

// Every field of the strings with its name, for dictionaries and checks.
template <typename F>
void eachText(const statusStrings& s, F&& f) {
  f("ThemeLabel", s.ThemeLabel), f("ThemeSystem", s.ThemeSystem), f("ThemeLight", s.ThemeLight);
  f("ThemeDark", s.ThemeDark), f("LanguageLabel", s.LanguageLabel), f("Title", s.Title);
  f("Intro", s.Intro), f("Reload", s.Reload), f("SitesH", s.SitesH), f("None", s.None);
  f("OK", s.OK), f("OnChainKey", s.OnChainKey), f("Refused", s.Refused);
  f("LastChecked", s.LastChecked), f("SourceH", s.SourceH), f("Rule", s.Rule);
  f("Providers", s.Providers), f("Registry", s.Registry), f("YourselfA", s.YourselfA);
  f("YourselfB", s.YourselfB), f("YourselfC", s.YourselfC), f("Explore", s.Explore);
  f("RecordLink", s.RecordLink), f("RecordH", s.RecordH), f("RecordAsBytes", s.RecordAsBytes);
  f("RecordAsText", s.RecordAsText), f("RecordExplain", s.RecordExplain);
  f("RecordUTF8", s.RecordUTF8), f("KeyNames", s.KeyNames), f("KeyRecH", s.KeyRecH);
  f("AddrRecH", s.AddrRecH), f("AddrExplain", s.AddrExplain), f("OpenHome", s.OpenHome);
  f("CatalogLink", s.CatalogLink), f("CatalogNote", s.CatalogNote);
  f("AuthorityH", s.AuthorityH), f("AuthorityA", s.AuthorityA), f("AuthorityB", s.AuthorityB);
  f("Fingerprint", s.Fingerprint), f("ViewerNote", s.ViewerNote), f("SitesTitle", s.SitesTitle);
  f("SitesIntro", s.SitesIntro), f("SitesCount", s.SitesCount), f("SitesRead", s.SitesRead);
  f("SitesUnread", s.SitesUnread), f("SitesEmpty", s.SitesEmpty);
  f("SitesFailed", s.SitesFailed), f("SitesKey", s.SitesKey), f("SitesLegend", s.SitesLegend);
  f("SitesAlso", s.SitesAlso), f("LockLink", s.LockLink), f("PreviewLabel", s.PreviewLabel);
  f("PreviewNote", s.PreviewNote), f("PreviewLoading", s.PreviewLoading);
  f("PreviewFailed", s.PreviewFailed), f("YourselfBytes", s.YourselfBytes);
  f("YourselfCurl", s.YourselfCurl), f("PreviewEntry", s.PreviewEntry);
  f("PreviewNotListed", s.PreviewNotListed), f("PreviewUnavailable", s.PreviewUnavailable);
  f("PreviewNoShot", s.PreviewNoShot), f("PreviewOffline", s.PreviewOffline);
  f("InZone", s.InZone);
}

// The error pages' own texts (their diagnoses are checked by code).
template <typename F>
void eachText(const ErrorStrings& e, F&& f) {
  f("UnknownSite", e.UnknownSite), f("CheckLink", e.CheckLink);
}

template <typename F>
void eachText(const settingsStrings& t, F&& f) {
  f("Title", t.Title), f("Intro", t.Intro), f("Link", t.Link), f("Back", t.Back);
  f("Saved", t.Saved), f("Switch", t.Switch), f("Size", t.Size), f("Parallel", t.Parallel);
  f("ParallelFixed", t.ParallelFixed), f("Delay", t.Delay), f("Apply", t.Apply);
  f("Auto", t.Auto), f("Always", t.Always), f("Never", t.Never), f("Active", t.Active);
  f("Blocked", t.Blocked), f("SavedOff", t.SavedOff), f("SavedAuto", t.SavedAuto);
  f("SavedAlways", t.SavedAlways), f("ChainH", t.ChainH), f("ProvidersLabel", t.ProvidersLabel);
  f("ProvidersNote", t.ProvidersNote), f("AgreeLabel", t.AgreeLabel);
  f("AgreeNote", t.AgreeNote), f("ChainWarn", t.ChainWarn), f("ChainSaved", t.ChainSaved);
  f("ChainBad", t.ChainBad), f("InUse", t.InUse), f("FromEnv", t.FromEnv);
  f("FromSaved", t.FromSaved), f("FromBuiltin", t.FromBuiltin), f("EnvLocked", t.EnvLocked);
  f("StaleToken", t.StaleToken);
}

template <typename F>
void eachText(const phoneStrings& p, F&& f) {
  f("Intro", p.Intro), f("AuthorityH", p.AuthorityH), f("AuthorityA", p.AuthorityA);
  f("ViewerNote", p.ViewerNote);
}

template <typename F>
void eachText(const SettingsPhoneStrings& p, F&& f) {
  f("ProvidersNote", p.ProvidersNote), f("ChainWarn", p.ChainWarn);
}

}  // namespace fenra::pages
