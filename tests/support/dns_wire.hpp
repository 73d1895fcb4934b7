// DNS messages written byte by byte, for answers no real server would send.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fenra::test {

// A name in wire form from dotted text ("shop.zarn." or "shop.zarn"), without compression.
std::string dnsName(std::string_view dotted);

// A 12-byte header: identifier, flags (QR, RD and the like; the response code in the low four
// bits) and the four section counts.
std::string dnsHeader(std::uint16_t id, std::uint16_t flags, std::uint16_t qd, std::uint16_t an,
                      std::uint16_t ns = 0, std::uint16_t ar = 0);

// One resource record: owner in wire form, type, class, TTL and data (its length is written).
std::string dnsRecord(std::string_view ownerWire, std::uint16_t type, std::uint16_t cls,
                      std::uint32_t ttl, std::string_view rdata);

// TLSA record data: usage, selector, matching type and the digest bytes given as hex.
std::string tlsaData(int usage, int selector, int matching, std::string_view digestHex);

// An answer to the query (a message without its length prefix): the query's header with QR set
// and the response code, its question section copied, then the records.
std::string dnsAnswerTo(std::string_view query, int rcode, const std::vector<std::string>& records);

// The two-byte length and the message.
std::string dnsFrame(std::string_view message);

}  // namespace fenra::test
