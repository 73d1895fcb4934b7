// The chain reader against providers that misbehave on purpose. Agreement among honest
// providers and real chains are covered against anvil in chain_pins_itest.cpp.
#include "altls/sources/chain_pins.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "altls/sources/chain_rpc.hpp"
#include "common/crypto.hpp"
#include "fixtures/fake_provider.hpp"
#include "support/eventually.hpp"
#include "support/io_runner.hpp"
#include "support/manual_clock.hpp"

namespace fenra::sources {
namespace {

using namespace std::chrono_literals;
using test::FakeProvider;
using test::FakeReply;

const std::string registry = "0x00000000000000000000000000000000000000aa";
const std::string chainKind = "could not establish what the chain says about this name: ";

std::string digest(char c) { return std::string(64, c); }
std::string pin(char c) { return "3 1 1 " + digest(c); }

class ChainPinsTest : public ::testing::Test {
 protected:
  // The io_context outlives the reader, whose pooled connections belong to it.
  test::IoRunner io;
  std::shared_ptr<ChainPins> reader = std::make_shared<ChainPins>();
  test::ManualClock clock;

  void use(std::vector<FakeProvider*> providers, int agreement) {
    reader->RPCURLs.clear();
    for (auto* p : providers) reader->RPCURLs.push_back(p->url());
    reader->Agreement = agreement;
    reader->Registry = registry;
    reader->Now = clock.fn();
    // The registry lists no zones (as read just now), so the calls the tests count are the
    // record reads alone: no zone holds the names, and no lease is asked.
    reader->guard->setZoneList({}, {});
  }
  // The key record alone, so that the calls the tests count are its own: the address asked
  // beside it on a first visit has tests of its own (AFirstVisit...).
  Result<PinSet> pins(std::string_view name, Context ctx = Context()) {
    return io.run(reader->pinsFor(ctx, name, false));
  }
};

TEST_F(ChainPinsTest, TwoAgreeingProvidersDecideWhileTheThirdHangs) {
  FakeProvider a, b, hung;
  for (auto* p : {&a, &b}) p->setRecord("_443._tcp.site.zarn", "TLSA", "300," + pin('a'));
  hung.setHandler([](const std::string&) { return FakeReply::hang(); });
  use({&a, &hung, &b}, 2);

  auto r = pins("site.zarn");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Digests, std::vector<std::string>{digest('a')});
  // Asked, and never answered: the result did not wait for it. Each call runs on a strand of its
  // own, so the hung provider may read its request only after the other two have decided.
  EXPECT_TRUE(test::eventually([&] { return hung.requests() == 1; })) << hung.requests();
  EXPECT_EQ(a.lastContentType(), "application/json");
  EXPECT_EQ(a.lastRequest(),
            R"({"jsonrpc":"2.0","id":1,"method":"eth_call","params":[{"data":"0x)" +
                hexLower(encodeResolveCall("_443._tcp.site.zarn", "TLSA")) + R"(","to":")" +
                registry + R"("},"latest"]})");
}

TEST_F(ChainPinsTest, DisagreementAndTooFewAnswersAreChainErrors) {
  FakeProvider a, b, c;
  a.setRecord("_443._tcp.site.zarn", "TLSA", "300," + pin('a'));
  b.setRecord("_443._tcp.site.zarn", "TLSA", "300," + pin('b'));
  c.setRecord("_443._tcp.site.zarn", "TLSA", "300," + pin('c'));
  use({&a, &b, &c}, 2);
  auto r = pins("site.zarn");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            chainKind + "3 providers answered about site.zarn and did not agree");
  EXPECT_TRUE(r.error().is(kinds::Chain));

  // One fails at once, one later: the later failure is the one reported.
  a.setHandler([](const std::string&) { return FakeReply::http(502, "bad"); });
  c.setHandler([](const std::string&) {
    return FakeReply::json(R"({"error":{"code":3,"message":"execution reverted"}})").delayed(300ms);
  });
  r = pins("site.zarn");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), chainKind +
                                     "only 1 of 3 providers answered, and 2 must agree: rpc " +
                                     c.url() + ": execution reverted");
  EXPECT_EQ(reader->ZoneOf("site.zarn"), "");  // failures leave nothing behind
}

