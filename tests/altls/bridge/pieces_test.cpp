// The pieces' small rules: Content-Range, the parallel count, piece requests, and the automatic
// mode's per-site marks.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "altls/bridge/auto_pieces.hpp"
#include "altls/bridge/http_wire.hpp"
#include "altls/bridge/pieces.hpp"

namespace fenra::bridge {
namespace {

using namespace std::chrono_literals;

// Both ends of the range are inclusive, so a known total has to be at least one more than the end.
// Blanks around the whole value are tolerated, while blanks inside it, signs and other letter case
// make the parser return nullopt instead of a partial result.
TEST(ContentRange, ParsesOnlyTheStrictForm) {
  struct Case {
    std::string text;
    std::optional<ContentRange> want;
  };
  // A total given as "*" comes back as -1. The largest accepted pair sits at the edge of a signed
  // 64-bit number: the total is its maximum and the end is one less. The last entry passes an
  // explicit length of 13 so that the NUL after the 12 visible characters stays in the string;
  // built from the bare literal it would end before the NUL and be a valid value.
  const std::vector<Case> cases = {
      {"bytes 0-65535/200000", ContentRange{0, 65535, 200000}},
      {"  bytes 10-10/11\t", ContentRange{10, 10, 11}},
      {"bytes 0-65535/*", ContentRange{0, 65535, -1}},
      {"bytes 0-9223372036854775806/9223372036854775807",
       ContentRange{0, 9223372036854775806, 9223372036854775807}},
      {"bytes 0-0/9223372036854775808", std::nullopt},  // beyond 64 bits
      {"bytes 0-99999999999999999999/*", std::nullopt},
      {"Bytes 0-1/2", std::nullopt},
      {"bytes  0-1/2", std::nullopt},
      {"bytes 0 -1/2", std::nullopt},
      {"bytes 0-1 /2", std::nullopt},
      {"bytes 0-1/ 2", std::nullopt},
      {"bytes 0-1", std::nullopt},
      {"bytes 01/2", std::nullopt},
      {"bytes 5-4/10", std::nullopt},   // end before start
      {"bytes 0-9/9", std::nullopt},    // total not beyond the end
      {"bytes -1-9/10", std::nullopt},  // no signs
      {"bytes +0-9/10", std::nullopt},
      {"bytes 0-9/+10", std::nullopt},
      {"bytes 0x0-9/10", std::nullopt},
      {"bytes */10", std::nullopt},
      {"bytes 0-9/10/11", std::nullopt},
      {"bytes 0--9/10", std::nullopt},
      {"", std::nullopt},
      {"bytes ", std::nullopt},
      {std::string("bytes 0-9/10\0", 13), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseContentRange(c.text), c.want);
  }
}

// A positive first argument wins, zero or less falls back to the second, and if that is not
// positive either the result is 1, so a transfer gets at least one connection's worth of work.
TEST(ContentRange, ParallelCountOfATransfer) {
  EXPECT_EQ(parallelFrom(4, 8), 4);
  EXPECT_EQ(parallelFrom(0, 8), 8);
  EXPECT_EQ(parallelFrom(-3, 8), 8);
  EXPECT_EQ(parallelFrom(0, 0), 1);
  EXPECT_EQ(parallelFrom(-1, -1), 1);
}

// A rewritten request header from its text (each line ending in CRLF, no empty line).
http::request_header<> headOf(const std::string& text) {
  // The parser reports the header as done only once it has seen the empty line, which is why an
  // extra CRLF is appended to the text. The base() of the released message is its header part,
  // without the body.
  http::request_parser<http::empty_body> parser;
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(text + "\r\n"), ec);
  EXPECT_TRUE(parser.is_header_done()) << ec.message();
  return parser.release().base();
}

// Comparing the serialized text checks field order and spelling as well as values, which lookups
// by field name would miss.
std::string wire(const http::request_header<>& head) {
  std::string out;
  appendRequestHead(out, head);
  return out;
}

// The browser's own Range, If-Range and Accept-Encoding are dropped whatever their letter case,
// the other fields keep their order, and the piece's fields go at the end. Asking for identity
// keeps byte positions tied to the plain file, so that separately fetched pieces fit together.
TEST(PieceRequest, SetsTheRangeAndKeepsTheBrowsersFields) {
  OriginRequest req;
  req.host = "shop.alpha";
  req.head = headOf(
      "GET /big.bin?x=1 HTTP/1.1\r\nCookie: a=b\r\naccept-encoding: gzip, br\r\n"
      "If-Range: \"old\"\r\nUser-Agent: test\r\nRANGE: bytes=5-\r\nHost: shop.alpha\r\n"
      "X-Forwarded-Proto: https\r\n");

  const auto first = pieceRequest(req, 0, 65535, "");
  EXPECT_EQ(wire(first.head),
            "GET /big.bin?x=1 HTTP/1.1\r\nCookie: a=b\r\nUser-Agent: test\r\nHost: shop.alpha\r\n"
            "X-Forwarded-Proto: https\r\nRange: bytes=0-65535\r\nAccept-Encoding: identity\r\n");
  EXPECT_EQ(first.host, "shop.alpha");
  EXPECT_EQ(first.head.method(), http::verb::get);

  // The first piece covers bytes 0 to 65535 inclusive, so the next one starts at 65536. If-Range
  // carries the validator, quotes included, so a server whose file has changed answers with the
  // whole new file instead of a range that doesn't match the earlier pieces.
  const auto later = pieceRequest(req, 65536, 131071, "\"v1\"");
  EXPECT_TRUE(
      wire(later.head)
          .ends_with(
              "Range: bytes=65536-131071\r\nAccept-Encoding: identity\r\nIf-Range: \"v1\"\r\n"));
  EXPECT_EQ(pieceRequest(first, 1, 2, "").head.count(http::field::if_range), 0u);
}

// Only a GET of a whole file, without an upload, is taken over by pieces.
TEST(PieceRequest, OnlyAWholeFileGetIsPieced) {
  struct Case {
    std::string head;
    bool upload;
    bool want;
  };
  // A Range field in any letter case rules the request out, but If-Range alone does not, since it
  // has no effect without a Range. An attached body rules out even a GET.
  const std::vector<Case> cases = {
      {"GET /f HTTP/1.1\r\nHost: s.alpha\r\n", false, true},
      {"GET /f HTTP/1.1\r\nHost: s.alpha\r\nrange: bytes=0-9\r\n", false, false},
      {"GET /f HTTP/1.1\r\nHost: s.alpha\r\nIf-Range: \"v\"\r\n", false, true},
      {"HEAD /f HTTP/1.1\r\nHost: s.alpha\r\n", false, false},
      {"POST /f HTTP/1.1\r\nHost: s.alpha\r\n", true, false},
      {"GET /f HTTP/1.1\r\nHost: s.alpha\r\n", true, false},
  };
  struct NoBody final : BodySource {
    asio::awaitable<Result<std::size_t>> read(const Context&, asio::mutable_buffer) override {
      co_return 0;
    }
  } upload;
  for (const auto& c : cases) {
    OriginRequest req;
    req.head = headOf(c.head);
    if (c.upload) req.body = &upload;
    EXPECT_EQ(wholeFileGet(req), c.want) << c.head << " upload " << c.upload;
  }
}

// A clock the test moves by hand.
struct FakeClock {
  PieceMarks::Clock::time_point at = PieceMarks::Clock::now();
  void attach(PieceMarks& m) {
    // The lambda captures this, so the clock must stay alive and in place for as long as the marks
    // may call Now.
    m.Now = [this] { return at; };
  }
};

TEST(PieceMarks, LevelsClimbToTheCeilingAndFallBack) {
  PieceMarks m;
  m.Set("s.alpha", PiecedSite);
  std::vector<std::int64_t> used;
  // The level is read before each climb, so the list shows the doubling from 1 and the stop at the
  // ceiling of 8.
  for (int i = 0; i < 5; ++i) {
    used.push_back(m.Level("s.alpha", 8));
    m.Climbed("s.alpha", 8);
  }
  EXPECT_EQ(used, (std::vector<std::int64_t>{1, 2, 4, 8, 8}));
  EXPECT_EQ(m.State("s.alpha"), PiecedSite);  // climbing keeps the state

  // With a ceiling of 1 the level stays 1.
  m.Set("one.alpha", PiecedSite);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m.Level("one.alpha", 1), 1);
    m.Climbed("one.alpha", 1);
  }

  // A failure at level 4 sets the ceiling: climbing stays below it.
  m.Set("f.alpha", PiecedSite);
  m.Climbed("f.alpha", 16);  // 2
  m.Climbed("f.alpha", 16);  // 4
  EXPECT_EQ(m.Level("f.alpha", 16), 4);
  m.Fell("f.alpha", 4);
  EXPECT_EQ(m.Level("f.alpha", 16), 1);
  // After the fall at 4 the highest level allowed is 3: the climbs go from 1 to 2, then to 3
  // because doubling to 4 would pass the limit, and the third changes nothing.
  m.Climbed("f.alpha", 16);
  m.Climbed("f.alpha", 16);
  m.Climbed("f.alpha", 16);
  EXPECT_EQ(m.Level("f.alpha", 16), 3);
  EXPECT_EQ(m.State("f.alpha"), PiecedSite);

  // A fresh mark starts again at 1; an unknown site is 1.
  m.Set("f.alpha", BlockedSite);
  EXPECT_EQ(m.Level("f.alpha", 16), 1);
  EXPECT_EQ(m.Level("nobody.alpha", 16), 1);
}

