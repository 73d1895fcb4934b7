// Small text helpers shared by every subsystem.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fenra {

// White space as the configuration files and record texts know it: space, \t, \n, \v, \f, \r.
bool isSpace(char c);
std::string_view trimSpace(std::string_view s);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
// Splits at every occurrence of sep (empty pieces kept).
std::vector<std::string_view> splitOn(std::string_view s, char sep);
// Calls fn with each trimmed, non-empty element of a comma-separated list (an HTTP field's).
template <typename Fn>
void forEachToken(std::string_view list, Fn&& fn) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const auto token = trimSpace(list.substr(0, comma));
    if (!token.empty()) fn(token);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// Splits at runs of white space; leading and trailing white space gives no empty pieces.
std::vector<std::string_view> fields(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);

// Splits "host:port" and "[v6]:port". False when the text has no port or too many colons.
bool splitHostPort(std::string_view hostport, std::string& host, std::string& port);

// "host:port", with an IPv6 address in brackets ("[::1]:443").
std::string joinHostPort(std::string_view host, std::string_view port);
// The host as it stands before a port or in a Host field: an IPv6 address in brackets.
std::string bracketHost(std::string_view host);

// The one host normalisation: trim white space, keep the host of host:port, drop one trailing
// dot, lower-case.
std::string hostOnly(std::string_view text);

// Whether a host-only name may be used at all (looked up, issued a leaf, logged, dialled):
// dot-separated labels of letters, digits, hyphens and underscores, 1 to 63 bytes each, 253 in
// all.
bool validHostName(std::string_view host);

// Whether a host-only name is the zone or a name below it.
bool underZone(std::string_view host, std::string_view zone);
// Whether the name (in any form hostOnly takes) is one of the zones (likewise) or a name below
// one. The name is brought into host-only form here: a name already in it is not to be passed
// again ("a.." would become "a").
bool inZones(std::string_view name, const std::vector<std::string>& zones);

// How outside text is written where it must not carry control characters as they are. The
// three differ on purpose: each is what its reader expects.
enum class Escapes {
  // A log line: \n, \r, \t and \xNN for the other controls and DEL; quotes and backslashes
  // stay as they are, so logged text reads as it was sent.
  log,
  // The inside of a JSON string: \", \\, \n, \r, \t and \u00NN for the other controls.
  json,
  // The inside of a quote() in an error text: \", \\, \a, \b, \f, \n, \r, \t, \v and \xNN for
  // the other controls and DEL.
  quoted,
};

// Appends one byte, escaped in that style when it is a control character, DEL, a quote or a
// backslash; any other byte (UTF-8 included) as it is.
void appendEscaped(std::string& out, char c, Escapes style);

// The text with every control character written as an escape, so that outside text can never
// start a line of its own.
std::string escapeControls(std::string_view text, Escapes style = Escapes::log);

// The language code of a language tag for the product's six languages: the tag trimmed and
// lower-cased, cut before the first ".", then "@", then "_", then "-"; cs, de, en, es, pl or ru,
// and en for anything else ("de_DE.UTF-8" gives de, "pt-BR" gives en).
std::string languageOf(std::string_view tag);

// Appends the UTF-8 encoding of a code point (no validation: callers pass valid scalar values).
void appendUtf8(std::string& out, char32_t cp);

// The text with each byte that does not begin a whole UTF-8 sequence (a lead byte and its
// continuation bytes) replaced by U+FFFD, and each control character and DEL too when asked:
// outside bytes shown exactly as received, visibly, in text that stays valid UTF-8.
std::string replaceInvalidUtf8(std::string_view text, bool controlsToo = false);

// How much of an outside text (a provider's message, a record, a site's header) an error keeps.
inline constexpr std::size_t outsideTextBound = 300;
// The text as it may enter an error: whole when it is at most `bound` bytes, otherwise its first
// `bound` bytes (not ending inside a UTF-8 sequence) marked as cut with the length sent, so that
// the log, the journal and the pages built from errors stay small whatever the outside sends.
std::string cutOutside(std::string_view text, std::size_t bound = outsideTextBound);

// The text as one word of a POSIX shell, in single quotes (a quote inside written as '\'').
std::string shellQuote(std::string_view text);

// Compares in time independent of where the texts differ; unequal lengths are unequal at once.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace fenra
