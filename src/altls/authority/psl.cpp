/*
 * Decides which zones collide with the public suffix list and words the note about those refused.
 * The list text is parsed once into three sets (plain rules, wildcards, exceptions), and names are
 * lower-cased by the same function as the rules, so that the two can meet. A zone is refused when
 * any tail of it, from the last label to the whole name, is a public suffix. The note puts the
 * refused zones into a text from the prose table.
 */
#include "altls/authority/psl.hpp"

#include <locale.h>
#include <wctype.h>

#include "altls/authority/prose.hpp"
#include "common/text.hpp"

namespace fenra::authority {

namespace {

// Created once and kept for the whole run. It is independent of the process locale; if creation
// fails it is null, and non-ASCII letters then keep their case.
locale_t utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Lower-cases letters of every script, not only ASCII: a zone written РФ must meet the list's
// рф rule. Bytes that are not valid UTF-8 are kept as they are (no rule contains them).
std::string lowerName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t n = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
      n = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4, cp = c & 0x07, min = 0x10000;
    }
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past Unicode's end: C0 AF decodes to 0x2F,
    // below the minimum 0x80. After a rejection just one byte is copied, and decoding resumes at
    // the next.
    ok = ok && cp >= min && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (!ok) {
      out += s[i];
      ++i;
      continue;
    }
    const locale_t loc = utf8Locale();
    char32_t lower = cp;
    if (loc != static_cast<locale_t>(nullptr)) {
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    }
    appendUtf8(out, lower);
    i += n;
  }
  return out;
}

bool isPublicSuffix(const PublicSuffixRules& r, std::string_view candidate) {
  if (r.exceptions.find(candidate) != r.exceptions.end()) return false;
  if (r.rules.find(candidate) != r.rules.end()) return true;
  const std::size_t dot = candidate.find('.');
  const std::string_view parent =
      dot == std::string_view::npos ? std::string_view() : candidate.substr(dot + 1);
  return r.wildcards.find(parent) != r.wildcards.end();
}

const PublicSuffixRules& compiledRules() {
  // Thread-safe one-time initialisation: concurrent first callers wait for the one parse.
  static const PublicSuffixRules rules = parsePublicSuffixList(publicSuffixListText());
  return rules;
}

}  // namespace

PublicSuffixRules parsePublicSuffixList(std::string_view text) {
  PublicSuffixRules r;
  for (std::string_view line : splitOn(text, '\n')) {
    line = trimSpace(line);
    if (line.empty() || line.starts_with("//")) continue;
    const auto parts = fields(line);
    std::string rule = lowerName(parts.front());
    if (rule.starts_with('!')) {
      r.exceptions.insert(rule.substr(1));
    } else if (rule.starts_with("*.")) {
      r.wildcards.insert(rule.substr(2));
    } else {
      r.rules.insert(std::move(rule));
    }
  }
  return r;
}

std::string publicSuffixVersionOf(std::string_view text) {
  constexpr std::string_view marker = "// VERSION:";
  for (std::string_view line : splitOn(text, '\n')) {
    line = trimSpace(line);
    if (line.starts_with(marker)) return std::string(trimSpace(line.substr(marker.size())));
    // The version is looked for only in the comments before the first rule.
    if (!line.empty() && !line.starts_with("//")) break;
  }
  return {};
}

Collision matchPublicSuffix(const PublicSuffixRules& rules, std::string_view name) {
  const std::string lowered = lowerName(trimSpace(name));
  std::string_view n = lowered;
  while (!n.empty() && n.front() == '.') n.remove_prefix(1);
  while (!n.empty() && n.back() == '.') n.remove_suffix(1);
  if (n.empty()) return {};
  // Candidates from the last label up to the whole name, each a tail of the name.
  std::size_t start = n.size();
  for (;;) {
    // Searching from start - 1 skips the dot already visited. For "a.b.c" the candidates are "c",
    // "b.c" and "a.b.c".
    const std::size_t dot = start == 0 ? std::string_view::npos : n.rfind('.', start - 1);
    start = dot == std::string_view::npos ? 0 : dot + 1;
    const std::string_view candidate = n.substr(start);
    // The shortest matching tail is reported, copied because the candidate points into a local
    // string.
    if (isPublicSuffix(rules, candidate)) return {std::string(candidate), true};
    if (start == 0) return {};
    start = dot;  // continue left of this dot
  }
}

Collision PublicSuffixCollision(std::string_view name) {
  return matchPublicSuffix(compiledRules(), name);
}

const std::string& publicSuffixListVersion() {
  static const std::string version = publicSuffixVersionOf(publicSuffixListText());
  return version;
}

std::string DroppedZone::String() const {
  const std::string& version = publicSuffixListVersion();
  return Zone + " (refused: " + Suffix + " is a public suffix in the " +
         (version.empty() ? std::string("undated") : version) + " list snapshot)";
}

// Keeps the order and spelling of the input; only the reported suffix is lower-cased.
FilteredZones filterPublicSuffixZones(const std::vector<std::string>& zones) {
  FilteredZones out;
  for (const auto& zone : zones) {
    Collision c = PublicSuffixCollision(zone);
    if (c.found) {
      out.dropped.push_back(DroppedZone{zone, std::move(c.suffix)});
    } else {
      out.kept.push_back(zone);
    }
  }
  return out;
}

std::string DroppedZonesNote(const std::vector<DroppedZone>& dropped, std::string_view lang) {
  if (dropped.empty()) return {};
  std::string zones;
  for (std::size_t i = 0; i < dropped.size(); ++i) {
    if (i > 0) zones += "; ";
    zones += dropped[i].String();
  }
  std::string note = say("dropped_zones", lang);
  constexpr std::string_view placeholder = "{zones}";
  // Resumes after the inserted text, so a zone that itself contained the placeholder could not
  // make the loop endless.
  for (std::size_t pos = note.find(placeholder); pos != std::string::npos;
       pos = note.find(placeholder, pos + zones.size())) {
    note.replace(pos, placeholder.size(), zones);
  }
  return note;
}

}  // namespace fenra::authority
