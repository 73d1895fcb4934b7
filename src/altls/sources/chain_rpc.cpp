/*
 * Translates between plain values and the wire forms of a chain read. On the way out, a name and
 * type become an Ethereum ABI call, which is wrapped in an eth_call JSON-RPC request; on the way
 * back, the JSON answer becomes bytes and then a record with its zone. Nothing here keeps state,
 * and the offset and length in a resolve answer are checked against its size before they are used.
 */
#include "altls/sources/chain_rpc.hpp"

#include <boost/json.hpp>
#include <cmath>
#include <cstdint>

#include "common/crypto.hpp"
#include "common/text.hpp"

namespace fenra::sources {

namespace {

constexpr unsigned char resolveSelector[4] = {0x90, 0x61, 0xb9, 0x23};

// An ABI word is 32 bytes, big-endian: 24 zero bytes, then the eight bytes of v with the highest
// first.
void putWord(Bytes& out, std::uint64_t v) {
  out.append(24, '\0');
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((v >> shift) & 0xff));
  }
}

// Rounds up to whole words: 0 stays 0, 1 and 32 give 32, 33 gives 64.
std::size_t padded(std::size_t n) { return (n + 31) / 32 * 32; }

void putPadded(Bytes& out, std::string_view bytes) {
  out.append(bytes);
  out.append(padded(bytes.size()) - bytes.size(), '\0');
}

Result<Bytes> decodeHexResult(std::string_view hex) {
  Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = hexValue(hex[i]);
    const int lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      const std::size_t at = hi < 0 ? i : i + 1;
      return fail(Error(format("invalid hex digit %q at offset %d", hex.substr(at, 1), at)));
    }
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  // A bad last digit is reported before the odd count: "12g" fails for the digit at offset 2,
  // "123" for its length.
  if (hex.size() % 2 != 0) {
    if (hexValue(hex.back()) < 0) {
      return fail(Error(
          format("invalid hex digit %q at offset %d", hex.substr(hex.size() - 1), hex.size() - 1)));
    }
    return fail(Error("odd number of hex digits"));
  }
  return out;
}

}  // namespace

// Reads the last eight bytes of the word at pos and does not look at the 24 before them. The
// caller must make sure that pos + 32 lies within b.
std::uint64_t low64(std::string_view b, std::size_t pos) {
  std::uint64_t v = 0;
  for (std::size_t i = pos + 24; i < pos + 32; ++i) {
    v = (v << 8) | static_cast<unsigned char>(b[i]);
  }
  return v;
}

Bytes encodeStringCall(std::string_view selector, std::string_view arg) {
  Bytes out(selector);
  // The head is this one word, so the string's length word starts 32 bytes after the selector.
  putWord(out, 32);
  putWord(out, arg.size());
  putPadded(out, arg);
  return out;
}

Bytes encodeResolveCall(std::string_view owner, std::string_view type) {
  // Different spellings of a name encode alike: " Example.ORG. " becomes "example.org".
  std::string o = toLower(trimSpace(owner));
  while (!o.empty() && o.back() == '.') o.pop_back();
  const std::string t = toUpper(trimSpace(type));

  Bytes out(reinterpret_cast<const char*>(resolveSelector), 4);
  putWord(out, 64);
  // Offsets count from behind the selector: 64 bytes of head, 32 for the owner's length, then its
  // padded text. A 21-byte owner puts the type at 128.
  putWord(out, 96 + padded(o.size()));
  putWord(out, o.size());
  putPadded(out, o);
  putWord(out, t.size());
  putPadded(out, t);
  return out;
}