TEST_F(ChainPinsTest, AgreementNumberFollowsTheProviders) {
  struct Case {
    int providers, agreement, want;
  } cases[] = {{3, 5, 3}, {1, 0, 1}, {3, 0, 2}, {3, -1, 2}, {3, 1, 1}, {0, 2, 0}};
  for (const auto& c : cases) {
    reader->SetProviders(std::vector<std::string>(c.providers, "http://127.0.0.1:1/"), c.agreement);
    auto [urls, n] = reader->Providers();
    EXPECT_EQ(urls.size(), static_cast<std::size_t>(c.providers));
    EXPECT_EQ(n, c.want) << c.providers << " " << c.agreement;
    EXPECT_EQ(reader->Describe(),
              format("%d of %d chain providers must agree", c.want, c.providers));
  }

  FakeProvider one;
  one.setRecord("_443._tcp.site.zarn", "TLSA", "300," + pin('a'));
  use({&one}, 0);
  auto r = pins("site.zarn");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Digests.size(), 1u);
}

TEST_F(ChainPinsTest, ProviderFaultsAreNamedInTheAgreementError) {
  FakeProvider p;
  use({&p}, 1);
  const std::string tooFew = chainKind + "only 0 of 1 providers answered, and 1 must agree: ";
  const std::string rpc = "rpc " + p.url() + ": ";
  std::string big = R"({"result":"0x)" + std::string(1 << 20, '0') + "\"}";
  struct Case {
    FakeReply reply;
    std::string want;  // the whole message, or its start when it ends in "..."
  } cases[] = {
      {FakeReply::http(500, "oops"), rpc + "HTTP 500"},
      {FakeReply::http(404, big), rpc + "HTTP 404"},
      {FakeReply::json("{\"result\":"), rpc + "unreadable answer: ..."},
      {FakeReply::json(R"({"error":{"message":"rate limited"}})"), rpc + "rate limited"},
      // An error message of a megabyte is kept as its start, marked.
      {FakeReply::json(R"({"error":{"message":")" + std::string(1'000'000, 'E') + "\"}}"),
       rpc + std::string(300, 'E') + "\u2026 (cut: 1000000 bytes in all)"},
      {FakeReply::json(R"({"result":"0xzz"})"),
       rpc + "result is not hex: invalid hex digit \"z\" at offset 0"},
      {FakeReply::json(big), rpc + "unreadable answer: the answer is longer than 1048576 bytes"},
      {FakeReply::json(big).inChunks(),
       rpc + "unreadable answer: the answer is longer than 1048576 bytes"},
      {FakeReply::close(), "Post \"" + p.url() + "\": ..."},
  };
  for (const auto& c : cases) {
    p.setHandler([reply = c.reply](const std::string&) { return reply; });
    auto r = pins("site.zarn");
    ASSERT_FALSE(r) << c.want;
    const std::string want = tooFew + c.want;
    if (want.ends_with("...")) {
      EXPECT_TRUE(r.error().message().starts_with(want.substr(0, want.size() - 3)))
          << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), want);
    }
    EXPECT_TRUE(r.error().is(kinds::Chain));
  }

  // Hostile ABI answers, agreed by the one provider.
  const std::string head = std::string(64, '\0') + std::string(31, '\0') + "\x01";
  std::string offsetOut(32, '\0');
  offsetOut[31] = 97;
  struct Abi {
    std::string answer, want;
  } abis[] = {
      {"", "the answer is 0 bytes, too short for (bytes,address,bool)"},
      {offsetOut + head.substr(32) + std::string(32, '\0'),
       "the answer's data offset points outside it"},
      {std::string(24, '\0') + std::string(8, '\xff') + head.substr(32),
       "the answer's data offset points outside it"},
      {std::string(31, '\0') + "\x60" + head.substr(32) + std::string(24, '\0') +
           std::string(8, '\xff'),
       "the answer declares 18446744073709551615 bytes of record data but carries 0"},
  };
  for (const auto& a : abis) {
    p.answerBytes(a.answer);
    auto r = pins("site.zarn");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), chainKind + a.want);
  }
}

TEST_F(ChainPinsTest, HangingProviderEndsWithTheCallersContext) {
  FakeProvider p;
  p.setHandler([](const std::string&) { return FakeReply::hang(); });
  use({&p}, 1);
  auto r = pins("site.zarn", Context().withTimeout(300ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().ends_with("context deadline exceeded")) << r.error().message();
  EXPECT_TRUE(r.error().is(kinds::Chain));
}

TEST_F(ChainPinsTest, EachProviderCallIsLimitedToTenSeconds) {
  FakeProvider good, hung;
  good.setRecord("_443._tcp.site.zarn", "TLSA", "300," + pin('a'));
  hung.setHandler([](const std::string&) { return FakeReply::hang(); });
  use({&good, &hung}, 2);
  const auto start = std::chrono::steady_clock::now();
  auto r = pins("site.zarn");  // no deadline of the caller's own
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), chainKind +
                                     "only 1 of 2 providers answered, and 2 must agree: Post \"" +
                                     hung.url() + "\": context deadline exceeded");
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 20s);
}

