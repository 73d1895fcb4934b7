/*
 * Checks error values and the text formatting under them. errorf builds a message from a format
 * and carries the kind of a %w argument along, so is() still finds it after several wraps, while
 * message() gives only the text. The format tests are tables of input and wanted text, walked by
 * one loop, and quote is also reached through the %q verb. Durations have a table of their own.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace fenra {
namespace {

using namespace std::chrono_literals;

TEST(Error, KindsKeepTheirExactMessages) {
  EXPECT_EQ(Error(kinds::Pin).message(), "not an zarn pin");
  EXPECT_EQ(Error(kinds::Chain).message(),
            "could not establish what the chain says about this name");
  EXPECT_EQ(Error(kinds::Captured).message(), "altls: client hello captured");
}

TEST(Error, WrapPutsTheCauseMessageInPlaceAndKeepsTheKind) {
  Error e = errorf("%w: expected 4 fields, got %d", Error(kinds::Pin), 3);
  EXPECT_EQ(e.message(), "not an zarn pin: expected 4 fields, got 3");
  EXPECT_TRUE(e.is(kinds::Pin));
  EXPECT_FALSE(e.is(kinds::Chain));
  // The second wrap puts an already wrapped error inside another, so is() below must search more
  // than one level down to find Pin.
  Error outer = errorf("dial a.zarn: %w", e);
  EXPECT_EQ(outer.message(), "dial a.zarn: not an zarn pin: expected 4 fields, got 3");
  EXPECT_TRUE(outer.is(kinds::Pin));
}

TEST(Error, TwoCausesAreBothSearched) {
  Error e = errorf("%w: %w", Error(kinds::Cancelled), Error(kinds::NoAnswer));
  EXPECT_EQ(
      e.message(),
      "the browser cancelled the request before the bridge finished: the site did not answer");
  EXPECT_TRUE(e.is(kinds::Cancelled));
  EXPECT_TRUE(e.is(kinds::NoAnswer));
  EXPECT_FALSE(e.is(kinds::Pin));
}

TEST(Error, KindsAreIdentitiesNotTexts) {
  // Same text as kinds::Pin but another object. If is() compared texts instead of identities, the
  // check below would find Pin here.
  static constexpr Kind lookalike{"not an zarn pin"};
  EXPECT_FALSE(Error(lookalike).is(kinds::Pin));
  // %v of an error is its text only: the kind does not travel.
  EXPECT_FALSE(errorf("%v", Error(kinds::Pin)).is(kinds::Pin));
  EXPECT_FALSE(Error("not an zarn pin").is(kinds::Pin));
}

TEST(Error, FromErrnoNamesTheOperationAndKeepsInvalidArgument) {
  Error e = Error::fromErrno("open", "/x/y", ENOENT);
  EXPECT_EQ(e.message(), "open /x/y: no such file or directory");
  EXPECT_TRUE(e.is(kinds::NotExist));
  EXPECT_EQ(e.sysErrno(), ENOENT);
  EXPECT_TRUE(Error::fromErrno("mkdir", "", EINVAL).is(kinds::InvalidArgument));
}

TEST(Format, Verbs) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Each got is formatted while the table is built. 1 << 40 needs more than 32 bits, so %d must
  // keep the full width. A format that does not fit its arguments leaves a marker in the text:
  // "%s" with nothing to print gives %!s(MISSING), and a spare argument gives %!(EXTRA).
  const Case cases[] = {
      {format("rpc %s: HTTP %d", "https://p", 503), "rpc https://p: HTTP 503"},
      {format("%d %d %d", -1, 0u, std::int64_t{1} << 40), "-1 0 1099511627776"},
      {format("%v", 1.5), "1.5"},
      {format("%v", true), "true"},
      {format("100%%"), "100%"},
      {format("%x", std::string_view("\x01\xff", 2)), "01ff"},
      {format("%x", 255), "ff"},
      {format("%s"), "%!s(MISSING)"},
      {format("%d", "text"), "%!d(BADTYPE)"},
      {format("a", 1), "a%!(EXTRA)"},
      {format("%v", 150ms), "150ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, QuoteEscapes) {
  struct Case {
    std::string_view in;
    std::string want;
  };
  // Bytes c2 a0 are U+00A0, a space that could not be told from a plain one, so it is escaped,
  // while the visible U+00E9 stays. A lone ff is no UTF-8 and is shown as a byte. Code points
  // above ffff take the eight-digit form, as U+E0001 does.
  const Case cases[] = {
      {"x", R"("x")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r", R"("\n\t\r")"},
      {std::string_view("\0", 1), R"("\x00")"},
      {"\x7f", R"("\x7f")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", R"("\xff")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
  EXPECT_EQ(format("usage %q", "x y"), R"(usage "x y")");
}

TEST(Format, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // Zero units after the first stay, so 3600s is 1h0m0s. The smallest nanosecond count has no
  // positive counterpart in 64 bits, so simply negating it before splitting it into units would
  // overflow.
  const Case cases[] = {
      {0s, "0s"},
      {150ms, "150ms"},
      {1500ms, "1.5s"},
      {25s, "25s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\u00b5s"},
      {-2s, "-2s"},
      {10ms + 5us, "10.005ms"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

}  // namespace
}  // namespace fenra
