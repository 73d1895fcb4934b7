// The resolver's DNS messages as bytes: the query we send, and answers of every shape a resolver
// might send back, well-formed or not. The same questions against a real DNS server are in
// resolver_pins_itest.cpp.
#include "altls/sources/dns_message.hpp"

#include <gtest/gtest.h>

#include "support/dns_wire.hpp"

namespace fenra::sources {
namespace {

using namespace std::chrono_literals;
using test::dnsAnswerTo;
using test::dnsHeader;
using test::dnsName;
using test::dnsRecord;
using test::tlsaData;

// The trailing dot marks the full name. On the wire it takes 21 bytes, four labels of 1 + 4 bytes
// and the closing zero byte, and offsets used further down depend on that length.
const std::string question = "_443._tcp.shop.zarn.";
// Starts the message of the parseTLSAAnswer failures below, except response code 3, which has a
// message and a kind of its own.
const std::string noKey = "this zarn name has published no TLS key fingerprint: ";
// parseAAnswer puts this before malformed answers. Response codes and missing addresses get the
// site's prefix instead.
const std::string resolverKind = "the zarn resolver did not answer: ";

// 64 hex digits are the 32 bytes of a SHA-256. Pass a lower-case hex digit, since the expected
// sets compare the text exactly.
std::string digest(char c) { return std::string(64, c); }

// The result is dereferenced without a check, so this suits only names that encodeQuery accepts.
// The query is 12 + 21 + 4 = 37 bytes long, which puts the first answer record at offset 37.
std::string tlsaQuery() { return *encodeQuery(question, dnsTypeTLSA); }
std::string aQuery() { return *encodeQuery("shop.zarn.", dnsTypeA); }

// Builds a whole record with matching type fixed at 1. Usage, selector, owner, TTL and class are
// left to vary, as these decide whether a record counts.
std::string tlsa(std::string_view owner, std::uint32_t ttl, int usage, int selector, char d,
                 std::uint16_t cls = dnsClassIN) {
  return dnsRecord(dnsName(owner), dnsTypeTLSA, cls, ttl, tlsaData(usage, selector, 1, digest(d)));
}

TEST(DnsQuery, IsOneQuestionWithIdentifierZeroAndOnlyRecursionDesired) {
  // The length is given because the literal holds zero bytes; without it the string would end at
  // the first one and be empty. The flags word 0x0100 is recursion desired, and the next word
  // counts one question.
  const std::string header("\x00\x00\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  // After the name come type 0x0034, which is 52 for TLSA, and class 1 for IN.
  EXPECT_EQ(tlsaQuery(), header + dnsName(question) + std::string("\x00\x34\x00\x01", 4));
  EXPECT_EQ(aQuery(), header + dnsName("shop.zarn.") + std::string("\x00\x01\x00\x01", 4));
}

TEST(DnsQuery, TakesEveryByteOfTheNameLiterally) {
  // A backslash or other byte in a name must not be read as an escape that makes other labels.
  const std::string name = "x\\046y.zarn.";
  auto q = encodeQuery(name, dnsTypeA);
  ASSERT_TRUE(q) << q.error().message();
  // The name starts after the 12-byte header. Its first label keeps six bytes (x, backslash, 0, 4,
  // 6, y), where an escape reader would turn \046 into a dot. With the zarn label and the closing
  // zero that is 7 + 5 + 1 = 13 bytes.
  EXPECT_EQ(q->substr(12, 13), std::string("\x06x\\046y\x04zarn\x00", 13));
}

// A label's length byte has its top two bits reserved for compression pointers, so 63 is the
// longest label. A zero length ends the name, so an empty label in the middle cannot be written.
TEST(DnsQuery, RefusesNamesTheWireCannotCarry) {
  EXPECT_EQ(encodeQuery("a..zarn.", dnsTypeA).error().message(), "Empty label");
  EXPECT_EQ(encodeQuery(std::string(64, 'a') + ".zarn.", dnsTypeA).error().message(),
            "Label length overflow");
  EXPECT_TRUE(encodeQuery(std::string(63, 'a') + ".zarn.", dnsTypeA));
}

// Three number bytes need at least one data byte after them, so three bytes alone give no text.
// The numbers are read unsigned: 0xff is 255, not -1.
TEST(TlsaPresentation, IsThreeNumbersAndLowerCaseHex) {
  EXPECT_EQ(tlsaPresentation(std::string("\x03\x01\x01\xAB\x0c", 5)), "3 1 1 ab0c");
  EXPECT_EQ(tlsaPresentation(std::string("\xff\x00\x02\x00", 4)), "255 0 2 00");
  EXPECT_EQ(tlsaPresentation(std::string("\x03\x01\x01", 3)), std::nullopt);
  EXPECT_EQ(tlsaPresentation(""), std::nullopt);
}

// Answers that give a set: which records count and what cache time the set gets.
TEST(TlsaAnswer, ReadsTheQuestionNamesTlsaRecordsAndTheirSmallestTtl) {
  const std::string q = tlsaQuery();
  // digests is the expected list in answer order. An empty list is still a successful parse, with
  // a TTL of zero.
  struct Case {
    const char* what;
    std::vector<std::string> records;
    std::vector<std::string> digests;
    std::chrono::seconds ttl;
  };
  // A record can set the TTL without giving a digest: 300 with a skipped 100 gives 100. A zero is
  // replaced by the next TTL, so 300, 0, 50 ends at 50 while 300, 0 stays 0. Records with another
  // owner or class, or with data too short to present, leave the TTL alone. A CNAME is not
  // followed to its target.
  const Case cases[] = {
      {"a pin and a skipped usage with a smaller TTL",
       {tlsa(question, 300, 3, 1, 'a'), tlsa(question, 100, 2, 0, 'b')},
       {digest('a')},
       100s},
      {"a TTL of zero after others",
       {tlsa(question, 300, 3, 1, 'a'), tlsa(question, 0, 2, 0, 'b')},
       {digest('a')},
       0s},
      {"a TTL after a zero sets it again",
       {tlsa(question, 300, 3, 1, 'a'), tlsa(question, 0, 3, 1, 'b'),
        tlsa(question, 50, 3, 1, 'c')},
       {digest('a'), digest('b'), digest('c')},
       50s},
      {"owner in another letter case",
       {tlsa("_443._TCP.Shop.ZARN.", 60, 3, 1, 'a')},
       {digest('a')},
       60s},
      {"a CNAME and the target's TLSA record",
       {dnsRecord(dnsName(question), 5, dnsClassIN, 60, dnsName("_443._tcp.other.zarn.")),
        tlsa("_443._tcp.other.zarn.", 60, 3, 1, 'a')},
       {},
       0s},
      {"another class", {tlsa(question, 60, 3, 1, 'a', 3)}, {}, 0s},
      {"data too short to present, with a TTL that must not count",
       {dnsRecord(dnsName(question), dnsTypeTLSA, dnsClassIN, 10, std::string("\x03\x01\x01", 3)),
        tlsa(question, 90, 3, 1, 'a')},
       {digest('a')},
       90s},
      {"a digest of the wrong length, still counted for the TTL",
       {dnsRecord(dnsName(question), dnsTypeTLSA, dnsClassIN, 40, tlsaData(3, 1, 1, "abcd")),
        tlsa(question, 90, 3, 1, 'a')},
       {digest('a')},
       40s},
      {"no records", {}, {}, 0s},
  };
  for (const auto& c : cases) {
    auto set = parseTLSAAnswer(dnsAnswerTo(q, 0, c.records), question);
    ASSERT_TRUE(set) << c.what << ": " << set.error().message();
    EXPECT_EQ(set->Digests, c.digests) << c.what;
    EXPECT_EQ(set->ttl, c.ttl) << c.what;
  }
}

TEST(TlsaAnswer, FollowsCompressedOwnersAndIgnoresWhatComesAfterTheAnswers) {
  // The owner points back at the question name (offset 12), as servers write it.
  std::string rec = dnsRecord(std::string("\xc0\x0c", 2), dnsTypeTLSA, dnsClassIN, 30,
                              tlsaData(3, 1, 1, digest('e')));
  // The header counts one answer, so parsing must end after it and the extra text must not become
  // an error.
  std::string answer = dnsAnswerTo(tlsaQuery(), 0, {rec}) + "trailing bytes";
  auto set = parseTLSAAnswer(answer, question);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->Digests, std::vector<std::string>{digest('e')});
}

TEST(TlsaAnswer, ResponseCodes) {
  const std::string q = tlsaQuery();
  auto nx = parseTLSAAnswer(dnsAnswerTo(q, 3, {}), question);
  ASSERT_FALSE(nx);
  EXPECT_EQ(nx.error().message(), "this name did not resolve in the zarn namespace");
  // A missing name and a name without a key are separate kinds, so callers can tell them apart.
  EXPECT_TRUE(nx.error().is(kinds::NotResolved));
  EXPECT_FALSE(nx.error().is(kinds::NoKey));

  // Codes with a known name are reported by it; 9 shows that others appear as the bare number.
  const std::pair<int, std::string> others[] = {{1, "RCodeFormatError"},
                                                {2, "RCodeServerFailure"},
                                                {4, "RCodeNotImplemented"},
                                                {5, "RCodeRefused"},
                                                {9, "9"}};
  for (const auto& [code, name] : others) {
    // The answer carries a usable pin on purpose: the response code is judged first, so records in
    // a failed answer give no set.
    auto r = parseTLSAAnswer(dnsAnswerTo(q, code, {tlsa(question, 60, 3, 1, 'a')}), question);
    ASSERT_FALSE(r) << code;
    EXPECT_EQ(r.error().message(), noKey + "the resolver answered " + name);
    EXPECT_TRUE(r.error().is(kinds::NoKey));
  }
}

// Malformed answers: each gives the error of the part that broke, never a crash.
TEST(TlsaAnswer, MalformedPartsAreNamed) {
  const std::string q = tlsaQuery();
  const std::string good = tlsa(question, 60, 3, 1, 'a');
  // Owner, type TLSA, class IN and a TTL of 0x3c, 60 seconds. The data length and data are left
  // off so that a case can make them disagree.
  const std::string tlsaHead =
      dnsName(question) + std::string("\x00\x34\x00\x01\x00\x00\x00\x3c", 8);
  struct Case {
    const char* what;
    std::string answer;
    std::string message;
  };
  // Lengths that promise more than is there drive most cases. The name cut to 8 bytes has a second
  // label claiming 4 bytes with 2 present; the TLSA data claims 0x30, 48 bytes, with 3 present.
  // Byte 7 is the low byte of the answer count. The pointer 0xc025 leads to offset 0x25, 37, which
  // is its own position. Overrunning data is blamed on the TLSA record only when the record is
  // ours; otherwise on the answer section.
  const Case cases[] = {
      {"empty", "", "malformed DNS answer: header section incomplete"},
      {"short header", dnsAnswerTo(q, 0, {}).substr(0, 11),
       "malformed DNS answer: header section incomplete"},
      {"question cut in its name", dnsHeader(0, 0x8180, 1, 0) + dnsName(question).substr(0, 8),
       "malformed question section: Label length overflow"},
      {"question without type and class", dnsHeader(0, 0x8180, 1, 0) + dnsName(question),
       "malformed question section: Packet size overflow"},
      {"more questions than sent", dnsHeader(0, 0x8180, 2, 0) + q.substr(12),
       "malformed question section: Packet size overflow"},
      {"answer count beyond the records", dnsAnswerTo(q, 0, {good}).replace(7, 1, "\x02"),
       "malformed answer section: Packet size overflow"},
      {"record header cut", dnsAnswerTo(q, 0, {good.substr(0, dnsName(question).size() + 5)}),
       "malformed answer section: Packet size overflow"},
      {"our TLSA record's data runs past the end",
       dnsAnswerTo(q, 0, {tlsaHead + std::string("\x00\x30", 2) + "abc"}),
       "malformed TLSA record: Packet size overflow"},
      {"another record's data runs past the end",
       dnsAnswerTo(q, 0,
                   {dnsName("x.zarn.") +
                    std::string("\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x09", 10) + "ab"}),
       "malformed answer section: Packet size overflow"},
      {"owner pointing at itself",
       dnsAnswerTo(q, 0,
                   {std::string("\xc0\x25", 2) +
                    std::string("\x00\x34\x00\x01\x00\x00\x00\x3c\x00\x00", 10)}),
       "malformed answer section: Invalid compression pointer"},
      {"owner pointing past the end", dnsAnswerTo(q, 0, {std::string("\xff\xff", 2)}),
       "malformed answer section: Invalid compression pointer"},
  };
  for (const auto& c : cases) {
    auto r = parseTLSAAnswer(c.answer, question);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), noKey + c.message) << c.what;
    // Even a broken answer is of kind NoKey here, whereas parseAAnswer gives broken answers the
    // Resolver kind.
    EXPECT_TRUE(r.error().is(kinds::NoKey)) << c.what;
  }
}

