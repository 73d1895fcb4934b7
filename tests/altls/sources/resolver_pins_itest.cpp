// The resolver source against a real DNS server (NSD) for what servers do, and against a
// resolver of our own for what they do not: broken frames, silence, hostile answers.
#include "altls/sources/resolver_pins.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "altls/sources/dns_message.hpp"
#include "common/text.hpp"
#include "fixtures/dns_server.hpp"
#include "fixtures/fault_resolver.hpp"
#include "support/dns_wire.hpp"
#include "support/io_runner.hpp"
#include "support/manual_clock.hpp"
#include "support/ports.hpp"

namespace fenra::sources {
namespace {

using namespace std::chrono_literals;
using test::dnsAnswerTo;
using test::dnsFrame;
using test::dnsName;
using test::dnsRecord;
using test::FaultReply;
using test::FaultResolver;

// A key digest is 64 hex characters, the written form of a 32-byte SHA-256. The letter must be a
// hex digit in lower case, because the tests compare it with the digest the resolver hands back.
std::string digest(char c) { return std::string(64, c); }
// The owner has no trailing dot, so the server completes it with the zone's name: "shop" becomes
// _443._tcp.shop.zarn. The data holds the three TLSA numbers (usage, selector, matching type) and
// then the digest.
std::string tlsaLine(const std::string& owner, int ttl, const std::string& data) {
  return "_443._tcp." + owner + " " + std::to_string(ttl) + " IN TLSA " + data;
}

// gtest builds a new fixture object for each test, so the resolver starts with an empty cache and
// no address. A test must set resolver.Addr itself before it expects an answer.
class ResolverTest : public ::testing::Test {
 protected:
  test::IoRunner io;
  ResolverPins resolver;