Result<ResolveAnswer> decodeResolveAnswer(std::string_view a) {
  // Three head words are needed, and this check also keeps a.size() - 32 below from wrapping.
  if (a.size() < 96) {
    return fail(errorf("%w: the answer is %d bytes, too short for (bytes,address,bool)",
                       Error(kinds::Chain), a.size()));
  }
  ResolveAnswer out;
  // Byte 95 is the last of the bool's word. A value other than 1 there means not found, which is
  // no error.
  if (static_cast<unsigned char>(a[95]) != 1) return out;
  const std::uint64_t offset = low64(a, 0);
  // Leaves room for the length word: in a 160-byte answer the offset may be at most 128.
  if (offset > a.size() - 32) {
    return fail(errorf("%w: the answer's data offset points outside it", Error(kinds::Chain)));
  }
  const std::uint64_t length = low64(a, offset);
  const std::uint64_t available = a.size() - offset - 32;
  if (length > available) {
    return fail(errorf("%w: the answer declares %d bytes of record data but carries %d",
                       Error(kinds::Chain), length, available));
  }
  out.found = true;
  out.record.assign(a.substr(offset + 32, length));
  // The address fills the last 20 bytes of the second word, hence 32 + 12 = 44.
  const std::string_view zone = a.substr(44, 20);
  if (zone.find_first_not_of('\0') != std::string_view::npos) out.zone = "0x" + hexLower(zone);
  return out;
}

std::string ethCallBody(std::string_view contract, std::string_view callData) {
  boost::json::object call;
  call["data"] = "0x" + hexLower(callData);
  call["to"] = contract;
  boost::json::object req;
  req["jsonrpc"] = "2.0";
  req["id"] = 1;
  req["method"] = "eth_call";
  // "latest" is each provider's own newest block, so providers that are a block apart can give
  // different answers.
  req["params"] = boost::json::array{std::move(call), "latest"};
  return boost::json::serialize(req);
}

Result<Bytes> parseRpcAnswer(std::string_view provider, std::string_view body) {
  auto unreadable = [&](const std::string& why) {
    return fail(errorf("rpc %s: unreadable answer: %w", provider, Error(why)));
  };
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) return unreadable(ec.message());
  if (v.is_null()) return Bytes{};  // no members at all: no result
  const auto* obj = v.if_object();
  if (obj == nullptr) return unreadable("the answer is not a JSON object");

  // Looked at before the result, so an answer carrying both is a failure. A null error counts as
  // absent.
  if (const auto* err = obj->if_contains("error"); err != nullptr && !err->is_null()) {
    const auto* eobj = err->if_object();
    if (eobj == nullptr) return unreadable("its error member is not an object");
    std::string message;
    if (const auto* m = eobj->if_contains("message"); m != nullptr && !m->is_null()) {
      const auto* s = m->if_string();
      if (s == nullptr) return unreadable("its error message is not text");
      message.assign(s->data(), s->size());
    }
    return fail(errorf("rpc %s: %s", provider, cutOutside(message)));
  }

  // A missing or null result ends as empty bytes, not as an error; decodeResolveAnswer then
  // refuses them as too short.
  std::string_view result;
  if (const auto* r = obj->if_contains("result"); r != nullptr && !r->is_null()) {
    const auto* s = r->if_string();
    if (s == nullptr) return unreadable("its result is not text");
    result = std::string_view(s->data(), s->size());
  }
  if (result.starts_with("0x")) result.remove_prefix(2);
  auto bytes = decodeHexResult(result);
  if (!bytes) return fail(errorf("rpc %s: result is not hex: %w", provider, bytes.error()));
  return std::move(*bytes);
}

std::chrono::nanoseconds recordTime(std::string_view field) {
  const std::string_view s = trimSpace(field);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  double value = 0;
  int digits = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
    value = value * 10 + (s[i] - '0');
  }
  if (i < s.size() && s[i] == '.') {
    double scale = 0.1;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits, scale /= 10) {
      value += (s[i] - '0') * scale;
    }
  }
  // No digits or anything left over gives zero, so "5m" is 0 while "1.5" is 1.5 seconds.
  if (digits == 0 || i != s.size()) return std::chrono::nanoseconds{0};
  // Far beyond any cache limit; kept finite so the conversion cannot overflow.
  value = std::min(value, 1e9);
  // At the cap this is 1e18, which still fits in 64 signed bits.
  const auto ns = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(value * 1e9)));
  return negative ? -ns : ns;
}

// The fields are views into text, which must outlive them.
std::vector<std::string_view> recordFields(std::string_view text) { return splitOn(text, ','); }

}  // namespace fenra::sources
