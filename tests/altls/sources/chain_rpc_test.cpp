/*
 * Checks, with no network or provider running, the functions that carry one record lookup to the
 * chain and back. encodeResolveCall turns an owner and type into call data, ethCallBody wraps that
 * in a JSON-RPC request, parseRpcAnswer takes the raw bytes out of the reply, decodeResolveAnswer
 * reads record and zone from them, and recordTime reads the record's first field. The steps are
 * tested apart and share no state, so a test can feed a step input that the step before it would
 * not produce.
 */
#include "altls/sources/chain_rpc.hpp"

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "fixtures/fake_provider.hpp"
#include "support/abi.hpp"

namespace fenra::sources {
namespace {

using namespace std::chrono_literals;

using test::abi::padded;
using test::abi::rawWord;

TEST(ResolveCall, EncodesOwnerAndTypeAsAbiBytes) {
  const std::string selector("\x90\x61\xb9\x23", 4);
  struct Case {
    std::string owner, type, wantOwner, wantType;
  } cases[] = {
      {" _443._tcp.Example.ZARN.. ", " tlsa ", "_443._tcp.example.zarn", "TLSA"},
      {"", "a", "", "A"},
      {std::string(32, 'x'), "CNAME", std::string(32, 'x'), "CNAME"},
      {std::string(33, 'y') + ".", "A", std::string(33, 'y'), "A"},
  };
  for (const auto& c : cases) {
    const std::string ownerPadded = padded(c.wantOwner);
    // Offsets count from after the selector. The owner starts at 64, past the two offset words;
    // the type follows the owner's length word and padded bytes, at 64 + 32 + padded size. The
    // 22-byte owner pads to 32 and gives 128, the 33-byte one pads to 64 and gives 160.
    const std::string want = selector + rawWord(64) + rawWord(96 + ownerPadded.size()) +
                             rawWord(c.wantOwner.size()) + ownerPadded +
                             rawWord(c.wantType.size()) + padded(c.wantType);
    EXPECT_EQ(hexLower(encodeResolveCall(c.owner, c.type)), hexLower(want)) << c.owner;
    // The fixture reads call data on its own; both must agree on the layout.
    EXPECT_EQ(test::decodeResolveCallData(encodeResolveCall(c.owner, c.type)),
              std::make_pair(c.wantOwner, c.wantType));
  }
}

TEST(ResolveAnswer, DecodesRecordAndZone) {
  const std::string zone = "\x12\x34" + std::string(17, '\0') + "\xff";
  auto ok = decodeResolveAnswer(test::resolveAnswerBytes("300,3 1 1 ab", zone, true));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->record, "300,3 1 1 ab");
  EXPECT_EQ(ok->zone, "0x1234" + std::string(34, '0') + "ff");

  // An all-zero address means no zone, yet the record beside it is kept.
  auto zeroZone = decodeResolveAnswer(test::resolveAnswerBytes("x", std::string(20, '\0'), true));
  ASSERT_TRUE(zeroZone);
  EXPECT_EQ(zeroZone->record, "x");
  EXPECT_EQ(zeroZone->zone, "");

  // Not found: whatever the other words say, no record and no zone.
  auto missing = decodeResolveAnswer(rawWord(1 << 20) + std::string(12, '\0') + zone + rawWord(0));
  // The offset 1 << 20 lies far outside this 96-byte answer, so success here needs the found word
  // to be checked before the offset is followed.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);
  EXPECT_EQ(missing->record, "");
  EXPECT_EQ(missing->zone, "");

  // Only the low eight bytes of the offset word count.
  std::string high = test::resolveAnswerBytes("abc", zone, true);
  // Bytes 0 and 23 are the two ends of the ignored part of the word.
  high[0] = '\x7f';
  high[23] = '\x01';
  auto highOk = decodeResolveAnswer(high);
  ASSERT_TRUE(highOk);
  EXPECT_EQ(highOk->record, "abc");

