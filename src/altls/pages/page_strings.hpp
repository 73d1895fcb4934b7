// Every text of the local pages, one table per language (strings_<code>.cpp). A language is a
// page language exactly when it has a table here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fenra::pages {

// The check page, the sites page and the shell of every page.
struct statusStrings {
  // The shell.
  std::string ThemeLabel, ThemeSystem, ThemeLight, ThemeDark, LanguageLabel;
  // The check page.
  std::string Title, Intro, Reload, SitesH, None, OK, OnChainKey, Refused, LastChecked, SourceH,
      Rule, Providers, Registry, YourselfA, YourselfB, YourselfC, Explore, RecordLink, RecordH,
      RecordAsBytes, RecordAsText, RecordExplain, RecordUTF8, KeyNames, KeyRecH, AddrRecH,
      AddrExplain, OpenHome, CatalogLink, CatalogNote, AuthorityH, AuthorityA, AuthorityB,
      Fingerprint, ViewerNote;
  // The sites page.
  std::string SitesTitle, SitesIntro, SitesCount, SitesRead, SitesUnread, SitesEmpty, SitesFailed,
      SitesKey, SitesLegend, SitesAlso, LockLink, PreviewLabel, PreviewNote, PreviewLoading,
      PreviewFailed;
  // How to repeat the lookup by hand, entries opened for previews, and why a picture failed.
  std::string YourselfBytes, YourselfCurl, PreviewEntry, PreviewNotListed, PreviewUnavailable,
      PreviewNoShot, PreviewOffline;
  // Which zone's contract keeps a record ("in the zone %s").
  std::string InZone;
};

// What the check page says instead when the bridge runs on a phone.
struct phoneStrings {
  std::string Intro, AuthorityH, AuthorityA, ViewerNote;
};

struct settingsStrings {
  std::string Title, Intro, Link, Back, Saved, Switch, Size, Parallel, ParallelFixed, Delay, Apply,
      Auto, Always, Never, Active, Blocked, SavedOff, SavedAuto, SavedAlways, ChainH,
      ProvidersLabel, ProvidersNote, AgreeLabel, AgreeNote, ChainWarn, ChainSaved, ChainBad, InUse,
      FromEnv, FromSaved, FromBuiltin, EnvLocked, StaleToken;
};

struct SettingsPhoneStrings {
  std::string ProvidersNote, ChainWarn;
};

// One diagnosis of the error pages (bridge::Diagnose) in a language.
struct DiagnosisStrings {
  std::string_view Code;
  std::string Title, Explanation, Advice;
};

// The error pages. A diagnosis added later needs only its texts here, one entry per language;
// English has none: its texts are the diagnoses' own.
struct ErrorStrings {
  std::string UnknownSite, CheckLink;
  std::vector<DiagnosisStrings> Diagnoses;
};

// All texts of one language.
struct PageLanguage {
  std::string_view Code;
  std::string_view Name;  // in the language itself
  statusStrings Status;
  phoneStrings Phone;
  settingsStrings Settings;
  SettingsPhoneStrings SettingsPhone;
  ErrorStrings Errors;
};

// The six languages in the picker's order: en, ru, de, es, pl, cs.
const PageLanguage* const* pageLanguages();
inline constexpr std::size_t pageLanguageCount = 6;

// The language with this exact code (case matters), or null.
const PageLanguage* findLanguage(std::string_view code);
// The language with this code, else English.
const PageLanguage& languageFor(std::string_view code);

extern const PageLanguage langEN, langRU, langDE, langES, langPL, langCS;

}  // namespace fenra::pages
