/*
 * Supplies the common machinery of the local pages: decoding requests, choosing the language, and
 * rendering templates with shared headers. A page typically picks its language with statusLang,
 * makes a view with pageView, fills a dictionary through addShell and hands it to renderPage. The
 * templates and their modifiers live in ctemplate's global cache, filled once per process before
 * the first rendering. Decoders return nullopt or drop the pair on malformed escapes, so bad input
 * does not reach a page half decoded.
 */
#include "altls/pages/page_frame.hpp"

#include <ctemplate/template.h>
#include <ctemplate/template_emitter.h>
#include <ctemplate/template_modifiers.h>

#include <array>
#include <cctype>
#include <charconv>
#include <ctime>
#include <mutex>

#include "common/crypto.hpp"
#include "common/text.hpp"

namespace fenra::pages {

std::string_view embeddedFile(std::string_view name);  // made at build time

namespace {

// Each name is both the cache key and the stem of the embedded file, so "head" is read from
// "head.tpl". A name added here without its file makes loadTemplates fail.
constexpr std::array<std::string_view, 8> templateNames{"style",  "head",     "top",   "foot",
                                                        "status", "settings", "sites", "error"};

// "upper": a text in upper case (ASCII letters; the language codes it is used for are ASCII).
class UpperModifier final : public ctemplate::TemplateModifier {
  void Modify(const char* in, size_t n, const ctemplate::PerExpandData*,
              ctemplate::ExpandEmitter* out, const std::string&) const override {
    out->Emit(toUpper(std::string_view(in, n)));
  }
};

// "when": seconds since 1970 as whenText prints them.
class WhenModifier final : public ctemplate::TemplateModifier {
  void Modify(const char* in, size_t n, const ctemplate::PerExpandData*,
              ctemplate::ExpandEmitter* out, const std::string&) const override {
    long long secs = 0;
    auto [end, ec] = std::from_chars(in, in + n, secs);
    // The whole text must be a number: "12x" prints nothing, just as a value out of range does.
    if (ec != std::errc() || end != in + n) return;
    out->Emit(whenText(Instant(std::chrono::seconds(secs))));
  }
};

// Percent-decoding, in a form with "+" as a space; nullopt on a malformed escape.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && plusIsSpace) {
      out += ' ';
    } else if (c == '%') {
      // An escape needs two characters after the percent sign. In "%2F" the last index is 2 and it
      // passes, giving 2 * 16 + 15 = 47, a slash; "%2" ends too early and is malformed.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own step skips the percent sign. Decoded text is not
      // looked at again, so "%252F" becomes "%2F" and not a slash.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> unescapeForm(std::string_view s) { return unescape(s, true); }

bool validLang(std::string_view code) { return findLanguage(code) != nullptr; }

void setShellValues(ctemplate::TemplateDictionary& d, const statusView& view) {
  d.SetValue("PAGE_TITLE", view.PageTitle);
  d.SetValue("ICON", ctemplate::TemplateString(view.Icon.data(), view.Icon.size()));
  d.SetValue("LANG", view.Lang);
  d.SetValue("NONCE", view.Nonce);
  // A view without strings still renders; its labels are just not set.
  if (view.S) {
    d.SetValue("LANGUAGE_LABEL", view.S->LanguageLabel);
    d.SetValue("THEME_LABEL", view.S->ThemeLabel);
    d.SetValue("THEME_SYSTEM", view.S->ThemeSystem);
    d.SetValue("THEME_LIGHT", view.S->ThemeLight);
    d.SetValue("THEME_DARK", view.S->ThemeDark);
  }
  for (const auto& l : view.Langs) {
    auto* item = d.AddSectionDictionary("LANGS");
    item->SetValue("CODE", l.Code);
    item->SetValue("NAME", l.Name);
    if (l.Here) item->ShowSection("HERE");
  }
}

}  // namespace

std::string PageResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return {};
}

