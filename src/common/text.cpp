/*
 * Turns raw bytes from hosts, lists, tags and messages into trimmed, split, compared, escaped or
 * quoted text. The functions keep no state between calls, and character tests use fixed ASCII
 * ranges, so the locale has no influence. Host matching flows from inZones through hostOnly, which
 * tries splitHostPort, into underZone. Escaping goes byte by byte through appendEscaped, while the
 * UTF-8 repair steps by whole sequences. trimSpace, splitOn and fields return views into their
 * argument, so the caller's text must outlive the result.
 */
#include "common/text.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace fenra {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  // Bytes of 0x80 and above fall outside the range, so UTF-8 text keeps its length and its
  // non-ASCII letters.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = s.find(sep, start);
    // The rest after the last separator is a piece even when empty: "a:" gives "a" and "", and an
    // empty text gives one empty piece.
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    // Trailing white space leaves i at the end with nothing collected; without this test it would
    // add an empty piece.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

// Writes host and port only once every check has passed, so a false result leaves both as they
// were. The port may be empty and is not checked to be a number.
bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  std::size_t portStart = 0;
  std::string_view h;
  if (!hp.empty() && hp.front() == '[') {
    const std::size_t end = hp.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 == hp.size() || hp[end + 1] != ':') return false;  // no port, or junk after ]
    h = hp.substr(1, end - 1);
    // For "[::1]:443" the bracket closes at 4, so the host is the 3 bytes from 1 and the port
    // starts at 6, past the colon.
    portStart = end + 2;
    if (h.find_first_of("[]") != std::string_view::npos) return false;
  } else {
    const std::size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = hp.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return false;  // a bare IPv6 address
    if (h.find_first_of("[]") != std::string_view::npos) return false;
    portStart = colon + 1;
  }
  const std::string_view p = hp.substr(portStart);
  if (p.find_first_of("[]") != std::string_view::npos) return false;
  host.assign(h);
  port.assign(p);
  return true;
}

std::string hostOnly(std::string_view text) {
  std::string_view s = trimSpace(text);
  std::string host;
  std::string port;
  if (splitHostPort(s, host, port)) {
    // s now views the local host string, which must live until toLower has made its copy.
    s = host;
  }
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return toLower(s);
}

std::string bracketHost(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return std::string(host);
  std::string out;
  out.reserve(host.size() + 2);
  out.push_back('[');
  out.append(host);
  out.push_back(']');
  return out;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out = bracketHost(host);
  out.push_back(':');
  out.append(port);
  return out;
}

bool underZone(std::string_view host, std::string_view zone) {
  if (host.empty() || zone.empty()) return false;
  // The byte before the suffix must be a dot: for "a.example.com" in "example.com" it is at 13 -
  // 11 - 1 = 1, while "badexample.com" has a "d" at 2 and is refused. The size test keeps that
  // index from wrapping below zero.
  return host == zone || (host.size() > zone.size() && host.ends_with(zone) &&
                          host[host.size() - zone.size() - 1] == '.');
}

bool inZones(std::string_view name, const std::vector<std::string>& zones) {
  const std::string host = hostOnly(name);
  return std::any_of(zones.begin(), zones.end(),
                     [&](const std::string& z) { return underZone(host, hostOnly(z)); });
}

bool validHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (const char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  // A name ending in a dot leaves an empty last label and is refused, so the name has to go
  // through hostOnly first.
  return label > 0;
}

namespace {

// The letter of a control's C escape, or 0 for a control without one.
char escapeLetter(char c) {
  switch (c) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\v':
      return 'v';
    default:
      return 0;
  }
}

}  // namespace

void appendEscaped(std::string& out, char c, Escapes style) {
  static constexpr char hex[] = "0123456789abcdef";
  // Where char is signed, a UTF-8 byte would be negative and pass for a control below 0x20;
  // unsigned, it also gives correct hex digits.
  const auto u = static_cast<unsigned char>(c);
  if (c == '"' || c == '\\') {
    if (style != Escapes::log) out += '\\';
    out += c;
    return;
  }
  // \n, \r and \t in every style; the rarer letters only where quote()'s readers know them.
  const char letter = escapeLetter(c);
  if (letter == 'n' || letter == 'r' || letter == 't' ||
      (letter != 0 && style == Escapes::quoted)) {
    out += '\\';
    out += letter;
  } else if (u < 0x20 || (u == 0x7f && style != Escapes::json)) {
    out += style == Escapes::json ? "\\u00" : "\\x";
    out += hex[u >> 4];
    out += hex[u & 15];
  } else {
    out += c;
  }
}

std::string escapeControls(std::string_view text, Escapes style) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) appendEscaped(out, c, style);
  return out;
}

std::string languageOf(std::string_view tag) {
  std::string t = toLower(trimSpace(tag));
  for (const char cut : {'.', '@', '_', '-'}) {
    const std::size_t pos = t.find(cut);
    if (pos != std::string::npos) t.resize(pos);
  }
  // The whole remaining tag must match, so a three-letter code such as "deu" falls through to en,
  // as does an empty tag.
  for (std::string_view code : {"cs", "de", "en", "es", "pl", "ru"}) {
    if (t == code) return t;
  }
  return "en";
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // The euro sign, U+20AC, is split into 2, 0x02 and 0x2C, giving the bytes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// The length of the sequence that starts at text[i] when it is whole, 0 when it is not.
std::size_t utf8SequenceAt(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  // The lead byte's high bits give the length: 0xE2 >> 4 is 14, so 3. A stray continuation byte
  // such as 0x82 matches no case and gives 0.
  const std::size_t len = lead < 0x80         ? 1
                          : (lead >> 5) == 6  ? 2
                          : (lead >> 4) == 14 ? 3
                          : (lead >> 3) == 30 ? 4
                                              : 0;
  // Checked before the loop, so that a sequence cut off by the end of the text is never read past
  // it.
  if (len == 0 || i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
  }
  return len;
}

}  // namespace

std::string replaceInvalidUtf8(std::string_view text, bool controlsToo) {
  static constexpr std::string_view replacement = "\uFFFD";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = utf8SequenceAt(text, i);
    const auto c = static_cast<unsigned char>(text[i]);
    if (len == 1 && controlsToo && (c < 0x20 || c == 0x7F)) len = 0;
    if (len == 0) {
      out += replacement;
      // Steps one byte, not the length the lead promised, so a good character after a broken
      // sequence survives: E2 82 41 gives two replacements and "A".
      ++i;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, which is not passed on to the comparison.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes the quote, adds an escaped one
      // and reopens: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string cutOutside(std::string_view text, std::size_t bound) {
  if (text.size() <= bound) return std::string(text);
  // text[end] is the first byte dropped. If it is a continuation byte, the cut falls inside a
  // character: with bound 300 and a three-byte character starting at 299, end moves back to 299.
  // The marker is added on top, so the result can exceed the bound.
  std::size_t end = bound;
  // Back to the start of a character, over at most the three continuation bytes one can have.
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++i) {
    --end;
  }
  std::string out(text.substr(0, end));
  out += "\u2026 (cut: ";
  out += std::to_string(text.size());
  out += " bytes in all)";
  return out;
}

}  // namespace fenra