TEST(AAnswer, TakesTheFirstARecordWhateverItsOwner) {
  const std::string q = aQuery();
  // An alias answer holds the CNAME first and the address under the target's name, so matching the
  // owner against shop.zarn would lose the address.
  const std::string cname =
      dnsRecord(dnsName("shop.zarn."), 5, dnsClassIN, 60, dnsName("web.zarn."));
  const std::string a =
      dnsRecord(dnsName("web.zarn."), dnsTypeA, dnsClassIN, 60, std::string("\x7f\x00\x00\x09", 4));
  // Class 3 instead of IN: the address is taken all the same, unlike TLSA records, where another
  // class is skipped.
  const std::string a2 =
      dnsRecord(dnsName("web.zarn."), dnsTypeA, 3, 60, std::string("\x0a\x00\x00\x01", 4));
  EXPECT_EQ(parseAAnswer(dnsAnswerTo(q, 0, {cname, a}), "shop.zarn"), "127.0.0.9");
  EXPECT_EQ(parseAAnswer(dnsAnswerTo(q, 0, {a2, a}), "shop.zarn"), "10.0.0.1");
}

TEST(AAnswer, FailuresCarryTheirKinds) {
  const std::string q = aQuery();
  const std::string site = "the site did not answer: ";
  struct Case {
    const char* what;
    std::string answer;
    std::string message;
  };
  // A readable answer without an address blames the site; an unreadable one blames the resolver.
  // The three-byte address has a matching data length, so the record itself parses and only the
  // size check fails. In the case after it the length says 4 and one byte follows, so reading the
  // data fails.
  const Case cases[] = {
      {"name error", dnsAnswerTo(q, 3, {}),
       site + "the resolver answered RCodeNameError for shop.zarn"},
      {"refused", dnsAnswerTo(q, 5, {}), site + "the resolver answered RCodeRefused for shop.zarn"},
      {"no A record",
       dnsAnswerTo(q, 0, {dnsRecord(dnsName("shop.zarn."), 5, dnsClassIN, 60, dnsName("x.com."))}),
       site + "shop.zarn has no address"},
      {"short header", std::string(2, '\0'),
       resolverKind + "malformed DNS answer: header section incomplete"},
      {"question cut", dnsHeader(0, 0x8180, 1, 0) + "\x04sh",
       resolverKind + "malformed question section: Label length overflow"},
      {"address of three bytes",
       dnsAnswerTo(q, 0,
                   {dnsRecord(dnsName("shop.zarn."), dnsTypeA, dnsClassIN, 60,
                              std::string("\x7f\x00\x01", 3))}),
       resolverKind + "malformed A record: 3 bytes of address, want 4"},
      {"address past the end",
       dnsAnswerTo(q, 0,
                   {dnsName("shop.zarn.") +
                    std::string("\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f", 11)}),
       resolverKind + "malformed A record: Packet size overflow"},
      {"record cut before the A record", dnsAnswerTo(q, 0, {dnsName("shop.zarn.")}),
       resolverKind + "malformed answer section: Packet size overflow"},
  };
  for (const auto& c : cases) {
    auto r = parseAAnswer(c.answer, "shop.zarn");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
  // The table compares only messages, so the kinds are checked here, one for each of the two
  // prefixes.
  EXPECT_TRUE(parseAAnswer(dnsAnswerTo(q, 2, {}), "shop.zarn").error().is(kinds::NoAnswer));
  EXPECT_TRUE(parseAAnswer("", "shop.zarn").error().is(kinds::Resolver));
}

}  // namespace
}  // namespace fenra::sources
