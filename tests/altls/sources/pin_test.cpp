#include "altls/sources/pin.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/crypto.hpp"
#include "common/text.hpp"

namespace fenra::sources {
namespace {

const std::string kKey = "a DER SubjectPublicKeyInfo stand-in";
const std::string kDigest = sha256Hex(kKey);  // 64 lower-case hex digits
const std::string kUpper = toUpper(kDigest);

std::string pinWith(std::string_view usage, std::string_view selector = "1",
                    std::string_view matching = "1", std::string_view digest = kDigest) {
  std::string out;
  out.append(usage).append(" ").append(selector).append(" ").append(matching).append(" ");
  return out.append(digest);
}

TEST(ParsePin, AcceptsAndCanonicalises) {
  const std::string cases[] = {
      "3 1 1 " + kDigest,
      "3 1 1 " + kUpper,
      "  3\t1  1\n" + kUpper + " \r\n",
      "3\t\t1\t1\t" + kDigest,
  };
  for (const auto& text : cases) {
    auto got = ParsePin(text);
    ASSERT_TRUE(got) << text << ": " << got.error().message();
    EXPECT_EQ(*got, kDigest) << text;
  }
}

TEST(ParsePin, ReadsNumericFieldsLikeAFormattedScan) {
  // want is empty when the pin is accepted (the field read as 3), else the whole message.
  struct Case {
    std::string usage;
    std::string want;
  };
  const std::string nonNumeric = "not an zarn pin: non-numeric usage ";
  const Case cases[] = {
      {"3", ""},
      {"+3", ""},
      {"03", ""},    // leading zero: octal
      {"0x3", ""},   // hex prefix
      {"0X3", ""},   // either case
      {"0o3", ""},   // octal prefix
      {"0b11", ""},  // binary prefix
      {"3abc", ""},  // the scan stops at the first character that cannot continue
      {"0x_3", ""},  // an underscore may follow the base prefix
      {"0_3", ""},   // ... and the leading octal zero
      {"0x3g", ""},
      {"-3", "not an zarn pin: expected 3 1 1, got -3 1 1"},
      {"3_4", "not an zarn pin: expected 3 1 1, got 34 1 1"},
      {"011", "not an zarn pin: expected 3 1 1, got 9 1 1"},
      {"0x1f", "not an zarn pin: expected 3 1 1, got 31 1 1"},
      {"08", "not an zarn pin: expected 3 1 1, got 0 1 1"},  // 8 cannot continue an octal 0
      {"0b12", "not an zarn pin: expected 3 1 1, got 1 1 1"},
      {"-9223372036854775808", "not an zarn pin: expected 3 1 1, got -9223372036854775808 1 1"},
      {"9223372036854775807", "not an zarn pin: expected 3 1 1, got 9223372036854775807 1 1"},
      {"x", nonNumeric + "\"x\""},
      {"0x", nonNumeric + "\"0x\""},    // a prefix with no digits
      {"0b2", nonNumeric + "\"0b2\""},  // no binary digit after the prefix
      {"+", nonNumeric + "\"+\""},
      {"-x", nonNumeric + "\"-x\""},
      {"3_", nonNumeric + "\"3_\""},  // trailing underscore
      {"_3", nonNumeric + "\"_3\""},  // leading underscore
      {"3__4", nonNumeric + "\"3__4\""},
      {"0_8", nonNumeric + "\"0_8\""},  // the token is "0_"
      {"9223372036854775808", nonNumeric + "\"9223372036854775808\""},
      {"-9223372036854775809", nonNumeric + "\"-9223372036854775809\""},
      {"99999999999999999999999", nonNumeric + "\"99999999999999999999999\""},
      {"\xd9\xa3", nonNumeric + "\"\xd9\xa3\""},  // an Arabic-Indic three is no digit here
  };
  for (const Case& c : cases) {
    auto got = ParsePin(pinWith(c.usage));
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.usage << ": " << got.error().message();
      EXPECT_EQ(*got, kDigest);
    } else {
      ASSERT_FALSE(got) << c.usage;
      EXPECT_EQ(got.error().message(), c.want) << c.usage;
      EXPECT_TRUE(got.error().is(kinds::Pin));
    }
  }
}

TEST(ParsePin, ReportsTheFirstFailureInOrder) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", "not an zarn pin: expected 4 fields, got 0"},
      {"3 1 " + kDigest, "not an zarn pin: expected 4 fields, got 3"},
      {"3 1 1 " + kDigest + " extra", "not an zarn pin: expected 4 fields, got 5"},
      // Every numeric field is read before the values are compared.
      {pinWith("x", "y", "z", "nothex"), "not an zarn pin: non-numeric usage \"x\""},
      {pinWith("2", "y", "z", "nothex"), "not an zarn pin: non-numeric selector \"y\""},
      {pinWith("2", "0", "z\\", "nothex"), "not an zarn pin: non-numeric matching type \"z\\\\\""},
      {pinWith("2", "0", "1", "nothex"), "not an zarn pin: expected 3 1 1, got 2 0 1"},
      {pinWith("3", "1", "2", kDigest), "not an zarn pin: expected 3 1 1, got 3 1 2"},
      {pinWith("3", "1", "1", "nothex"), "not an zarn pin: digest is not hex"},
      {pinWith("3", "1", "1", kDigest.substr(0, 63)), "not an zarn pin: digest is not hex"},
      {pinWith("3", "1", "1", kDigest.substr(0, 62)),
       "not an zarn pin: digest is 31 bytes, want 32"},
      {pinWith("3", "1", "1", kDigest + "00"), "not an zarn pin: digest is 33 bytes, want 32"},
      {pinWith("3", "1", "1", "0g" + kDigest.substr(2)), "not an zarn pin: digest is not hex"},
  };
  for (const Case& c : cases) {
    auto got = ParsePin(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.want) << c.text;
    EXPECT_TRUE(got.error().is(kinds::Pin)) << c.text;
  }
}