  // The temporary Context lives until the end of the full expression, so it outlasts the coroutine
  // that run() waits for. Spawning the lookup without waiting in the same statement would leave a
  // dangling reference.
  Result<PinSet> pins(std::string_view name) { return io.run(resolver.PinsFor(Context(), name)); }
  Result<std::string> addr(std::string_view name) {
    return io.run(resolver.AddrFor(Context(), name));
  }
};

// One zone for the real server: several keys, keys of kinds we skip, none at all, and aliases.
class RealServer : public ResolverTest {
 protected:
  // One server process serves the whole suite, since the tests only read from its zone. A test
  // that has to stop the server needs one of its own.
  static void SetUpTestSuite() {
    // The differing TTLs matter: the tests expect the smallest one of a record set, 60 for shop
    // and 30 for mixed. Changing a TTL here changes those expectations.
    server =
        new test::DnsServer("zarn", {
                                        "shop IN A 127.0.0.9",
                                        tlsaLine("shop", 120, "3 1 1 " + digest('a')),
                                        tlsaLine("shop", 60, "3 1 1 " + digest('b')),
                                        "mixed IN A 127.0.0.10",
                                        tlsaLine("mixed", 300, "2 0 1 " + digest('c')),
                                        tlsaLine("mixed", 300, "3 0 1 " + digest('d')),
                                        tlsaLine("mixed", 30, "3 1 2 " + digest('e') + digest('e')),
                                        tlsaLine("mixed", 200, "3 1 1 " + digest('f')),
                                        "bare IN A 127.0.0.11",
                                        "quiet IN A 127.0.0.12",
                                        "_443._tcp.quiet IN TXT \"no key yet\"",
                                        "alias IN CNAME shop.zarn.",
                                        "_443._tcp.alias IN CNAME _443._tcp.shop.zarn.",
                                        "outside IN CNAME www.example.com.",
                                    });
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  // The server is shared but the resolver is new for each test, so the address has to be set again
  // here.
  void SetUp() override { resolver.Addr = server->address(); }
  static inline test::DnsServer* server = nullptr;
};

TEST_F(RealServer, PinsAndAddressOfASiteWithSeveralKeys) {
  // Blanks, upper case, the trailing dot and the port must be gone before the question is asked;
  // this has to find the same records as "shop.zarn".
  auto set = pins(" Shop.ZARN.:443 ");
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->Digests, (std::vector<std::string>{digest('a'), digest('b')}));
  // The set lives as long as its shortest record: min(120, 60) = 60.
  EXPECT_EQ(set->ttl, 60s);
  EXPECT_EQ(addr("shop.zarn"), "127.0.0.9:443");
}

TEST_F(RealServer, KeysOfOtherKindsAreSkippedButTheirTtlsCount) {
  auto set = pins("mixed.zarn");
  ASSERT_TRUE(set) << set.error().message();
  // Only "3 1 1" is kept. "2 0 1" and "3 0 1" differ in usage or selector, and "3 1 2" carries a
  // longer digest of another matching type.
  EXPECT_EQ(set->Digests, std::vector<std::string>{digest('f')});
  // The TTLs are 300, 300, 30 and 200. The 30 belongs to the skipped "3 1 2" record, so a minimum
  // over the kept record alone would give 200 and fail here.
  EXPECT_EQ(set->ttl, 30s);
}

TEST_F(RealServer, NoKeyRecords) {
  // A server without the key's name at all says it does not exist: the name error.
  auto missing = pins("bare.zarn");
  // bare.zarn itself exists and has an address, but _443._tcp.bare.zarn does not, and the name
  // error for that longer name becomes the lookup's error.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "this name did not resolve in the zarn namespace");
  EXPECT_EQ(addr("bare.zarn"), "127.0.0.11:443");
  // Other records at the key's name: no key published.
  auto set = pins("quiet.zarn");
  ASSERT_TRUE(set) << set.error().message();
  // An existing name without TLSA records is a success with an empty set, not an error, so callers
  // have to check Empty() as well as the result.
  EXPECT_TRUE(set->Empty());
}

TEST_F(RealServer, AliasesGiveTheTargetsAddressButNotItsKeys) {
  // The key question is answered with a CNAME and the target's records, which are not ours.
  auto set = pins("alias.zarn");
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_TRUE(set->Empty());
  // The address lookup does follow the CNAME: alias.zarn leads to shop.zarn, whose A record is
  // 127.0.0.9.
  EXPECT_EQ(addr("alias.zarn"), "127.0.0.9:443");
  // An alias out of the zone is left to the resolver: this server has nothing more to say.
  auto out = addr("outside.zarn");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "the site did not answer: outside.zarn has no address");
}

TEST_F(RealServer, UnknownAndForeignNames) {
  auto nx = pins("nothing.zarn");
  ASSERT_FALSE(nx);
  EXPECT_EQ(nx.error().message(), "this name did not resolve in the zarn namespace");
  // The same name error reads differently by path: the key lookup turns it into the namespace
  // message, while the address lookup names the response code.
  auto nxAddr = addr("nothing.zarn");
  ASSERT_FALSE(nxAddr);
  EXPECT_EQ(nxAddr.error().message(),
            "the site did not answer: the resolver answered RCodeNameError for nothing.zarn");
  // The server holds only the zone zarn, so it refuses a question about another one. That code is
  // reported as it came and is not taken for a missing name.
  auto refused = pins("shop.example");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "this zarn name has published no TLS key fingerprint: the resolver answered "
            "RCodeRefused");
}