  // Only byte 95 of the found word counts.
  std::string flag = test::resolveAnswerBytes("abc", zone, true);
  flag[94] = '\x01';
  EXPECT_TRUE(decodeResolveAnswer(flag)->found);
  // Being nonzero is not enough: 2 reads as not found.
  flag[95] = '\x02';
  EXPECT_FALSE(decodeResolveAnswer(flag)->found);
}

TEST(ResolveAnswer, RefusesAnswersThatDoNotHoldTogether) {
  const std::string head = std::string(64, '\0') + rawWord(1);
  const std::string prefix = "could not establish what the chain says about this name: ";
  // Offset 97 leaves 31 of 128 bytes, too few for a length word. Offset 2^64 - 1 plus 32 would
  // wrap to 31, so the bounds check must not overflow. Offset 64 makes the found word, 1, serve as
  // the length, with nothing after it.
  struct Case {
    std::string answer, want;
  } cases[] = {
      {"", "the answer is 0 bytes, too short for (bytes,address,bool)"},
      {std::string(95, '\x01'), "the answer is 95 bytes, too short for (bytes,address,bool)"},
      {rawWord(97) + head.substr(32) + rawWord(0), "the answer's data offset points outside it"},
      {rawWord(~0ULL) + head.substr(32), "the answer's data offset points outside it"},
      {rawWord(96) + head.substr(32) + rawWord(5) + "abcd",
       "the answer declares 5 bytes of record data but carries 4"},
      {rawWord(96) + head.substr(32) + rawWord(~0ULL),
       "the answer declares 18446744073709551615 bytes of record data but carries 0"},
      {rawWord(64) + head.substr(32), "the answer declares 1 bytes of record data but carries 0"},
  };
  for (const auto& c : cases) {
    auto r = decodeResolveAnswer(c.answer);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), prefix + c.want);
    EXPECT_TRUE(r.error().is(kinds::Chain));
  }
}

TEST(EthCall, BodyHasTheMembersInOrder) {
  EXPECT_EQ(
      ethCallBody("0xAbC", std::string("\x01\xfe", 2)),
      R"({"jsonrpc":"2.0","id":1,"method":"eth_call","params":[{"data":"0x01fe","to":"0xAbC"},"latest"]})");
}

TEST(EthCall, ReadsResultsAndNamesEveryFailure) {
  const std::string url = "http://p.example/";
  // A missing or null result is no failure at this step: it gives empty bytes, which
  // decodeResolveAnswer then refuses as too short.
  struct Good {
    std::string body, want;
  } good[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":"0x0aFf"})", "\x0a\xff"},
      {R"({"result":"0aff","error":null})", "\x0a\xff"},
      {R"({"result":"0x"})", ""},
      {R"({"id":1})", ""},
      {R"({"result":null})", ""},
      {"null", ""},
  };
  for (const auto& g : good) {
    auto r = parseRpcAnswer(url, g.body);
    ASSERT_TRUE(r) << g.body << ": " << r.error().message();
    EXPECT_EQ(*r, g.want) << g.body;
  }
  // An error object wins over a result, even when it is empty. One lowercase 0x is stripped before
  // offsets are counted, so "0x0x12" fails at the x of "0x12".
  struct Bad {
    std::string body, want;
  } bad[] = {
      {R"({"error":{"code":3,"message":"execution reverted"},"result":"0x00"})",
       "rpc http://p.example/: execution reverted"},
      {R"({"error":{}})", "rpc http://p.example/: "},
      {R"({"result":"0x0g"})",
       "rpc http://p.example/: result is not hex: invalid hex digit \"g\" at offset 1"},
      {R"({"result":"0X00"})",
       "rpc http://p.example/: result is not hex: invalid hex digit \"X\" at offset 1"},
      {R"({"result":"0x123"})",
       "rpc http://p.example/: result is not hex: odd number of hex digits"},
      {R"({"result":"0x0x12"})",
       "rpc http://p.example/: result is not hex: invalid hex digit \"x\" at offset 1"},
  };
  for (const auto& b : bad) {
    auto r = parseRpcAnswer(url, b.body);
    ASSERT_FALSE(r) << b.body;
    EXPECT_EQ(r.error().message(), b.want);
    // A single provider's failure carries no Chain kind; the reader's agreement error does.
    EXPECT_FALSE(r.error().is(kinds::Chain));
  }
  for (const std::string body : {"{", "[]", R"({"result":12})", R"({"error":"no"})",
                                 R"({"error":{"message":5}})", "<html>"}) {
    auto r = parseRpcAnswer(url, body);
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(r.error().message().starts_with("rpc http://p.example/: unreadable answer: "))
        << r.error().message();
  }
}

TEST(RecordText, FirstFieldIsTheCacheTime) {
  // A field that is not wholly a plain decimal number gives zero, not its leading digits: "12s" is
  // not 12. Negative values pass through unchanged.
  struct Case {
    std::string field;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"300", 300s}, {" 1.5\t", 1500ms}, {"-5", -5s}, {"+7", 7s},    {"0", 0s},       {"x", 0s},
      {"", 0s},      {"12s", 0s},        {"1e3", 0s}, {".5", 500ms}, {"3600", 3600s},
  };
  for (const auto& c : cases) EXPECT_EQ(recordTime(c.field), c.want) << c.field;
}

}  // namespace
}  // namespace fenra::sources