TEST_F(ChainPinsTest, RecordTextAndCacheTimes) {
  FakeProvider p;
  use({&p}, 1);
  struct Case {
    std::string text;
    std::size_t digests;
    std::chrono::seconds ttl, cachedFor;
  } cases[] = {
      {"300, " + pin('a') + " ,garbage", 1, 300s, 300s},
      {"3600," + pin('a') + "," + pin('b'), 2, 3600s, 300s},
      {"60," + pin('a'), 1, 60s, 60s},
      {"0," + pin('a'), 1, 0s, 300s},
      {"x," + pin('a'), 1, 0s, 300s},
      {"300,garbage", 0, 300s, 20s},
      {"", 0, 0s, 20s},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "n" + std::to_string(n++) + ".zarn";
    p.setRecord("_443._tcp." + name, "TLSA", c.text);
    auto r = pins(name);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Digests.size(), c.digests) << c.text;
    EXPECT_EQ(r->ttl, c.ttl) << c.text;
    const int asked = p.requests();
    clock.advance(c.cachedFor - 1s);
    ASSERT_TRUE(pins(name));
    EXPECT_EQ(p.requests(), asked) << c.text << ": asked again before expiry";
    clock.advance(2s);
    ASSERT_TRUE(pins(name));
    EXPECT_EQ(p.requests(), asked + 1) << c.text << ": not asked again after expiry";
  }
}

TEST_F(ChainPinsTest, MissingRecordIsAnEmptySetRememberedNowhere) {
  FakeProvider p;
  use({&p}, 1);
  auto r = pins("none.zarn");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Empty());
  EXPECT_EQ(reader->ZoneOf("none.zarn"), "");
  EXPECT_FALSE(reader->RecordOf("none.zarn"));
}

TEST_F(ChainPinsTest, NamesAreNormalisedForLookupCacheAndMemory) {
  FakeProvider p;
  const std::string zone = "\xab" + std::string(18, '\0') + "\xcd";
  p.setRecord("_443._tcp.site.zarn", "TLSA", "300," + pin('a'), zone);
  use({&p}, 1);
  auto r = pins("  Site.ZARN.:443 ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Digests.size(), 1u);
  EXPECT_EQ(reader->ZoneOf("site.zarn"), "0xab" + std::string(36, '0') + "cd");
  EXPECT_EQ(reader->RecordOf("SITE.zarn"), "300," + pin('a'));
  ASSERT_TRUE(pins("site.zarn"));
  EXPECT_EQ(p.requests(), 1);

  auto empty = pins(" . ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "this zarn name has published no TLS key fingerprint: empty name");

  reader->Registry.clear();
  auto unconfigured = pins("site.zarn");
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error().message(),
            chainKind + "the in-app chain reader has no RPC or registry configured");
}

TEST_F(ChainPinsTest, SetProvidersForgetsEverythingLearnt) {
  FakeProvider oldP, newP;
  oldP.setRecord("_443._tcp.site.zarn", "TLSA", "300," + pin('a'));
  newP.setRecord("_443._tcp.site.zarn", "TLSA", "300," + pin('b'));
  use({&oldP}, 1);
  ASSERT_TRUE(pins("site.zarn"));
  ASSERT_NE(reader->ZoneOf("site.zarn"), "");
  reader->SetProviders({newP.url()}, 1);
  EXPECT_EQ(reader->ZoneOf("site.zarn"), "");
  EXPECT_FALSE(reader->RecordOf("site.zarn"));
  auto r = pins("site.zarn");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Digests, std::vector<std::string>{digest('b')});
  EXPECT_EQ(newP.resolves(), 1);
}