// This test stands outside the RealServer fixture because it destroys its server halfway, which
// would break the other tests of that suite.
TEST(RealServerCache, PinsAreCachedAndAddressesAreNot) {
  test::IoRunner io;
  ResolverPins resolver;
  auto server = std::make_unique<test::DnsServer>(
      "zarn", std::vector<std::string>{"shop IN A 127.0.0.9",
                                       tlsaLine("shop", 300, "3 1 1 " + digest('a'))});
  resolver.Addr = server->address();
  ASSERT_TRUE(io.run(resolver.PinsFor(Context(), "shop.zarn")));
  ASSERT_TRUE(io.run(resolver.AddrFor(Context(), "shop.zarn")));
  // From here on nothing can answer, so a lookup that still succeeds must have come from the cache
  // filled above.
  server.reset();
  auto cached = io.run(resolver.PinsFor(Context(), "shop.zarn"));
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_EQ(cached->Digests, std::vector<std::string>{digest('a')});
  auto gone = io.run(resolver.AddrFor(Context(), "shop.zarn"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(kinds::Resolver));
  // Only the start of the message is compared, because what follows is the system's own wording
  // for the failed connection.
  EXPECT_TRUE(gone.error().message().starts_with(
      "the zarn resolver did not answer: cannot reach the zarn resolver: "))
      << gone.error().message();
}

// Answers the TLSA question with the given records.
FaultResolver::Handler answering(std::vector<std::string> records, int rcode = 0) {
  // The records are captured by copy: the handler is called long after this function's parameters
  // are gone.
  return [records, rcode](const std::string& q) {
    return FaultReply::send(dnsFrame(dnsAnswerTo(q, rcode, records)));
  };
}

// The owner is written out in full as a name in wire form, and has to match the name the resolver
// asks for, or the record would count as somebody else's.
std::string tlsaRecord(std::uint32_t ttl, char d) {
  return dnsRecord(dnsName("_443._tcp.shop.zarn."), dnsTypeTLSA, dnsClassIN, ttl,
                   test::tlsaData(3, 1, 1, digest(d)));
}

TEST_F(ResolverTest, SendsOneFramedQueryPerConnectionAndNothingElse) {
  FaultResolver fake([](const std::string& q) {
    // A query ends with two bytes of type and two of class, so the third byte from the end is the
    // low byte of the type: 00 34 00 01 gives 0x34 = 52, TLSA. This relies on nothing following
    // the question.
    if (q[q.size() - 3] == dnsTypeTLSA) {
      return FaultReply::send(dnsFrame(dnsAnswerTo(q, 0, {tlsaRecord(60, 'a')})));
    }
    // The address is raw bytes, 7f 00 00 05 for 127.0.0.5. The explicit length 4 is needed because
    // the text holds zero bytes and would otherwise end after the first byte.
    return FaultReply::send(
        dnsFrame(dnsAnswerTo(q, 0,
                             {dnsRecord(dnsName("shop.zarn."), dnsTypeA, dnsClassIN, 60,
                                        std::string("\x7f\0\0\x05", 4))})));
  });
  resolver.Addr = fake.address();
  ASSERT_TRUE(pins("shop.zarn"));
  EXPECT_EQ(addr("shop.zarn"), "127.0.0.5:443");
  EXPECT_EQ(fake.connections(), 2);
  // Whole messages are compared byte for byte, so a changed identifier, flag or additional record
  // in the query fails here. Type 52 is TLSA and type 1 is A.
  EXPECT_EQ(fake.queries(), (std::vector<std::string>{*encodeQuery("_443._tcp.shop.zarn.", 52),
                                                      *encodeQuery("shop.zarn.", 1)}));
  EXPECT_FALSE(fake.extraBytesSeen());
}

TEST_F(ResolverTest, TheTunnelDialerMakesTheConnection) {
  FaultResolver fake(answering({tlsaRecord(60, 'a')}));
  std::vector<std::string> dialled;
  std::mutex mu;
  // This name need not resolve anywhere: the resolver must pass it to Dial as it stands and leave
  // resolving to the dialer.
  resolver.Addr = "resolver.tunnel:53";
  resolver.Dial = [&](const Context& ctx, std::string network,
                      std::string address) -> asio::awaitable<Result<asio::ip::tcp::socket>> {
    {
      // The dialer runs on the io side while the test thread reads the list later. The lock's
      // block ends before the co_await, since a mutex must not stay held while a coroutine is
      // suspended and perhaps resumed on another thread.
      std::lock_guard lock(mu);
      dialled.push_back(network + " " + address);
    }
    // These strings are locals of the coroutine, so they stay alive in its frame while dialTcp is
    // awaited. The address given to the dialer is ignored in favour of the fake's.
    std::string host, port;
    splitHostPort(fake.address(), host, port);
    co_return co_await dialTcp(ctx, host, port);
  };
  auto set = pins("shop.zarn");
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(dialled, std::vector<std::string>{"tcp resolver.tunnel:53"});
}

// Frames and connections that break: all of them are the resolver's failure, none is cached.
TEST_F(ResolverTest, BrokenExchangesAreTheResolversFailure) {
  const std::string prefix = "the zarn resolver did not answer: ";
  struct Case {
    const char* what;
    FaultReply reply;
    std::string message;
  };
  // Frames start with a two-byte length, high byte first. 00 00 is refused as length 0 without
  // waiting for a body; 01 00 promises 256 bytes, of which 3 arrive before the close. The explicit
  // string lengths keep the zero bytes.
  const Case cases[] = {
      {"zero-length frame", FaultReply::send(std::string("\0\0", 2)),
       "reading the DNS answer: implausible answer length 0"},
      {"a length that promises more than comes",
       FaultReply::sendThenClose(std::string("\x01\x00", 2) + "abc"),
       "reading the DNS answer: End of file"},
      {"half a length", FaultReply::sendThenClose(std::string("\x01", 1)),
       "reading the DNS answer: End of file"},
      {"hang-up", FaultReply::close(), "reading the DNS answer: End of file"},
  };
  for (const auto& c : cases) {
    FaultResolver fake([&](const std::string&) { return c.reply; });
    ResolverPins r;
    r.Addr = fake.address();
    // The second round would be served without a connection if the failure had been cached. Two
    // lookups and two connections also show that a failed exchange is not retried within one
    // lookup.
    for (int i = 0; i < 2; ++i) {
      auto set = io.run(r.PinsFor(Context(), "shop.zarn"));
      ASSERT_FALSE(set) << c.what;
      EXPECT_EQ(set.error().message(), prefix + c.message) << c.what;
      EXPECT_TRUE(set.error().is(kinds::Resolver)) << c.what;
    }
    EXPECT_EQ(fake.connections(), 2) << c.what;
  }
}

TEST_F(ResolverTest, ASilentResolverIsGivenUpAfterFiveSeconds) {
  // Silence from the start, and silence after a length that promises more than comes, at once.
  FaultResolver silent([](const std::string&) { return FaultReply::silent(); });
  // The length 00 40 promises 64 bytes, 11 arrive and the connection stays open, so the deadline
  // must cover the reading of the body and not just the wait for the length.
  FaultResolver partial([](const std::string&) {
    return FaultReply::send(std::string("\x00\x40", 2) + "only a part");
  });
  ResolverPins other;
  resolver.Addr = silent.address();
  other.Addr = partial.address();
  const auto start = std::chrono::steady_clock::now();
  // The lookups take their context by reference: it must outlive them, not this statement.
  const Context ctx;
  // Both lookups are spawned before either is waited for, so their five seconds overlap. Run one
  // after the other they would need about ten and miss the upper bound below.
  auto a = asio::co_spawn(io.context(), resolver.PinsFor(ctx, "shop.zarn"), asio::use_future);
  auto b = asio::co_spawn(io.context(), other.AddrFor(ctx, "shop.zarn"), asio::use_future);
  const auto first = a.get();
  const auto second = b.get();
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string timedOut =
      "the zarn resolver did not answer: reading the DNS answer: context deadline exceeded";
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), timedOut);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), timedOut);
  // The lower bound leaves 100 ms for timer differences and shows that the wait was not cut short;
  // the upper one leaves 3 s for a slow machine.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
}

