// The catalogue read from a real local chain (three anvil nodes, agreement 2) with hundreds of
// zones, and from a hostile provider whose lists lie about their sizes.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "altls/sources/catalog.hpp"
#include "altls/sources/chain_pins.hpp"
#include "common/text.hpp"
#include "fixtures/devnet.hpp"
#include "fixtures/fake_provider.hpp"
#include "support/abi.hpp"
#include "support/eventually.hpp"
#include "support/io_runner.hpp"
#include "support/manual_clock.hpp"

namespace fenra::sources {
namespace {

using namespace std::chrono_literals;

using test::abi::bytesArray;
using test::abi::rawWord;
using test::abi::twoDynamic;

std::string addresses(std::size_t n, char digit) {
  std::string out = rawWord(n);
  for (std::size_t i = 0; i < n; ++i) out += std::string(12, '\0') + std::string(20, digit);
  return out;
}

std::vector<std::string> namesOf(const Catalog& c) {
  std::vector<std::string> out;
  for (const auto& e : c.Sites) out.push_back(e.Name);
  return out;
}

TEST(CatalogOnDevnet, ReadsHundredsOfZonesWithFailuresLiesAndCache) {
  test::Devnet chain(3);
  // One contract behind 300 registered names: each an apex with a key and a www twin.
  const std::string shared = chain.addZone("shared");
  chain.setRecord("shared", "A", "300,127.0.0.5");
  chain.setRecord("www.shared", "A", "300,127.0.0.5");
  chain.setRecord("_443._tcp.shared", "TLSA", "300,3 1 1 " + std::string(64, 'a'));
  chain.setRecord("docs.shared", "A", "300,192.0.2.7");
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back("z" + std::to_string(1000 + i).substr(1));
  chain.registerZones(many, shared);

  chain.addZone("cn");
  chain.setRecord("cn", "A", "300,127.0.0.6");
  chain.setRecord("www.cn", "CNAME", "300,CN.");
  chain.addZone("old");
  chain.setRecord("old", "A", "300,127.0.0.7");
  chain.setLease("old", 0, 1'799'999'999);  // one second before the reader's clock
  // Node 2 lies about one zone; the two honest nodes outvote it.
  chain.addZone("liar");
  chain.setRecord("liar", "A", "300,127.0.0.8");
  chain.setRecord("evil.liar", "A", "300,127.0.0.9", {2});
  // Every node says something else about this zone: its records never reach agreement.
  chain.addZone("torn");
  for (int node = 0; node < 3; ++node) {
    chain.setRecord("torn", "A", format("300,127.0.1.%d", node), {node});
  }

  test::ManualClock clock(Instant(1'800'000'000s));
  // Made before the reader, so it outlives the reader's pooled connections.
  test::IoRunner io;
  auto r = std::make_shared<ChainPins>();
  r->RPCURLs = chain.rpcUrls();
  r->Registry = chain.registry();
  r->Agreement = 2;
  r->Now = clock.fn();
  r->CatalogRetryStep = 5ms;

  auto c = io.run(r->Catalog(Context()));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Unread, 1);
  EXPECT_EQ(c->At, clock.now());
  ASSERT_EQ(c->Sites.size(), 303u);  // 300 + shared + cn + liar
  const auto names = namesOf(*c);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"cn", "liar", "shared", "z000"}));
  EXPECT_EQ(names.back(), "z299");
  for (const auto& e : c->Sites) {
    if (e.Name == "cn" || e.Name == "liar") {
      EXPECT_FALSE(e.HasKey);
      EXPECT_TRUE(e.Also.empty()) << e.Name;
      EXPECT_EQ(e.Zone, chain.zoneContract(e.Name));
    } else {
      EXPECT_TRUE(e.HasKey) << e.Name;
      EXPECT_EQ(e.Zone, shared);
      EXPECT_EQ(e.Also, (std::vector<CatalogAlias>{{"www." + e.Name, "www"}}));
    }
  }
  EXPECT_FALSE(c->Has("old"));
  EXPECT_FALSE(c->Has("evil.liar"));
  EXPECT_FALSE(c->Has("docs.z000"));
  EXPECT_LE(r->catalog.peakZoneTasks.load(), catalogZonesAtOnce);
  EXPECT_GE(r->catalog.peakZoneTasks.load(), 1u);

  // A partial catalogue lives a minute; then the mended zone joins a complete one.
  chain.setRecord("torn", "A", "300,127.0.1.1", {0, 2});
  clock.advance(59s);
  c = io.run(r->Catalog(Context()));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Unread, 1);
  clock.advance(2s);
  c = io.run(r->Catalog(Context()));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Unread, 0);
  EXPECT_TRUE(c->Has("torn"));
  const Instant completeAt = c->At;

  // A later partial read does not replace a complete catalogue, even a stale one.
  chain.setRecord("torn", "A", "300,127.0.1.9", {1});
  chain.setRecord("torn", "A", "300,127.0.1.8", {2});
  clock.advance(601s);
  c = io.run(r->Catalog(Context()));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Unread, 0);
  EXPECT_EQ(c->At, completeAt);
}

// A provider that answers the three catalogue calls from tables the test sets.
struct HostileChain {
  test::FakeProvider provider;
  std::atomic<int> leaseCalls{0};
  std::atomic<int> leaseDelayMs{0};
  std::mutex mu;
  std::string zoneList;
  std::string recordsAnswer;

