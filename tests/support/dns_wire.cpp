/*
 * Builds DNS messages as raw byte strings, every 16-bit number high byte first. The name, record
 * and TLSA helpers each return a finished piece, and dnsAnswerTo joins a header, bytes taken from
 * the query and such records into one message. dnsFrame then puts the length prefix in front for a
 * stream. Apart from the hex digest and the query's minimum length nothing is checked, so a test
 * can write malformed content on purpose.
 */
#include "support/dns_wire.hpp"

#include <stdexcept>

#include "common/crypto.hpp"

namespace fenra::test {

namespace {

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

}  // namespace

// Each label becomes a length byte and its text, and a zero byte ends the name: "shop.zarn" and
// "shop.zarn." both give 4 shop 4 zarn 0. Empty text gives the single zero byte of the root.
std::string dnsName(std::string_view dotted) {
  std::string out;
  while (!dotted.empty()) {
    const auto dot = dotted.find('.');
    const auto label = dotted.substr(0, dot);
    out += static_cast<char>(label.size());
    out += label;
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  out += '\0';
  return out;
}

std::string dnsHeader(std::uint16_t id, std::uint16_t flags, std::uint16_t qd, std::uint16_t an,
                      std::uint16_t ns, std::uint16_t ar) {
  std::string out;
  for (std::uint16_t v : {id, flags, qd, an, ns, ar}) put16(out, v);
  return out;
}

std::string dnsRecord(std::string_view ownerWire, std::uint16_t type, std::uint16_t cls,
                      std::uint32_t ttl, std::string_view rdata) {
  std::string out(ownerWire);
  put16(out, type);
  put16(out, cls);
  // The 32-bit TTL goes out as two halves, high one first: 86400 is 0x00015180, so 0x0001 and then
  // 0x5180.
  put16(out, static_cast<std::uint16_t>(ttl >> 16));
  put16(out, static_cast<std::uint16_t>(ttl & 0xffff));
  put16(out, static_cast<std::uint16_t>(rdata.size()));
  out += rdata;
  return out;
}

std::string tlsaData(int usage, int selector, int matching, std::string_view digestHex) {
  auto digest = hexDecode(digestHex);
  if (!digest) throw std::invalid_argument("digest is not hex");
  std::string out;
  out += static_cast<char>(usage);
  out += static_cast<char>(selector);
  out += static_cast<char>(matching);
  return out + *digest;
}

std::string dnsAnswerTo(std::string_view query, int rcode,
                        const std::vector<std::string>& records) {
  if (query.size() < 12) throw std::invalid_argument("not a query");
  // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended into the
  // other half where char is signed.
  const auto id = static_cast<std::uint16_t>(static_cast<unsigned char>(query[0]) << 8 |
                                             static_cast<unsigned char>(query[1]));
  const auto qd = static_cast<std::uint16_t>(static_cast<unsigned char>(query[4]) << 8 |
                                             static_cast<unsigned char>(query[5]));
  // 0x8180 sets QR, RD and RA whatever the query had; rcode 3 makes it 0x8183.
  std::string out = dnsHeader(id, static_cast<std::uint16_t>(0x8180 | (rcode & 0xf)), qd,
                              static_cast<std::uint16_t>(records.size()));
  out += query.substr(12);
  for (const auto& r : records) out += r;
  return out;
}

std::string dnsFrame(std::string_view message) {
  std::string out;
  // A 300-byte message starts with the bytes 0x01 0x2c.
  put16(out, static_cast<std::uint16_t>(message.size()));
  out += message;
  return out;
}

}  // namespace fenra::test