TEST(PieceMarks, MarksExpireAndAreListedWhileLive) {
  PieceMarks m;
  FakeClock clock;
  clock.attach(m);
  m.Set("b.alpha", PiecedSite);
  m.Set("a.alpha", PiecedSite);
  m.Set("c.alpha", BlockedSite);
  // The names come back sorted, not in the order they were set.
  EXPECT_EQ(m.Names(PiecedSite), (std::vector<std::string>{"a.alpha", "b.alpha"}));
  EXPECT_EQ(m.Names(BlockedSite), (std::vector<std::string>{"c.alpha"}));
  EXPECT_TRUE(m.Names(UnmarkedSite).empty());

  clock.at += 59min;
  m.Climbed("a.alpha", 8);  // a change starts its hour again
  // Now 61 minutes have passed for b.alpha and c.alpha but only 2 for a.alpha, whose climb renewed
  // it.
  clock.at += 2min;
  EXPECT_EQ(m.State("b.alpha"), UnmarkedSite);
  EXPECT_EQ(m.State("c.alpha"), UnmarkedSite);
  EXPECT_EQ(m.State("a.alpha"), PiecedSite);
  EXPECT_EQ(m.Names(PiecedSite), (std::vector<std::string>{"a.alpha"}));
  EXPECT_TRUE(m.Names(BlockedSite).empty());
  EXPECT_EQ(m.Level("a.alpha", 8), 2);

  // A mark that expired counts as absent: climbing starts from nothing.
  clock.at += 2h;
  // The climb starts from level 1 and gives 2; continuing from the expired level 2 would have
  // given 4. It also doesn't bring back the pieced state, so a site can have a level while being
  // unmarked.
  m.Climbed("a.alpha", 8);
  EXPECT_EQ(m.State("a.alpha"), UnmarkedSite);
  EXPECT_EQ(m.Level("a.alpha", 8), 2);

  m.TTL = 10s;
  m.Set("short.alpha", PiecedSite);
  clock.at += 11s;
  EXPECT_EQ(m.State("short.alpha"), UnmarkedSite);

  m.Forget();
  EXPECT_TRUE(m.Names(PiecedSite).empty());
}