  HostileChain() {
    provider.setHandler([this](const std::string& body) {
      std::lock_guard lock(mu);
      if (body.find("0xc5341e15") != std::string::npos) {
        return test::FakeReply::json(test::rpcResultBody(zoneList));
      }
      if (body.find("0x2af56ca7") != std::string::npos) {
        ++leaseCalls;
        return test::FakeReply::json(test::rpcResultBody(rawWord(0) + rawWord(0)))
            .delayed(std::chrono::milliseconds(leaseDelayMs.load()));
      }
      return test::FakeReply::json(test::rpcResultBody(recordsAnswer));
    });
  }
  void set(std::string zones, std::string records = {}) {
    std::lock_guard lock(mu);
    zoneList = std::move(zones);
    recordsAnswer = std::move(records);
  }
  std::shared_ptr<ChainPins> reader(const NowFn& now) {
    auto r = std::make_shared<ChainPins>();
    r->RPCURLs = {provider.url()};
    r->Registry = "0x" + std::string(40, '1');
    r->Agreement = 1;
    r->Now = now;
    r->CatalogRetryStep = 1ms;
    return r;
  }
};

TEST(CatalogOnHostileProvider, BoundsListsAndKeepsTheCachedCatalogue) {
  HostileChain h;
  test::ManualClock clock(Instant(1'800'000'000s));
  test::IoRunner io;
  const std::string root = "could not establish what the chain says about this name: ";

  const std::vector<std::pair<std::string, std::string>> refused = {
      {rawWord(64) + rawWord(96) + rawWord(1'000'000'000) + rawWord(0),
       "1000000000 items is more than this reader takes"},
      {rawWord(64) + rawWord(96) + rawWord(10001) + rawWord(0),
       "10001 items is more than this reader takes"},
      {twoDynamic(bytesArray({"a", "b"}), addresses(1, '\x22')), "2 zone names but 1 contracts"},
      {rawWord(64) + rawWord(1ULL << 63), "the answer is cut short"},
      {std::string(31, '\0'), "the answer is cut short"},
  };
  for (const auto& [answer, message] : refused) {
    h.set(answer);
    auto r = h.reader(clock.fn());
    auto c = io.run(r->Catalog(Context()));
    ASSERT_FALSE(c) << message;
    EXPECT_EQ(c.error().message(), root + message);
  }

  // 2001 zones: the first 2000 are read; garbage records leave each out without counting it.
  std::vector<std::string> zoneNames;
  for (int i = 0; i < 2001; ++i) zoneNames.push_back(format("<b>z%d\x01\xff", i));
  h.set(twoDynamic(bytesArray(zoneNames), addresses(2001, '\x33')), std::string(100, '\xff'));
  auto r = h.reader(clock.fn());
  auto c = io.run(r->Catalog(Context()));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(h.leaseCalls.load(), 2000);
  EXPECT_EQ(c->Unread, 0);
  EXPECT_TRUE(c->Sites.empty());
  EXPECT_LE(r->catalog.peakZoneTasks.load(), catalogZonesAtOnce);

  // Hostile names are kept as bytes; the page escapes them.
  h.set(twoDynamic(bytesArray({"<B>x\x01\xff"}), addresses(1, '\x44')),
        twoDynamic(bytesArray({",A"}), bytesArray({"300,127.0.0.1"})));
  clock.advance(601s);
  c = io.run(r->Catalog(Context()));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(namesOf(*c), (std::vector<std::string>{"<b>x\x01\xff"}));

  // A failed read hands back the cached catalogue, whatever its age, without an error.
  h.set("garbage");
  clock.advance(3600s);
  c = io.run(r->Catalog(Context()));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(namesOf(*c), (std::vector<std::string>{"<b>x\x01\xff"}));

  // No providers: the error, and SetProviders forgets the cache.
  r->SetProviders({}, 1);
  c = io.run(r->Catalog(Context()));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), root + "no RPC or registry configured");
}

// Callers that ask while a read runs share it: the first one giving up ends only its own wait,
// and the read goes on for the one still waiting instead of starting over.
TEST(CatalogOnHostileProvider, ConcurrentCallersShareOneRead) {
  HostileChain h;
  test::ManualClock clock(Instant(1'800'000'000s));
  test::IoRunner io;
  constexpr int zones = 4;
  h.set(twoDynamic(bytesArray({"a", "b", "c", "d"}), addresses(zones, '\x55')));
  h.leaseDelayMs = 400;
  auto r = h.reader(clock.fn());
  const Context staying;  // outlives its read: Catalog keeps a reference to it
  const Context leaving = Context().child();
  auto first = asio::co_spawn(io.context(), r->Catalog(leaving), asio::use_future);
  auto second = asio::co_spawn(io.context(), r->Catalog(staying), asio::use_future);
  ASSERT_TRUE(test::eventually([&] { return h.leaseCalls.load() > 0; }));
  leaving.cancel();
  EXPECT_FALSE(first.get());
  auto c = second.get();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Unread, 0);
  EXPECT_EQ(h.leaseCalls.load(), zones);
  EXPECT_EQ(r->catalog.reads.running(), 0u);
}

}  // namespace
}  // namespace fenra::sources
