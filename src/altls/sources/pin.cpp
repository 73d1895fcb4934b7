#include "altls/sources/pin.hpp"

#include <cstdint>
#include <optional>

#include "common/crypto.hpp"
#include "common/text.hpp"

namespace fenra::sources {

namespace {

// The digit set a number may continue with in its base, underscores included.
bool isDigitOf(char c, int base) {
  if (c == '_') return true;
  switch (base) {
    case 2:
      return c == '0' || c == '1';
    case 8:
      return c >= '0' && c <= '7';
    case 10:
      return c >= '0' && c <= '9';
    default:
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Reads the integer at the start of a record field the way published pins have always been
// read (a formatted scan of one integer): an optional sign, then the number. A leading "0"
// selects octal, "0x"/"0X" hex, "0o"/"0O" octal and "0b"/"0B" binary; underscores may separate
// digits (and may follow a base prefix, "0x_3"), never lead, trail or double. Reading stops at
// the first character that cannot continue the number in its base, and the rest of the field is
// ignored, so "3abc" is 3 and "08" is 0 (the "8" cannot continue an octal number, so the token
// is the lone "0"). A token that is not a whole number is a failure rather than a partial value:
// a bare sign, a prefix with no digits ("0x", "0b2"), a misplaced underscore ("3_", "_3",
// "0_8" whose token is "0_"), and a value outside the 64-bit signed range.
std::optional<std::int64_t> scanInt(std::string_view field) {
  std::size_t i = 0;
  bool negative = false;
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) {
    negative = field[i] == '-';
    ++i;
  }
  int base = 10;
  bool prefixed = false;  // "0b", "0o" or "0x": counts as a digit before an underscore
  bool haveDigits = false;
  if (i < field.size() && field[i] == '0') {
    ++i;
    haveDigits = true;
    base = 8;
    if (i < field.size()) {
      const char p = field[i];
      if (p == 'b' || p == 'B') base = 2;
      if (p == 'o' || p == 'O') base = 8;
      if (p == 'x' || p == 'X') base = 16;
      if (p == 'b' || p == 'B' || p == 'o' || p == 'O' || p == 'x' || p == 'X') {
        prefixed = true;
        ++i;
      }
    }
  }
  const std::size_t start = i;
  while (i < field.size() && isDigitOf(field[i], base)) ++i;
  const std::string_view body = field.substr(start, i - start);
  if (!haveDigits && body.empty()) return std::nullopt;  // does not begin with a number

  // Underscores only between digits; a base prefix, or the leading octal zero, counts as one.
  bool lastDigit = haveDigits;
  bool lastUnderscore = false;
  bool anyDigit = haveDigits && !prefixed;
  std::uint64_t value = 0;
  constexpr std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX) + 1;  // |INT64_MIN|
  for (const char c : body) {
    if (c == '_') {
      if (!lastDigit) return std::nullopt;
      lastDigit = false;
      lastUnderscore = true;
      continue;
    }
    lastDigit = true;
    lastUnderscore = false;
    anyDigit = true;
    const auto d = static_cast<std::uint64_t>(digitValue(c));
    if (value > (limit - d) / static_cast<std::uint64_t>(base)) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + d;
  }
  if (lastUnderscore || !anyDigit) return std::nullopt;
  if (negative) {
    if (value == limit) return INT64_MIN;
    return -static_cast<std::int64_t>(value);
  }
  if (value == limit) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

}  // namespace

Result<std::string> ParsePin(std::string_view text) {
  const auto parts = fields(text);
  if (parts.size() != 4) {
    return fail(errorf("%w: expected 4 fields, got %d", Error(kinds::Pin), parts.size()));
  }
  const auto usage = scanInt(parts[0]);
  if (!usage) {
    return fail(errorf("%w: non-numeric usage %q", Error(kinds::Pin), cutOutside(parts[0])));
  }
  const auto selector = scanInt(parts[1]);
  if (!selector) {
    return fail(errorf("%w: non-numeric selector %q", Error(kinds::Pin), cutOutside(parts[1])));
  }
  const auto matching = scanInt(parts[2]);
  if (!matching) {
    return fail(
        errorf("%w: non-numeric matching type %q", Error(kinds::Pin), cutOutside(parts[2])));
  }
  if (*usage != 3 || *selector != 1 || *matching != 1) {
    return fail(errorf("%w: expected %d %d %d, got %d %d %d", Error(kinds::Pin), 3, 1, 1, *usage,
                       *selector, *matching));
  }
  std::string digest = toLower(parts[3]);
  const auto raw = hexDecode(digest);
  if (!raw) return fail(errorf("%w: digest is not hex", Error(kinds::Pin)));
  if (raw->size() != 32) {
    return fail(errorf("%w: digest is %d bytes, want %d", Error(kinds::Pin), raw->size(), 32));
  }
  return digest;
}

std::string SpkiDigest(std::string_view spki) { return sha256Hex(spki); }

PinSet NewPinSet(const std::vector<std::string>& texts) {
  PinSet set;
  for (const auto& text : texts) {
    if (auto digest = ParsePin(text)) set.Digests.push_back(std::move(*digest));
  }
  return set;
}

bool PinSet::Matches(std::string_view spki) const {
  const std::string presented = SpkiDigest(spki);
  bool any = false;
  // Every entry is compared, whatever an earlier one gave, so the time does not tell which
  // entry (if any) matched.
  for (const auto& digest : Digests) {
    any |= constantTimeEqual(presented, digest);
  }
  return any;
}

std::string PinSet::String() const {
  std::string out;
  for (std::size_t i = 0; i < Digests.size(); ++i) {
    if (i > 0) out += ", ";
    out += Digests[i];
  }
  return out;
}

}  // namespace fenra::sources