TEST(PieceMarks, TheTableStaysBounded) {
  PieceMarks m;
  FakeClock clock;
  clock.attach(m);
  m.TTL = 1min;
  for (std::size_t i = 0; i < PieceMarks::maxSites; ++i) {
    m.Set("old" + std::to_string(i) + ".alpha", PiecedSite);
  }
  clock.at += 30s;
  m.Set("live.alpha", BlockedSite);  // full: nothing has expired, so the table starts afresh
  EXPECT_EQ(m.Names(PiecedSite).size(), 0u);
  EXPECT_EQ(m.Names(BlockedSite), (std::vector<std::string>{"live.alpha"}));
  // Later the expired marks make room first, and the live ones stay.
  clock.at += 50s;
  // Counting from 1 leaves one slot for live.alpha, which is 50 seconds old and still live under
  // the one-minute TTL. The table ends up exactly full; one more mark here would clear it.
  for (std::size_t i = 1; i < PieceMarks::maxSites; ++i) {
    m.Set("new" + std::to_string(i) + ".alpha", PiecedSite);
  }
  clock.at += 20s;  // live.alpha has expired, the others have not
  m.Set("kept.alpha", PiecedSite);
  // live.alpha is now 70 seconds old and gives up its slot, so the maxSites - 1 new marks plus
  // kept.alpha fill the table exactly. A full clear would have left only kept.alpha.
  EXPECT_EQ(m.Names(PiecedSite).size(), PieceMarks::maxSites);
  EXPECT_TRUE(m.Names(BlockedSite).empty());
  EXPECT_EQ(m.State("new1.alpha"), PiecedSite);
}

}  // namespace
}  // namespace fenra::bridge