TEST_F(ChainPinsTest, CacheAndMemoryAreBounded) {
  FakeProvider p;
  use({&p}, 1);
  auto name = [](int i) { return "n" + std::to_string(i) + ".zarn"; };
  for (int i = 0; i < 513; ++i) p.setRecord("_443._tcp." + name(i), "TLSA", "300," + pin('a'));
  // 256 names fill the display memory; the 257th starts it afresh.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(pins(name(i)));
  EXPECT_NE(reader->ZoneOf(name(0)), "");
  ASSERT_TRUE(pins(name(256)));
  EXPECT_EQ(reader->ZoneOf(name(0)), "");
  EXPECT_NE(reader->ZoneOf(name(256)), "");

  // Refreshing the first name keeps its place: it is still the oldest when the 513th comes,
  // and goes although it is fresh.
  clock.advance(301s);
  ASSERT_TRUE(pins(name(0)));
  for (int i = 257; i < 513; ++i) ASSERT_TRUE(pins(name(i)));
  const int asked = p.requests();
  ASSERT_TRUE(pins(name(257)));
  EXPECT_EQ(p.requests(), asked);  // still cached
  ASSERT_TRUE(pins(name(0)));
  EXPECT_EQ(p.requests(), asked + 1);  // evicted
}

TEST_F(ChainPinsTest, ConnectionsAreKeptAliveAndRenewedWhenTheProviderDropsThem) {
  FakeProvider p;
  use({&p}, 1);
  ASSERT_TRUE(pins("a.zarn"));
  ASSERT_TRUE(pins("b.zarn"));
  EXPECT_EQ(p.accepts(), 1);
  EXPECT_EQ(p.requests(), 2);

  // The provider answers and then closes the connection without saying so; the next call
  // finds the pooled connection dead and sends again on a new one.
  p.setHandler([](const std::string&) {
    auto r = FakeReply::json(
        test::rpcResultBody(test::resolveAnswerBytes("", std::string(20, '\0'), false)));
    r.closeAfter = true;
    return r;
  });
  ASSERT_TRUE(pins("c.zarn"));
  auto r = pins("d.zarn");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(p.requests(), 4);
  EXPECT_EQ(p.accepts(), 2);
}

