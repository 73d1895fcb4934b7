/*
 * Builds errors as shared nodes that form a tree of causes, and formats the text that goes into
 * them. Queries for a kind or a system error number look at the node itself first and then search
 * its causes depth first. Formatting takes typed arguments in order and relies on the quoting,
 * float and duration helpers; a mismatch between format and arguments shows up as a marker in the
 * output, not as a failure. Wrapping an error reads the format twice, once to collect causes and
 * once to produce the text.
 */
#include "common/error.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "common/text.hpp"

namespace fenra {

// The message is copied but the kind is kept by address, so the Kind object must outlive the
// errors made from it.
Error::Error(const Kind& kind)
    : node_(std::make_shared<Node>(Node{std::string(kind.message), &kind, {}, 0})) {}

Error::Error(std::string message)
    : node_(std::make_shared<Node>(Node{std::move(message), nullptr, {}, 0})) {}

Error::Error(std::string message, std::vector<Error> causes)
    : node_(std::make_shared<Node>(Node{std::move(message), nullptr, std::move(causes), 0})) {}

// Kinds are compared by address, not by text, so two kinds with the same message stay distinct.
bool Error::is(const Kind& kind) const {
  if (node_->kind == &kind) return true;
  for (const Error& c : node_->causes) {
    if (c.is(kind)) return true;
  }
  return false;
}

// Zero stands for no number. The node's own number wins; otherwise the first one found in the
// order of the causes is returned.
int Error::sysErrno() const {
  if (node_->sysErrno != 0) return node_->sysErrno;
  for (const Error& c : node_->causes) {
    if (int e = c.sysErrno(); e != 0) return e;
  }
  return 0;
}

Error Error::fromErrno(std::string_view op, std::string_view path, int err) {
  std::array<char, 256> buf{};
  // GNU strerror_r returns the text, which need not live in buf.
  const char* text = strerror_r(err, buf.data(), buf.size());
  std::string msg(text);
  // Lower-cased because the text follows a prefix: ENOENT on "/x" during "open" reads "open /x: no
  // such file or directory". The cast matters, since tolower is undefined for negative char
  // values.
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  std::string full(op);
  if (!path.empty()) {
    full += ' ';
    full += path;
  }
  full += ": ";
  full += msg;
  // The platform's own text stays the message; the kind is only there for is().
  std::vector<Error> causes;
  // Just these two numbers also get a kind to match with is(); the others are recognised through
  // sysErrno().
  if (err == EINVAL) causes.emplace_back(kinds::InvalidArgument);
  if (err == ENOENT) causes.emplace_back(kinds::NotExist);
  Error e(std::move(full));
  // The constructors set the number to 0, so the node is replaced by one that carries err and the
  // causes.
  e.node_ = std::make_shared<Node>(Node{e.message(), nullptr, std::move(causes), err});
  return e;
}

namespace {

constexpr std::string_view hexDigits = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 and 1 for
// an invalid byte.
std::pair<std::int32_t, std::size_t> decodeRune(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n = 0;
  std::int32_t cp = 0;
  std::int32_t min = 0;
  // The lead byte's high bits give the sequence length, and min is the smallest code point that
  // needs that length.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return {-1, 1};
  }
  // A sequence cut off by the end of the text counts as one bad byte, so the caller resumes at the
  // very next one.
  if (i + n > s.size()) return {-1, 1};
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values past the Unicode range and surrogates. The bytes C0 80, for
  // example, decode to 0, which is below the 0x80 that two bytes require.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

// Graphic characters print as themselves; spaces other than the ASCII one, format characters,
// line and paragraph separators, private-use and non-characters are escaped.
bool printableRune(std::int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0) return false;  // C1 controls and no-break space
  if (r == 0xAD || r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The mask drops the plane and the lowest bit, which catches the last two code points of each
  // plane: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tag characters
  if (r >= 0xF0000) return false;                  // supplementary private use planes
  return true;
}

// Writes exactly the given number of digits, highest first, with leading zeros: 0xA in two digits
// is "0a".
void appendHexN(std::string& out, std::uint32_t v, int digits) {
  for (int k = digits - 1; k >= 0; --k) out += hexDigits[(v >> (4 * k)) & 0xF];
}

void appendInt(std::string& out, const FmtArg::Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    out += std::to_string(*i);
  } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
    out += std::to_string(*u);
  } else {
    out += "%!d(BADTYPE)";
  }
}

std::string formatFloat(double d) {
  // Shortest text that reads back as the same value, like %v of a float.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  std::array<char, 64> buf{};
  // Seventeen significant digits are enough to restore any double, so the loop ends with a text
  // that reads back exactly; 0.1 already stops at one digit.
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf.data(), buf.size(), "%.*g", prec, d);
    if (std::strtod(buf.data(), nullptr) == d) break;
  }
  return buf.data();
}