TEST(SpkiDigest, IsLowerHexSha256) {
  // SHA-256 of "abc", a published test vector.
  EXPECT_EQ(SpkiDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SpkiDigest(kKey), kDigest);
}

TEST(NewPinSet, KeepsValidPinsInOrder) {
  const std::string other = SpkiDigest("another key");
  const PinSet set = NewPinSet({"3 1 1 " + toUpper(other), "2 1 1 " + kDigest, "junk",
                                "3 1 1 " + kDigest, "3 1 1 " + other});
  EXPECT_EQ(set.Digests, (std::vector<std::string>{other, kDigest, other}));  // duplicates stay
  EXPECT_FALSE(set.Empty());
  EXPECT_EQ(set.ttl.count(), 0);
  EXPECT_EQ(set.String(), other + ", " + kDigest + ", " + other);

  const PinSet none = NewPinSet({"junk", "3 1 1 abcd"});
  EXPECT_TRUE(none.Empty());
  EXPECT_EQ(none.String(), "");
  EXPECT_TRUE(NewPinSet({}).Empty());
}

TEST(PinSet, MatchesAnyEntry) {
  const PinSet set = NewPinSet({"3 1 1 " + SpkiDigest("first"), "3 1 1 " + kDigest});
  EXPECT_TRUE(set.Matches(kKey));         // the last entry
  EXPECT_TRUE(set.Matches("first"));      // the first entry
  EXPECT_FALSE(set.Matches(kKey + " "));  // one byte more
  EXPECT_FALSE(set.Matches(""));
  EXPECT_FALSE(PinSet{}.Matches(kKey));
  // An entry that is not a digest of the same length never matches.
  PinSet odd;
  odd.Digests = {kDigest.substr(0, 63), kUpper, ""};
  EXPECT_FALSE(odd.Matches(kKey));
}

}  // namespace
}  // namespace fenra::sources