TEST_F(ChainPinsTest, AbandonedCallsOutliveTheReader) {
  FakeProvider fast, slow;
  fast.setRecord("_443._tcp.site.zarn", "TLSA", "300," + pin('a'));
  slow.setRecord("_443._tcp.site.zarn", "TLSA", "300," + pin('a'));
  slow.setDelay(300ms);
  use({&fast, &slow}, 1);
  ASSERT_TRUE(pins("site.zarn"));
  // Wait until the slow provider holds its request, so the call is surely still out.
  for (int i = 0; i < 200 && slow.requests() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(slow.requests(), 1);
  std::weak_ptr<ProviderClient> client = reader->httpClient();
  reader.reset();  // the slow call must finish without the reader (ASan sees any misstep)
  EXPECT_FALSE(client.expired());  // the call still out holds the client
  for (int i = 0; i < 400 && !client.expired(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(client.expired());  // and lets it go once it has finished
}

TEST_F(ChainPinsTest, ConcurrentLookupsOfANameShareOneCall) {
  FakeProvider p;
  p.setRecord("_443._tcp.site.zarn", "TLSA", "300," + pin('a'));
  p.setDelay(300ms);
  use({&p}, 1);
  // One caller gives up early; that ends its own wait, not the lookup the others share.
  // (The lookups take their context and name by reference: both outlive them here.)
  const Context soon = Context().withTimeout(50ms);
  const Context bg;
  auto impatient =
      asio::co_spawn(io.context(), reader->pinsFor(soon, "site.zarn", false), asio::use_future);
  std::vector<std::future<Result<PinSet>>> waiting;
  for (int i = 0; i < 40; ++i) {
    waiting.push_back(
        asio::co_spawn(io.context(), reader->pinsFor(bg, "Site.Zarn.", false), asio::use_future));
  }
  for (auto& f : waiting) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Digests, std::vector<std::string>{digest('a')});
  }
  auto gaveUp = impatient.get();
  ASSERT_FALSE(gaveUp);
  EXPECT_TRUE(gaveUp.error().message().ends_with("context deadline exceeded"));
  EXPECT_EQ(p.requests(), 1);
}

TEST_F(ChainPinsTest, AFloodOfNamesWaitsInABoundedQueueAndBeyondFailsAtOnce) {
  FakeProvider p;
  p.setDelay(800ms);
  use({&p}, 1);
  reader->gates = std::make_shared<ProviderGates>(2, 3);
  std::vector<std::future<Result<PinSet>>> lookups;
  const Context bg;
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("n" + std::to_string(i) + ".zarn");
  const auto start = std::chrono::steady_clock::now();
  for (const auto& name : names) {
    lookups.push_back(
        asio::co_spawn(io.context(), reader->pinsFor(bg, name, false), asio::use_future));
  }
  // Refusals come at once: five lookups are over while the provider still holds its first
  // calls. Watched for, not slept on, as a slow machine takes a while to start ten lookups.
  std::vector<bool> early;
  test::eventually(
      [&] {
        early.clear();
        for (auto& f : lookups) early.push_back(f.wait_for(0ms) == std::future_status::ready);
        return std::count(early.begin(), early.end(), true) >= 5;
      },
      5s);
  int answered = 0, refused = 0;
  for (std::size_t i = 0; i < lookups.size(); ++i) {
    auto r = lookups[i].get();
    if (!r) {
      EXPECT_TRUE(early[i]) << "refused only after waiting";
      EXPECT_NE(r.error().message().find("too many lookups at once (2 calls running, 3 waiting)"),
                std::string::npos)
          << r.error().message();
      EXPECT_TRUE(r.error().is(kinds::Chain));
      ++refused;
    } else {
      EXPECT_FALSE(early[i]) << "answered before the refusals were all in";
      ++answered;
    }
  }
  EXPECT_EQ(answered, 5);
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(p.requests(), 5);
  // Two at a time: the five calls took three rounds of the provider's delay.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2400ms);
  EXPECT_EQ(reader->gates->load(p.url()), (std::pair<std::size_t, std::size_t>{0, 0}));
}

TEST_F(ChainPinsTest, AWaiterThatGivesUpLeavesItsPlace) {
  auto gates = std::make_shared<ProviderGates>(1, 2);
  const std::string url = "http://provider/";
  auto first = io.run(gates->enter(Context(), url));
  ASSERT_TRUE(first);
  const Context soon = Context().withTimeout(100ms);
  const Context bg;
  auto quitter = asio::co_spawn(io.context(), gates->enter(soon, url), asio::use_future);
  auto next = asio::co_spawn(io.context(), gates->enter(bg, url), asio::use_future);
  auto gaveUp = quitter.get();
  ASSERT_FALSE(gaveUp);
  EXPECT_TRUE(gaveUp.error().message().ends_with("context deadline exceeded"));
  EXPECT_EQ(gates->load(url), (std::pair<std::size_t, std::size_t>{1, 1}));
  {
    auto done = std::move(*first);  // the first call ends: its room goes to the next in line
  }
  auto second = next.get();
  ASSERT_TRUE(second);
  EXPECT_EQ(gates->load(url), (std::pair<std::size_t, std::size_t>{1, 0}));
  *second = ProviderGates::Pass();
  EXPECT_EQ(gates->load(url), (std::pair<std::size_t, std::size_t>{0, 0}));
  EXPECT_EQ(gates->calls(url), 2u);
}

TEST_F(ChainPinsTest, AWallClockSetBackKeepsNoPinBeyondItsTime) {
  FakeProvider p;
  p.setRecord("_443._tcp.site.zarn", "TLSA", "300," + pin('a'));
  use({&p}, 1);
  auto steady = std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);
  reader->cache.steady = [steady] {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(steady->load()));
  };
  ASSERT_TRUE(pins("site.zarn"));
  const auto advance = [&](std::chrono::seconds d) {
    steady->fetch_add(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count());
  };
  clock.advance(-3600s);  // the system clock is set back an hour
  advance(299s);
  ASSERT_TRUE(pins("site.zarn"));
  EXPECT_EQ(p.requests(), 1);
  advance(2s);
  ASSERT_TRUE(pins("site.zarn"));
  EXPECT_EQ(p.requests(), 2) << "a pin outlived its 300 s because the wall clock went back";
}