TEST_F(ResolverTest, NoAddressOrNobodyListeningCannotReachTheResolver) {
  auto none = pins("shop.zarn");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "the zarn resolver did not answer: cannot reach the zarn resolver: no resolver address "
            "is configured");
  auto noAddr = addr("shop.zarn");
  ASSERT_FALSE(noAddr);
  EXPECT_TRUE(noAddr.error().is(kinds::Resolver));

  // The port was free a moment ago and nothing is started on it, so the connection is refused at
  // once instead of running into the deadline.
  resolver.Addr = "127.0.0.1:" + std::to_string(test::freeLoopbackPort());
  auto refused = pins("shop.zarn");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      "the zarn resolver did not answer: cannot reach the zarn resolver: dial tcp 127.0.0.1:"))
      << refused.error().message();
}

TEST_F(ResolverTest, NamesThatCannotBeAskedFailBeforeAnyConnection) {
  FaultResolver fake(answering({}));
  resolver.Addr = fake.address();
  // The name has 4 * 60 + 3 + 5 = 248 characters and by itself still fits DNS. With "_443._tcp."
  // in front it takes 260 bytes on the wire, over the limit of 255, though no label passes 63.
  const std::string longName = std::string(60, 'a') + "." + std::string(60, 'b') + "." +
                               std::string(60, 'c') + "." + std::string(60, 'd') + ".zarn";
  auto tooLong = pins(longName);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(),
            "this zarn name has published no TLS key fingerprint: \"_443._tcp." + longName +
                ".\" is not a usable name");
  auto emptyLabel = addr("a..zarn");
  ASSERT_FALSE(emptyLabel);
  EXPECT_EQ(emptyLabel.error().message(), "the site did not answer: Empty label");
  // Once the blanks and the trailing dot are trimmed nothing is left, and an empty name must not
  // turn into a question about the root.
  auto empty = pins(" . ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "this zarn name has published no TLS key fingerprint: empty name");
  auto emptyAddr = addr("");
  ASSERT_FALSE(emptyAddr);
  EXPECT_EQ(emptyAddr.error().message(), "the site did not answer: empty name");
  EXPECT_EQ(fake.connections(), 0);
}

