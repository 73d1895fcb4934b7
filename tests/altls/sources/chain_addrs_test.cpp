// Chasing a name to its address through records a provider hands over: hop limits, loops,
// unusable records, names outside the namespace and the cache time along the chain.
#include "altls/sources/chain_addrs.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "altls/sources/chain_pins.hpp"
#include "fixtures/fake_provider.hpp"
#include "support/io_runner.hpp"

namespace fenra::sources {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using test::FakeProvider;

TEST(AddrRecordText, FirstUsableIPv4AddressAfterTheCacheTime) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"300,10.0.0.1", "10.0.0.1"},
      {"300, ::1 , junk, 10.0.0.2 ,10.0.0.3", "10.0.0.2"},
      {"0,::ffff:1.2.3.4", "1.2.3.4"},
      {"x,\t192.0.2.1\n", "192.0.2.1"},
  };
  for (const auto& c : cases) {
    auto r = addrFromRdata(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.want);
  }
  for (const std::string text : {"", "10.0.0.1", "300", "300,::1,2001:db8::2", "300,1.2.3",
                                 "300,1.2.3.4.5", "300,10.0.0.1:443"}) {
    auto r = addrFromRdata(text);
    ASSERT_FALSE(r) << text << " gave " << *r;
    EXPECT_EQ(r.error().message(), "the A record on the chain holds no usable IPv4 address");
  }
}

TEST(CnameRecordText, TargetIsTheNormalisedSecondField) {
  auto t = cnameFromRdata("60, WWW.Shop.Zarn. ,ignored");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->target, "www.shop.zarn");
  EXPECT_EQ(t->cacheTime, 60s);
  // An unreadable cache time gives 0s instead of failing the record; only a missing or empty
  // target does that. " . " counts as empty because trimming and dropping the final dot leave
  // nothing.
  auto noTime = cnameFromRdata("soon,a.zarn");
  ASSERT_TRUE(noTime);
  EXPECT_EQ(noTime->cacheTime, 0s);
  for (const std::string text : {"", "300", "300,", "300, . ", "300,  "}) {
    EXPECT_FALSE(cnameFromRdata(text)) << text;
  }
}

// Zero and negative times set no limit, so the other value is taken whatever the argument order.
// With no positive value on either side the result stays non-positive.
TEST(CacheTimes, SmallestPositiveWins) {
  EXPECT_EQ(combineCacheTimes(60s, 300s), 60s);
  EXPECT_EQ(combineCacheTimes(300s, 60s), 60s);
  EXPECT_EQ(combineCacheTimes(0s, 120s), 120s);
  EXPECT_EQ(combineCacheTimes(120s, -5s), 120s);
  EXPECT_EQ(combineCacheTimes(0s, -5s), -5s);
}

class ChaseTest : public ::testing::Test {
 protected:
  test::IoRunner io;
  FakeProvider p;
  std::shared_ptr<ChainPins> reader = std::make_shared<ChainPins>();
  // The clock is a tick count that moves only through advance(), so cache expiry is exact and
  // needs no sleeping. It is shared because the Now callback keeps its own reference, which stays
  // valid if the reader outlives the fixture.
  std::shared_ptr<std::atomic<Instant::rep>> now =
      std::make_shared<std::atomic<Instant::rep>>(Instant(1700000000s).time_since_epoch().count());

  void SetUp() override {
    reader->RPCURLs = {p.url()};
    // One provider's answer is enough, so the fake alone decides what the chain says.
    reader->Agreement = 1;
    reader->Registry = "0x00000000000000000000000000000000000000bb";
    reader->Now = [n = now] { return Instant(Instant::duration(n->load())); };
  }
  void advance(std::chrono::seconds d) {
    now->fetch_add(std::chrono::duration_cast<Instant::duration>(d).count());
  }
  Result<std::string> addr(std::string_view name) {
    return io.run(reader->AddrFor(Context(), name));
  }
  // Links prefix0 to prefix1 and so on, with the last CNAME pointing at `last`: a count of 9 makes
  // nine0 to nine8. The caller publishes whatever `last` should hold.
  void cnames(const std::string& prefix, int count, const std::string& last) {
    for (int i = 0; i < count; ++i) {
      const std::string next = i + 1 < count ? prefix + std::to_string(i + 1) + ".zarn" : last;
      p.setRecord(prefix + std::to_string(i) + ".zarn", "CNAME", "300," + next);
    }
  }
};