// A name is served only while the registered zone holding it is live. The lease is read with the
// records (on a first visit also before the zone list says which zone holds the name), cached per
// zone, and no pin set is believed past its zone's lease.
TEST_F(ChainPinsTest, ANameOfALapsedZoneIsRefusedAndNoPinOutlivesItsZone) {
  FakeProvider a, b;
  const std::uint64_t now = 1'700'000'000;  // the manual clock's start
  for (auto* p : {&a, &b}) {
    p->setZone("zarn");
    p->setZone("old.zarn", 1, 0);
    p->setZone("gone.zarn", 0, now - 1);
    p->setZone("ends.zarn", now + 10, 0);
    for (const std::string n :
         {"site.zarn", "old.zarn", "www.old.zarn", "gone.zarn", "ends.zarn"}) {
      p->setRecord("_443._tcp." + n, "TLSA", "300," + pin('a'));
    }
  }
  use({&a, &b}, 2);
  reader->guard->reset();  // a first visit: which zone holds a name is not known yet
  const std::string lapsed =
      "this name did not resolve in the zarn namespace: the registration of ";
  struct Case {
    std::string name, refusal;  // no refusal: served
  } cases[] = {
      {"www.old.zarn", lapsed + "old.zarn has lapsed (it ran until 1970-01-01 00:00:01 UTC)"},
      {"old.zarn", lapsed + "old.zarn has lapsed (it ran until 1970-01-01 00:00:01 UTC)"},
      {"gone.zarn", lapsed + "gone.zarn has lapsed (it ran until 2023-11-14 22:13:19 UTC)"},
      {"ends.zarn", ""},
      {"site.zarn", ""},
  };
  for (const auto& c : cases) {
    auto r = pins(c.name);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->Digests, std::vector<std::string>{digest('a')}) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name << " was served";
      EXPECT_TRUE(r.error().is(kinds::NotResolved)) << c.name;
      EXPECT_EQ(r.error().message(), c.refusal);
    }
  }
  // Believed until the lease ends, not for the record's 300 s; the lease itself is not asked
  // again within its five minutes, and ends where it said.
  const int leaseCalls = a.requests() - a.resolves();
  clock.advance(10s);
  ASSERT_TRUE(pins("ends.zarn"));
  const int resolves = a.resolves();
  clock.advance(1s);
  auto ended = pins("ends.zarn");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(),
            lapsed + "ends.zarn has lapsed (it ran until 2023-11-14 22:13:30 UTC)");
  EXPECT_EQ(a.resolves(), resolves + 1);
  EXPECT_EQ(a.requests() - a.resolves(), leaseCalls);
}

// A never-seen name's address record and first CNAME step go out with its key, so the address
// lookup that follows the pins (the dial of the site) waits for no further round. What was asked
// ahead serves only that lookup: not one for a name without a key, nor one after the providers
// were replaced.
TEST_F(ChainPinsTest, AFirstVisitAsksForTheAddressWithTheKey) {
  FakeProvider p, replaced;
  p.setRecord("_443._tcp.site.zarn", "TLSA", "300," + pin('a'));
  p.setRecord("site.zarn", "A", "300,10.0.0.5");
  p.setRecord("_443._tcp.alias.zarn", "TLSA", "300," + pin('b'));
  p.setRecord("alias.zarn", "CNAME", "300,site.zarn");
  p.setRecord("keyless.zarn", "A", "300,10.0.0.7");
  p.setRecord("_443._tcp.moved.zarn", "TLSA", "300," + pin('c'));
  p.setRecord("moved.zarn", "A", "300,10.0.0.8");
  replaced.setRecord("_443._tcp.moved.zarn", "TLSA", "300," + pin('c'));
  replaced.setRecord("moved.zarn", "A", "300,10.0.0.9");
  // Every call reaches the provider before any answer leaves it.
  p.setDelay(50ms);
  replaced.setDelay(50ms);
  use({&p}, 1);
  struct Case {
    std::string name, addr;
    bool replaceProviders;
    int resolvesAfter;  // calls the address lookup makes after the pins (-1: at least one)
  } cases[] = {
      {"site.zarn", "10.0.0.5:443", false, 0},
      {"alias.zarn", "10.0.0.5:443", false, 1},     // only the CNAME's target is asked afterwards
      {"keyless.zarn", "10.0.0.7:443", false, -1},  // no dial follows no key: asked again
      {"moved.zarn", "10.0.0.9:443", true, -1},     // the old providers' answer is forgotten
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int start = p.resolves();
    ASSERT_TRUE(io.run(reader->PinsFor(Context(), c.name)));
    // Key, address and CNAME are asked for together.
    EXPECT_TRUE(test::eventually([&] { return p.resolves() == start + 3; }))
        << p.resolves() - start;
    if (c.replaceProviders) {
      reader->SetProviders({replaced.url()}, 1);
      reader->guard->setZoneList({}, {});
    }
    FakeProvider& asked = c.replaceProviders ? replaced : p;
    const int before = asked.resolves();
    auto addr = io.run(reader->AddrFor(Context(), c.name));
    ASSERT_TRUE(addr) << addr.error().message();
    EXPECT_EQ(*addr, c.addr);
    if (c.resolvesAfter >= 0) {
      EXPECT_EQ(asked.resolves() - before, c.resolvesAfter);
    } else {
      EXPECT_GE(asked.resolves() - before, 1);
    }
  }
}

}  // namespace
}  // namespace fenra::sources