PageResponse plainAnswer(unsigned status, std::string_view message) {
  PageResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"},
               {"Cache-Control", "no-store"}};
  r.body = std::string(message) + "\n";
  return r;
}

namespace {

// The pairs of urlencoded text in order; a malformed pair ends the decoding when strict, and is
// dropped otherwise.
std::optional<FormValues> decodePairs(std::string_view text, bool strict) {
  // Splitting comes before decoding, so an escaped "&" or "=" stays part of its value. Leniently,
  // "a=1&&b&c=%zz" gives a with "1" and b with an empty value; strictly, the bad escape in c
  // discards the whole result. Only the first "=" separates, so "x=y=z" has the value "y=z".
  FormValues out;
  for (auto pair : splitOn(text, '&')) {
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto name = unescapeForm(pair.substr(0, eq));
    auto value =
        unescapeForm(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (name && value) {
      out.emplace_back(std::move(*name), std::move(*value));
    } else if (strict) {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::optional<FormValues> parseForm(std::string_view text) { return decodePairs(text, true); }

// The cut comes before the decoding, so an escaped question mark belongs to the path: "/a%3Fb?q=1"
// gives "/a?b".
std::optional<std::string> pathOf(std::string_view target) {
  return unescape(target.substr(0, target.find_first_of("?#")), false);
}

FormValues queryOf(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  // Dereferencing without a check holds because decodePairs returns nullopt only when strict.
  return *decodePairs(query.substr(0, query.find('#')), false);
}

std::optional<std::string> firstValue(const FormValues& values, std::string_view name) {
  for (const auto& [k, v] : values) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::optional<std::string> cookieValue(std::string_view header, std::string_view name) {
  for (auto part : splitOn(header, ';')) {
    part = trimSpace(part);
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    if (trimSpace(part.substr(0, eq)) != name) continue;
    std::string_view value = trimSpace(part.substr(eq + 1));
    // Removes one pair of surrounding quotes. The size check keeps a value that is a single quote
    // character from being treated as both ends. Escapes in the value are not decoded.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return std::nullopt;
}

std::string queryEscape(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char is not a valid argument for isalnum and would
  // index hex out of range. Text is escaped byte by byte, so the UTF-8 bytes C3 A9 become
  // "%C3%A9".
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> langFromQuery(const PageRequest& req) {
  auto lang = firstValue(queryOf(req.target), "lang");
  if (lang && validLang(*lang)) return lang;
  return std::nullopt;
}

std::string statusLang(const PageRequest& req) {
  // The query comes before the cookie so that a language just picked shows at once, in the same
  // answer that sets the new cookie.
  if (auto q = langFromQuery(req)) return *q;
  if (auto c = cookieValue(req.cookie, "fenra-lang"); c && validLang(*c)) return *c;
  for (auto element : splitOn(req.acceptLanguage, ',')) {
    // Drops the weight and then the region, so "de-CH;q=0.5" is tried as "de". Weights are not
    // compared: the first tag that the pages speak wins, even if a later one has a higher weight.
    std::string tag = toLower(trimSpace(element.substr(0, element.find(';'))));
    if (const auto hyphen = tag.find('-'); hyphen != std::string::npos && hyphen > 0) {
      tag.resize(hyphen);
    }
    if (validLang(tag)) return tag;
  }
  return "en";
}

// The code goes into the header unescaped, so it must be a known language code; renderPage passes
// one that langFromQuery has checked. The age is 365 days of 86400 seconds.
std::string langCookie(std::string_view code) {
  return "fenra-lang=" + std::string(code) +
         "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Strict";
}

std::string newNonce() { return randomHex(12); }

std::string_view iconURL() {
  // The string is static because views keep a string_view of it; it has to outlive every one of
  // them.
  static const std::string url = "data:image/png;base64," + base64Std(embeddedFile("icon.png"));
  return url;
}

std::vector<statusLangLink> langLinks(std::string_view chosen) {
  std::vector<statusLangLink> out;
  for (std::size_t i = 0; i < pageLanguageCount; ++i) {
    const auto* l = pageLanguages()[i];
    out.push_back({std::string(l->Code), std::string(l->Name), l->Code == chosen});
  }
  return out;
}

statusView pageView(const PageLanguage& lang, const statusStrings& s, std::string title) {
  statusView view;
  view.S = &s;
  view.PageTitle = std::move(title);
  view.Icon = iconURL();
  view.Lang = lang.Code;
  view.Nonce = newNonce();
  view.Langs = langLinks(lang.Code);
  return view;
}

std::string whenText(Instant t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  // A time that cannot be converted gives an empty text, as does one whose printed form would not
  // fit the buffer.
  if (!localtime_r(&secs, &local)) return {};
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &local);
  return std::string(buf, n);
}

Status loadTemplates() {
  // Parsed once for the process: ctemplate's cache is global, and a second registration of a
  // name fails.
  static const std::string error = [] {
    // Static because ctemplate keeps the pointers it is given here. The modifiers are registered
    // before the loop, since parsing a template looks up the modifiers it names.
    static const UpperModifier upper;
    static const WhenModifier when;
    ctemplate::AddModifier("x-upper", &upper);
    ctemplate::AddModifier("x-when", &when);
    for (const auto name : templateNames) {
      const std::string file = std::string(name) + ".tpl";
      const std::string_view text = embeddedFile(file);
      // Empty content counts as missing. The first failing template ends the loading, and its
      // message is what every later call reports too.
      if (text.empty()) return "the page template " + file + " is missing";
      // The cache tells entries apart by strip mode as well as name, so whoever expands a template
      // must pass this same mode.
      if (!ctemplate::StringToTemplateCache(ctemplate::TemplateString(name.data(), name.size()),
                                            ctemplate::TemplateString(text.data(), text.size()),
                                            ctemplate::STRIP_BLANK_LINES)) {
        return "the page template " + file + " does not parse";
      }
    }
    return std::string();
  }();
  if (!error.empty()) return fail(Error("altls: " + error));
  return {};
}

void addShell(ctemplate::TemplateDictionary& dict, const statusView& view) {
  // The section name in lower case is the template's cache key. Values are set in each part
  // separately because ctemplate's included templates do not inherit the variables of the
  // including dictionary.
  for (const char* part : {"HEAD", "TOP", "FOOT"}) {
    auto* inc = dict.AddIncludeDictionary(part);
    std::string file = toLower(part);
    inc->SetFilename(file);
    setShellValues(*inc, view);
    if (file == "head") inc->AddIncludeDictionary("STYLE")->SetFilename("style");
  }
}

PageResponse renderPage(std::string_view page, const ctemplate::TemplateDictionary& dict,
                        const PageRequest& req, std::string_view referrerPolicy,
                        const bridge::ContentPolicy& policy) {
  // The service refuses to start without its templates; a caller that skipped that check still
  // gets an answer, never an ended program.
  if (auto st = loadTemplates(); !st) return plainAnswer(500, st.error().message());
  PageResponse r;
  r.headers = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Cache-Control", "no-store"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", std::string(referrerPolicy)},
      {"Content-Security-Policy", policy.text()},
      {"X-Content-Type-Options", "nosniff"},
  };
  // Only a valid choice in the query sets the cookie; a language taken from the cookie or from
  // Accept-Language is not written back.
  if (auto lang = langFromQuery(req)) r.headers.emplace_back("Set-Cookie", langCookie(*lang));
  // An execution error is not reported: the answer ends where rendering stopped.
  ctemplate::ExpandTemplate(ctemplate::TemplateString(page.data(), page.size()),
                            ctemplate::STRIP_BLANK_LINES, &dict, &r.body);
  return r;
}

}  // namespace fenra::pages
