// The DNS messages of a resolver lookup: the one-question query we send, and the reading of its
// answer into pins (TLSA at a site's HTTPS port) or an IPv4 address (A). All of it is pure, so
// the fuzzer and the tests drive it with bytes alone. ldns encodes the names and walks them in
// the answer (compression pointers included); the record walk itself is ours, because each
// section and record has an error of its own and records we do not read are only skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "altls/sources/pin.hpp"
#include "common/error.hpp"

namespace fenra::sources {

inline constexpr std::uint16_t dnsTypeA = 1;
inline constexpr std::uint16_t dnsTypeTLSA = 52;
inline constexpr std::uint16_t dnsClassIN = 1;
// Longest question name, as text with its final dot.
inline constexpr std::size_t maxQuestionName = 255;

// The query for one question (a name with its final dot): identifier 0, recursion desired, no
// other flag, no other section, no EDNS. Every byte of the name is taken literally; an empty
// label, a label over 63 bytes or a name over 255 bytes fails with the encoder's message.
Result<std::string> encodeQuery(std::string_view questionName, std::uint16_t type);

// The pins of an answer to the TLSA question, with the smallest TTL of the records read as the
// set's cache time. A name error gives kinds::NotResolved alone; every other failure has the
// root kinds::NoKey.
Result<PinSet> parseTLSAAnswer(std::string_view answer, std::string_view questionName);

// The dotted-decimal address of the first A record of an answer to the A question for name
// (without its final dot, used in messages). Unreadable answers have the root kinds::Resolver;
// a response code other than 0 or an answer without an A record has the root kinds::NoAnswer.
Result<std::string> parseAAnswer(std::string_view answer, std::string_view name);

// A TLSA record's data as pin text: usage, selector and matching type in decimal, then the rest
// in lower-case hex, separated by single spaces; none for data shorter than four bytes.
std::optional<std::string> tlsaPresentation(std::string_view rdata);

// A response code as the resolver errors print it: RCodeFormatError and the like, or its number.
std::string rcodeName(int code);

}  // namespace fenra::sources