TEST_F(ChaseTest, ChainErrorsNameTheirPlace) {
  // Nine CNAMEs are one more than the limit of 8. The A record at the end exists, so only the
  // length can make this lookup fail.
  cnames("nine", 9, "end.zarn");
  p.setRecord("end.zarn", "A", "300,10.1.1.1");
  p.setRecord("loop1.zarn", "CNAME", "300,loop2.zarn");
  // The capitals and final dot show that names are normalised before the loop check compares them.
  p.setRecord("loop2.zarn", "CNAME", "300,LOOP1.zarn.");
  p.setRecord("v6.zarn", "A", "300,::1,2001:db8::5");
  p.setRecord("via.zarn", "CNAME", "300,v6.zarn");
  p.setRecord("blank.zarn", "CNAME", "300, ");
  p.setRecord("long.zarn", "CNAME", "300," + std::string(100'000, 'x') + ".zarn");
  p.setRecord("odd.zarn", "CNAME", "300,a b.zarn");
  const std::string none = "the site did not answer: ";
  struct Case {
    std::string name, want;
  } cases[] = {
      {"nine0.zarn", none + "the CNAME chain from nine0.zarn is longer than 8 hops"},
      {"loop1.zarn", none + "the CNAME chain from loop1.zarn loops back to loop1.zarn"},
      {"via.zarn", none + "v6.zarn: the A record on the chain holds no usable IPv4 address"},
      {"blank.zarn", none + "no address is published on the chain for blank.zarn"},
      // A target that is no host name is never asked for, and its text is cut in the error.
      {"long.zarn", none + "the CNAME of long.zarn names \"" + std::string(300, 'x') +
                        "\u2026 (cut: 100005 bytes in all)\", which is not a host name"},
      {"odd.zarn", none + "the CNAME of odd.zarn names \"a b.zarn\", which is not a host name"},
      {"  ", none + "empty name"},
  };
  for (const auto& c : cases) {
    auto r = addr(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(r.error().is(kinds::NoAnswer));
  }
  // A chase that failed leaves no address record to show.
  EXPECT_FALSE(reader->AddrRecordOf("nine0.zarn"));

  // A lying provider's undecodable answer is a chain error, returned unchanged.
  p.answerBytes("short");
  auto bad = addr("other.zarn");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "could not establish what the chain says about this name: the answer is 5 bytes, too "
            "short for (bytes,address,bool)");

  reader->RPCURLs.clear();
  auto unconfigured = addr("other.zarn");
  ASSERT_FALSE(unconfigured);
  EXPECT_TRUE(unconfigured.error().is(kinds::Chain));
}

TEST_F(ChaseTest, EightCnamesAreFineAndTheShortestCacheTimeRules) {
  cnames("eight", 8, "end.zarn");
  p.setRecord("end.zarn", "A", "300,10.1.1.1");
  p.setRecord("short.zarn", "CNAME", "60,target.zarn");
  p.setRecord("zero.zarn", "CNAME", "0,late.zarn");
  p.setRecord("target.zarn", "A", "300,10.2.2.2");
  p.setRecord("late.zarn", "A", "120,10.3.3.3");

  auto eight = addr("Eight0.zarn.");
  ASSERT_TRUE(eight) << eight.error().message();
  EXPECT_EQ(*eight, "10.1.1.1:443");
  // The record is filed under the normalised name that was asked for, while Owner is the name at
  // the end of the chain that held the A record.
  auto rec = reader->AddrRecordOf("eight0.zarn");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Owner, "end.zarn");
  EXPECT_EQ(rec->Raw, "300,10.1.1.1");

  ASSERT_EQ(addr("short.zarn"), "10.2.2.2:443");
  ASSERT_EQ(addr("zero.zarn"), "10.3.3.3:443");
  p.setRecord("target.zarn", "A", "300,10.9.9.9");
  p.setRecord("late.zarn", "A", "120,10.9.9.9");
  advance(59s);
  EXPECT_EQ(addr("short.zarn"), "10.2.2.2:443");  // both still cached: nothing asked
  EXPECT_EQ(addr("zero.zarn"), "10.3.3.3:443");
  // The clock is now 61 s past the first lookups. The zero on zero.zarn's CNAME did not shorten
  // its 120 s, which run out at the next step, at 121 s.
  advance(2s);
  EXPECT_EQ(addr("short.zarn"), "10.9.9.9:443");  // 60 s of the CNAME are over
  EXPECT_EQ(addr("zero.zarn"), "10.3.3.3:443");   // the A record's 120 s are not
  advance(60s);
  EXPECT_EQ(addr("zero.zarn"), "10.9.9.9:443");
}

TEST_F(ChaseTest, TargetsOutsideTheNamespaceGoToTheSystemResolver) {
  p.setRecord("ext.zarn", "CNAME", "300,cdn.example.com");
  std::string answer = "ok";
  // `answer` is captured by reference, so assigning to it below switches what the resolver returns
  // without installing a new one.
  reader->LookupIP =
      [&answer](const Context&,
                std::string host) -> asio::awaitable<Result<std::vector<asio::ip::address>>> {
    if (answer == "fail") co_return fail(Error("lookup " + host + ": no such host"));
    if (answer == "v6") {
      co_return std::vector<asio::ip::address>{asio::ip::make_address("2001:db8::7")};
    }
    co_return std::vector<asio::ip::address>{asio::ip::make_address("203.0.113.9")};
  };
  auto ok = addr("ext.zarn");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "203.0.113.9:443");
  EXPECT_FALSE(reader->AddrRecordOf("ext.zarn"));

  // The clock stands still here, so without this the first address would still be served from the
  // cache and the resolver would not be asked again.
  reader->addrs.reset();
  answer = "fail";
  auto failed = addr("ext.zarn");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "the site did not answer: ext.zarn points at cdn.example.com, which did not resolve: "
            "lookup cdn.example.com: no such host");
  answer = "v6";
  // No reset is needed this time: the failed lookup was not cached, so the resolver is asked again
  // and the message changes.
  auto v6 = addr("ext.zarn");
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().message(),
            "the site did not answer: ext.zarn points at cdn.example.com, which has no IPv4 "
            "address");
}

}  // namespace
}  // namespace fenra::sources