TEST_F(ResolverTest, IdentifierAndFlagsOfTheAnswerAreNotCompared) {
  // One question per connection: an answer on it is the answer, whatever its identifier says.
  FaultResolver fake([](const std::string& q) {
    // Bytes 0 and 1 of a DNS message are the identifier, and bit 0x02 of byte 2 is the truncation
    // flag. Over TCP the frame already holds the whole message, so the record in it still counts.
    std::string a = dnsAnswerTo(q, 0, {tlsaRecord(60, 'a')});
    a[0] = '\x12';
    a[1] = '\x34';
    a[2] = static_cast<char>(a[2] | 0x02);  // truncated
    return FaultReply::send(dnsFrame(a));
  });
  resolver.Addr = fake.address();
  auto set = pins("shop.zarn");
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->Digests, std::vector<std::string>{digest('a')});
}

TEST_F(ResolverTest, TruncatedSectionsAreRefusedAndNotCached) {
  FaultResolver fake([](const std::string& q) {
    // The header takes 12 bytes and the question 25, so the cut at 40 leaves 3 bytes of the
    // record: a label length of 4 and two of its characters. The frame's own length is correct, so
    // the fault shows up in parsing and not in reading.
    return FaultReply::send(dnsFrame(dnsAnswerTo(q, 0, {tlsaRecord(60, 'a')}).substr(0, 40)));
  });
  resolver.Addr = fake.address();
  for (int i = 0; i < 2; ++i) {
    auto set = pins("shop.zarn");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message(),
              "this zarn name has published no TLS key fingerprint: malformed answer section: "
              "Label length overflow");
  }
  EXPECT_EQ(fake.connections(), 2);
}

TEST_F(ResolverTest, TheLargestAnswerAFrameCanCarry) {
  // 65,535 bytes: as many key records as fit, then padding after the answer section.
  FaultResolver fake([](const std::string& q) {
    std::string a = dnsAnswerTo(q, 0, {});
    const std::string rec = tlsaRecord(300, 'c');
    // Header and question take 37 bytes and a record 66, so n = (65535 - 37) / 66 = 992. The
    // division rounds down, which keeps the last record whole.
    const std::size_t n = (0xffff - a.size()) / rec.size();
    for (std::size_t i = 0; i < n; ++i) a += rec;
    // Bytes 6 and 7 hold the number of answers, high byte first: 992 is 03 e0. The message was
    // built with no records, so without this the appended ones would not be read.
    a[6] = static_cast<char>(n >> 8);
    a[7] = static_cast<char>(n & 0xff);
    a.resize(0xffff, '\0');
    return FaultReply::send(dnsFrame(a));
  });
  resolver.Addr = fake.address();
  auto set = pins("shop.zarn");
  ASSERT_TRUE(set) << set.error().message();
  // The records are identical, so a count this high also shows that equal digests are not merged.
  EXPECT_GT(set->Digests.size(), 600u);
  EXPECT_EQ(set->Digests.front(), digest('c'));
}

TEST_F(ResolverTest, CacheTimesFollowTheRecordsAndEmptySetsStayTwentySeconds) {
  // Atomic because the fake's handler reads it while the test thread changes it.
  std::atomic<bool> withKey{true};
  FaultResolver fake([&](const std::string& q) {
    return FaultReply::send(dnsFrame(dnsAnswerTo(
        q, 0,
        withKey ? std::vector<std::string>{tlsaRecord(100, 'a')} : std::vector<std::string>{})));
  });
  test::ManualClock clock;
  resolver.Addr = fake.address();
  // The clock is replaced before the first lookup, so that storing and expiry are measured on the
  // same one.
  resolver.Now = clock.fn();
  ASSERT_TRUE(pins("shop.zarn"));
  clock.advance(99s);
  ASSERT_TRUE(pins("shop.zarn"));
  EXPECT_EQ(fake.connections(), 1);
  // The set stored at 0 s with a TTL of 100 was still good at 99 s. Now, at 101 s, it has run out,
  // and the next lookup connects again.
  clock.advance(2s);
  withKey = false;
  auto empty = pins("shop.zarn");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Empty());
  EXPECT_EQ(fake.connections(), 2);
  // The empty set was stored at 101 s. At 120 s it is 19 s old and still used; 2 s later it is 21
  // s old and asked for anew.
  clock.advance(19s);
  ASSERT_TRUE(pins("shop.zarn"));
  EXPECT_EQ(fake.connections(), 2);
  clock.advance(2s);
  withKey = true;
  auto again = pins("shop.zarn");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Empty());
  EXPECT_EQ(fake.connections(), 3);
}

}  // namespace
}  // namespace fenra::sources
