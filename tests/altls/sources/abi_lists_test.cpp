// The list readers against answers built by hand: well-formed lists, and every way a provider
// can lie about counts, offsets and lengths.
#include "altls/sources/abi_lists.hpp"

#include <gtest/gtest.h>

#include "support/abi.hpp"

namespace fenra::sources {
namespace {

using test::abi::rawWord;
using test::abi::twoArrays;

TEST(AbiLists, ReadsWellFormedLists) {
  // The second argument of each reader is the byte position of the list's head word: 0 for the
  // first list, 32 for the second. The empty last key must survive as an item.
  const auto answer = twoArrays({"_443._tcp.shop,TLSA", "shop,A", ""}, {"300,3 1 1 ab", "x", "y"});
  auto keys = abiStringArray(answer, 0);
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(*keys, (std::vector<std::string>{"_443._tcp.shop,TLSA", "shop,A", ""}));
  auto values = abiBytesArray(answer, 32);
  ASSERT_TRUE(values) << values.error().message();
  EXPECT_EQ(values->at(0), "300,3 1 1 ab");

  // Head offset 32 leads to the count, 2, and then one word per address. The second word has 0x7f
  // in its twelve leading bytes, which must not show in the result: only the low 20 bytes form the
  // address.
  const std::string addrs = rawWord(32) + rawWord(2) + rawWord(0xaa) +
                            (std::string(12, '\x7f') + std::string(19, '\0') + "\x01");
  auto list = abiAddressArray(addrs, 0);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(*list, (std::vector<std::string>{"0x00000000000000000000000000000000000000aa",
                                             "0x0000000000000000000000000000000000000001"}));
  // A count of zero is a valid empty list, not a cut answer.
  EXPECT_TRUE(abiStringArray(rawWord(32) + rawWord(0), 0)->empty());
}

TEST(AbiLists, RefusesWhatAHostileProviderSends) {
  const std::string kind = "could not establish what the chain says about this name: ";
  const std::string good = twoArrays({"a", "b"}, {"1", "2"});
  // Item offsets count from just after the count word. In "item length past the end" the count is
  // at byte 32, so item offset 32 means byte 96, where the length says 1000 but three bytes
  // follow. The 10001 case has no item heads either, yet reports the count, so the limit is
  // checked first.
  struct Case {
    std::string label;
    std::string answer;
    std::string message;
  } cases[] = {
      {"empty answer", "", "the answer is cut short"},
      {"head offset past the end", rawWord(4096), "the answer is cut short"},
      {"offset beyond 64 bits", std::string(1, '\x01') + std::string(31, '\0'),
       "a value out of range"},
      {"a billion items", rawWord(32) + rawWord(1000000000),
       "1000000000 items is more than this reader takes"},
      {"10001 items", rawWord(32) + rawWord(10001), "10001 items is more than this reader takes"},
      {"count with no item heads", rawWord(32) + rawWord(3), "the answer is cut short"},
      {"item offset past the end", rawWord(32) + rawWord(1) + rawWord(1u << 30),
       "the answer is cut short"},
      {"item length past the end", rawWord(32) + rawWord(1) + rawWord(32) + rawWord(1000) + "abc",
       "an item runs past the answer"},
      {"item length beyond 64 bits",
       rawWord(32) + rawWord(1) + rawWord(32) + std::string(1, '\x01') + std::string(31, '\0'),
       "a value out of range"},
      {"cut in the middle of the last item", good.substr(0, good.size() - 40),
       "the answer is cut short"},
  };
  for (const auto& c : cases) {
    auto r = abiStringArray(c.answer, 0);
    // The cut only damages the second list, so reading the first would succeed.
    if (c.label == "cut in the middle of the last item") r = abiBytesArray(c.answer, 32);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().message(), kind + c.message) << c.label;
    EXPECT_TRUE(r.error().is(kinds::Chain)) << c.label;
  }
  // Two addresses are promised and one word follows: the whole list is refused, not shortened.
  EXPECT_FALSE(abiAddressArray(rawWord(32) + rawWord(2) + rawWord(1), 0));
}

}  // namespace
}  // namespace fenra::sources