void appendValue(std::string& out, const FmtArg::Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          out += x;
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          out += formatFloat(x);
        } else if constexpr (std::is_same_v<T, const Error*>) {
          out += x->message();
        } else {
          // This branch takes whatever alternative is left, so a new type added to FmtArg::Value
          // would land here unless it gets a branch of its own.
          out += formatDuration(x);
        }
      },
      v);
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = decodeRune(s, i);
    if (r < 0) {
      // The original byte is shown, not a replacement character, and n is 1 here, so the bytes
      // after it are decoded afresh.
      out += "\\x";
      appendHexN(out, static_cast<unsigned char>(s[i]), 2);
    } else if (r < 0x80) {
      appendEscaped(out, static_cast<char>(r), Escapes::quoted);
    } else if (printableRune(r)) {
      // The source bytes are copied as they are, since decodeRune has already found them valid.
      out.append(s.substr(i, n));
    } else if (r < 0x10000) {
      out += "\\u";
      appendHexN(out, static_cast<std::uint32_t>(r), 4);
    } else {
      out += "\\U";
      appendHexN(out, static_cast<std::uint32_t>(r), 8);
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  // Same shape as Go's time.Duration text, which is what people know from logs.
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // The magnitude of the most negative value still fits in an unsigned.
  std::uint64_t u =
      neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;
  auto fraction = [](std::uint64_t v, int prec) {
    // v as an integer part and prec fractional digits, trailing zeros dropped.
    std::string digits = std::to_string(v);
    // Pads to one digit more than prec so that the integer part is never empty: 5 with prec 3
    // becomes "0005" and then "0.005".
    if (static_cast<int>(digits.size()) <= prec) {
      digits.insert(0, static_cast<std::size_t>(prec) + 1 - digits.size(), '0');
    }
    std::string intPart = digits.substr(0, digits.size() - static_cast<std::size_t>(prec));
    std::string frac = digits.substr(digits.size() - static_cast<std::size_t>(prec));
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return frac.empty() ? intPart : intPart + "." + frac;
  };
  // Below one second a single unit is used, so 1500 ns becomes "1.5" with the microsecond sign and
  // "s".
  if (u < 1'000'000'000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = fraction(u, 3) + "\u00b5s";
    } else {
      out = fraction(u, 6) + "ms";
    }
  } else {
    const std::uint64_t totalSec = u / 1'000'000'000ULL;
    const std::uint64_t fracNs = u % 1'000'000'000ULL;
    const std::uint64_t h = totalSec / 3600;
    const std::uint64_t m = (totalSec / 60) % 60;
    const std::uint64_t s = totalSec % 60;
    // The fraction belongs to the seconds: 90.5 s leaves m = 1 and s = 30, giving "1m30.5s". Once
    // there are hours, zero minutes and seconds are still written, as in "1h0m0s".
    std::string sec = fraction(s * 1'000'000'000ULL + fracNs, 9) + "s";
    if (h > 0) {
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    } else if (m > 0) {
      out = std::to_string(m) + "m" + sec;
    } else {
      out = sec;
    }
  }
  return neg ? "-" + out : out;
}

std::string format(std::string_view fmt, std::initializer_list<FmtArg> args) {
  std::string out;
  out.reserve(fmt.size() + 32);
  auto it = args.begin();
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    const char c = fmt[i];
    // A '%' that ends the format has no verb and is copied as plain text.
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    const char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (it == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // Each verb other than %% uses up one argument, even when its type or the verb itself is
    // wrong, so the later verbs keep their own arguments.
    const FmtArg::Value& v = (it++)->value();
    switch (verb) {
      case 'd':
        appendInt(out, v);
        break;
      case 'q':
        if (const auto* s = std::get_if<std::string_view>(&v)) {
          out += quote(*s);
        } else if (const auto* e = std::get_if<const Error*>(&v)) {
          out += quote((*e)->message());
        } else {
          out += "%!q(BADTYPE)";
        }
        break;
      case 'x':
        if (const auto* s = std::get_if<std::string_view>(&v)) {
          for (unsigned char b : *s) appendHexN(out, b, 2);
        } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
          char buf[24];
          std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(*u));
          out += buf;
        } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
          char buf[24];
          // The subtraction is done unsigned because negating the most negative value as signed
          // would overflow. For -255 the magnitude is 255 and the text "-ff".
          const auto mag = *n < 0 ? 0ULL - static_cast<unsigned long long>(*n)
                                  : static_cast<unsigned long long>(*n);
          std::snprintf(buf, sizeof buf, "%s%llx", *n < 0 ? "-" : "", mag);
          out += buf;
        } else {
          out += "%!x(BADTYPE)";
        }
        break;
      case 's':
      case 'v':
      // Prints just like %s and %v; the wrapping itself happens in errorf.
      case 'w':
        appendValue(out, v);
        break;
      default:
        out += "%!";
        out += verb;
        out += "(BADVERB)";
    }
  }
  // Written once, however many arguments are left over.
  if (it != args.end()) out += "%!(EXTRA)";
  return out;
}

// This scan must use up arguments in step with format(): none for %%, one for each other verb. If
// the two drifted apart, %w would record the wrong argument as a cause.
Error errorf(std::string_view fmt, std::initializer_list<FmtArg> args) {
  std::vector<Error> causes;
  auto it = args.begin();
  for (std::size_t i = 0; i + 1 < fmt.size(); ++i) {
    if (fmt[i] != '%') continue;
    const char verb = fmt[++i];
    if (verb == '%') continue;
    if (it == args.end()) break;
    const FmtArg::Value& v = (it++)->value();
    if (verb == 'w') {
      // A %w whose argument is not an error still prints its value but adds no cause. Several %w
      // verbs add several causes, in format order.
      if (const auto* e = std::get_if<const Error*>(&v)) causes.push_back(**e);
    }
  }
  return Error(format(fmt, args), std::move(causes));
}

}  // namespace fenra
