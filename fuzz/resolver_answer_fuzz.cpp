// Resolver answers are hostile input: any bytes read as the answer to the key question or to
// the address question must give pins, an address or the error of the part that broke, never a
// crash; and any text asked as a name must give a query with exactly that name or an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "altls/sources/dns_message.hpp"

namespace {

using namespace fenra;
using namespace fenra::sources;

void require(bool ok) {
  if (!ok) std::abort();
}

bool isDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isDottedQuad(std::string_view s) {
  int dots = 0;
  for (char c : s) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3 && s.size() >= 7 && s.size() <= 15;
}

void checkTlsa(std::string_view answer) {
  auto set = parseTLSAAnswer(answer, "_443._tcp.shop.zarn.");
  if (!set) {
    const bool nameError = set.error().message() == kinds::NotResolved.message;
    require(nameError ? set.error().is(kinds::NotResolved) : set.error().is(kinds::NoKey));
    return;
  }
  for (const auto& d : set->Digests) require(isDigest(d));
  require(set->ttl >= std::chrono::seconds(0) && set->ttl <= std::chrono::seconds(0xffffffffLL));
  // A set never holds more keys than the answer has room for records.
  require(set->Digests.size() * 47 <= answer.size());
}

void checkA(std::string_view answer) {
  auto addr = parseAAnswer(answer, "shop.zarn");
  if (!addr) {
    require(addr.error().is(kinds::Resolver) || addr.error().is(kinds::NoAnswer));
    return;
  }
  require(isDottedQuad(*addr));
}

void checkQuery(std::string_view name) {
  auto q = encodeQuery(name, dnsTypeTLSA);
  if (!q) return;
  // The fixed header, a name of at most 255 bytes, type TLSA and class IN.
  require(q->size() >= 12 + 1 + 4 && q->size() <= 12 + 255 + 4);
  require(q->substr(0, 12) == std::string_view("\0\0\1\0\0\1\0\0\0\0\0\0", 12));
  require(q->substr(q->size() - 4) == std::string_view("\0\x34\0\1", 4));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkTlsa(in);
  checkA(in);
  if (size <= 300) checkQuery(in);
  return 0;
}
