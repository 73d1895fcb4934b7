// The chain reader against a real local chain: anvil nodes carrying the registry and zone
// contracts, some of them made to lie, and an nginx HTTPS front for TLS providers.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <iostream>
#include <set>
#include <thread>

#include "altls/sources/chain_first.hpp"
#include "altls/sources/chain_pins.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"
#include "fixtures/devnet.hpp"
#include "fixtures/fake_provider.hpp"
#include "fixtures/tls_front.hpp"
#include "support/eventually.hpp"
#include "support/io_runner.hpp"
#include "support/rpc_relay.hpp"
#include "support/scoped_env.hpp"

namespace fenra::sources {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

std::string digest(char c) { return std::string(64, c); }
std::string pin(char c) { return "3 1 1 " + digest(c); }

// The records a relay's requests asked for, as "owner TYPE" (the other calls as "other").
std::multiset<std::string> recordsAsked(const std::vector<std::string>& bodies, std::size_t from) {
  std::multiset<std::string> out;
  for (std::size_t i = from; i < bodies.size(); ++i) {
    const auto [owner, type] = test::decodeResolveCallData(test::rpcCallData(bodies[i]));
    out.insert(owner.empty() ? "other" : owner + " " + type);
  }
  return out;
}

class ChainOnDevnet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { chain = new test::Devnet(3); }
  static void TearDownTestSuite() {
    delete chain;
    chain = nullptr;
  }

  test::IoRunner io;

  std::shared_ptr<ChainPins> reader(std::vector<std::string> urls = {}, int agreement = 2) {
    auto r = std::make_shared<ChainPins>();
    r->RPCURLs = urls.empty() ? chain->rpcUrls() : std::move(urls);
    r->Registry = chain->registry();
    r->Agreement = agreement;
    return r;
  }
  Result<PinSet> pins(ChainPins& r, std::string_view name) {
    return io.run(r.PinsFor(Context(), name));
  }
  Result<std::string> addr(ChainPins& r, std::string_view name) {
    return io.run(r.AddrFor(Context(), name));
  }

  static test::Devnet* chain;
};
test::Devnet* ChainOnDevnet::chain = nullptr;

TEST_F(ChainOnDevnet, ReadsPinsAddressesAndCnamesFromTheRegistry) {
  chain->setRecord("_443._tcp.shop.zarn", "TLSA", "300," + pin('a') + "," + pin('b'));
  chain->setRecord("shop.zarn", "A", "120, 127.0.0.5");
  chain->setRecord("www.shop.zarn", "CNAME", "60,shop.zarn.");
  auto r = reader();

  auto set = pins(*r, "Shop.ZARN:443");
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->Digests, (std::vector<std::string>{digest('a'), digest('b')}));
  EXPECT_EQ(set->ttl, 300s);
  EXPECT_EQ(r->ZoneOf("shop.zarn"), chain->zoneContract("zarn"));
  EXPECT_EQ(r->RecordOf("shop.zarn"), "300," + pin('a') + "," + pin('b'));
  EXPECT_EQ(r->Describe(), "2 of 3 chain providers must agree");

  auto a = addr(*r, "www.shop.zarn");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, "127.0.0.5:443");
  auto rec = r->AddrRecordOf("www.shop.zarn");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Owner, "shop.zarn");
  EXPECT_EQ(rec->Raw, "120, 127.0.0.5");

  auto none = pins(*r, "nobody.zarn");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->Empty());
  EXPECT_EQ(r->ZoneOf("nobody.zarn"), "");
  auto noAddr = addr(*r, "nobody.zarn");
  ASSERT_FALSE(noAddr);
  EXPECT_EQ(noAddr.error().message(),
            "the site did not answer: no address is published on the chain for nobody.zarn");
}

TEST_F(ChainOnDevnet, OneLiarCannotChangeAPinOrAnAddressButTwoCan) {
  chain->setRecord("_443._tcp.bank.zarn", "TLSA", "300," + pin('1'));
  chain->setRecord("bank.zarn", "A", "300,127.0.0.7");
  chain->setRecord("_443._tcp.bank.zarn", "TLSA", "300," + pin('e'), {1});
  chain->setRecord("bank.zarn", "A", "300,127.0.0.66", {1});

  auto honest = reader();
  auto set = pins(*honest, "bank.zarn");
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->Digests, std::vector<std::string>{digest('1')});
  auto a = addr(*honest, "bank.zarn");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, "127.0.0.7:443");

  // With every provider needed, the liar stops the read instead.
  auto strict = reader({}, 3);
  auto refused = pins(*strict, "bank.zarn");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "could not establish what the chain says about this name: 3 providers answered "
            "about bank.zarn and did not agree");

  chain->setRecord("_443._tcp.bank.zarn", "TLSA", "300," + pin('e'), {2});
  chain->setRecord("bank.zarn", "A", "300,127.0.0.66", {2});
  auto fooled = reader();
  auto lie = pins(*fooled, "bank.zarn");
  ASSERT_TRUE(lie) << lie.error().message();
  EXPECT_EQ(lie->Digests, std::vector<std::string>{digest('e')});
  auto lieAddr = addr(*fooled, "bank.zarn");
  ASSERT_TRUE(lieAddr);
  EXPECT_EQ(*lieAddr, "127.0.0.66:443");
}

TEST_F(ChainOnDevnet, ADeadProviderCostsNothingWhileTwoAgree) {
  chain->setRecord("_443._tcp.calm.zarn", "TLSA", "300," + pin('c'));
  const std::string dead = "http://127.0.0.1:1/";  // nothing listens there
  const std::vector<std::string> urls{dead, chain->rpcUrls()[1], chain->rpcUrls()[2]};
  auto r = reader(urls);
  auto set = pins(*r, "calm.zarn");
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->Digests, std::vector<std::string>{digest('c')});

  auto strict = reader(urls, 3);
  auto refused = pins(*strict, "calm.zarn");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      "could not establish what the chain says about this name: only 2 of 3 providers "
      "answered, and 3 must agree: Post \"" +
      dead + "\": dial tcp 127.0.0.1:1: "))
      << refused.error().message();
}

// A never-seen name's key record, address record and first CNAME step leave for every provider
// before any of them has answered, so the dial waits for one round of provider calls; the
// address lookup after the pins then asks only what lies past that first step.
TEST_F(ChainOnDevnet, AFirstVisitAsksKeyAddressAndCnameInOneRound) {
  chain->setRecord("_443._tcp.warm-round.zarn", "TLSA", "300," + pin('c'));
  chain->setRecord("warm-round.zarn", "A", "300,127.0.0.11");
  chain->setRecord("_443._tcp.round.zarn", "TLSA", "300," + pin('d'));
  chain->setRecord("round.zarn", "A", "300,127.0.0.12");
  chain->setRecord("_443._tcp.alias-round.zarn", "TLSA", "300," + pin('e'));
  chain->setRecord("alias-round.zarn", "CNAME", "300,target-round.zarn");
  chain->setRecord("target-round.zarn", "A", "300,127.0.0.13");
  std::vector<std::unique_ptr<test::RpcRelay>> relays;
  std::vector<std::string> urls;
  for (const auto& url : chain->rpcUrls()) {
    relays.push_back(std::make_unique<test::RpcRelay>(url));
    urls.push_back(relays.back()->url());
  }
  // Every provider must agree, so that no call of one lookup is still on its way to a relay
  // when the next lookup starts.
  auto r = reader(urls, 3);
  // The zone list and the zone's lease, as a browser open for a while has them.
  ASSERT_TRUE(pins(*r, "warm-round.zarn"));
  ASSERT_TRUE(addr(*r, "warm-round.zarn"));
  const Context bg;  // the lookups below take it by reference: it outlives them

  const struct {
    std::string name, addr;
    std::multiset<std::string> later;  // asked after the first round
  } cases[] = {
      {"round.zarn", "127.0.0.12:443", {}},
      {"alias-round.zarn", "127.0.0.13:443", {"target-round.zarn A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::multiset<std::string> round{"_443._tcp." + c.name + " TLSA", c.name + " A",
                                           c.name + " CNAME"};
    std::vector<std::size_t> start;
    for (auto& relay : relays) {
      start.push_back(relay->bodies().size());
      relay->hold();
    }
    auto key = asio::co_spawn(io.context(), r->PinsFor(bg, c.name), asio::use_future);
    for (std::size_t i = 0; i < relays.size(); ++i) {
      EXPECT_TRUE(test::eventually([&] {
        return recordsAsked(relays[i]->bodies(), start[i]).size() >= round.size();
      })) << "provider "
          << i << " was asked only for "
          << testing::PrintToString(recordsAsked(relays[i]->bodies(), start[i]));
      EXPECT_EQ(recordsAsked(relays[i]->bodies(), start[i]), round) << "provider " << i;
    }
    for (auto& relay : relays) relay->release();
    auto set = key.get();
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_FALSE(set->Empty());

    auto a = addr(*r, c.name);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(*a, c.addr);
    for (std::size_t i = 0; i < relays.size(); ++i) {
      auto asked = recordsAsked(relays[i]->bodies(), start[i] + round.size());
      EXPECT_EQ(asked, c.later) << "provider " << i;
    }
  }
}

// An address asked beside the key is believed only as any address is: when the providers do not
// agree on it, the site is not dialled, however well they agree on the key.
TEST_F(ChainOnDevnet, AnAddressAskedWithTheKeyStillNeedsTheProvidersToAgree) {
  // A zone of its own: its record list differs between the nodes from here on.
  chain->addZone("split.zarn");
  const struct {
    std::string name;
    std::string type;  // of the record the liar changes
    int agreement;
    std::string want;  // the address, or the error
  } cases[] = {
      {"outvoted.split.zarn", "A", 2, "127.0.0.21:443"},
      {"a.split.zarn", "A", 3,
       "could not establish what the chain says about this name: 3 "
       "providers answered about a.split.zarn and did not agree"},
      {"cname.split.zarn", "CNAME", 3,
       "could not establish what the chain says about this name: 3 providers answered about "
       "cname.split.zarn and did not agree"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chain->setRecord("_443._tcp." + c.name, "TLSA", "300," + pin('7'));
    if (c.type == "A") {
      chain->setRecord(c.name, "A", "300,127.0.0.21");
      chain->setRecord(c.name, "A", "300,127.0.0.66", {1});
    } else {
      chain->setRecord(c.name, "CNAME", "300,round.zarn");
      chain->setRecord(c.name, "CNAME", "300,liar-round.zarn", {1});
    }
    auto r = reader({}, c.agreement);
    auto set = pins(*r, c.name);
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_EQ(set->Digests, std::vector<std::string>{digest('7')});
    auto a = addr(*r, c.name);
    if (a) {
      EXPECT_EQ(*a, c.want);
    } else {
      EXPECT_EQ(a.error().message(), c.want);
    }
  }
}

TEST_F(ChainOnDevnet, CnameChainsEndInsideOrOutsideTheNamespace) {
  // Eight CNAMEs, then the A record.
  for (int i = 0; i < 8; ++i) {
    chain->setRecord("h" + std::to_string(i) + ".zrn", "CNAME",
                     "300,h" + std::to_string(i + 1) + ".zrn");
  }
  chain->setRecord("h8.zrn", "A", "300,127.0.0.9");
  chain->setRecord("out.zrn", "CNAME", "45,mirror.example.com");
  auto r = reader();
  std::atomic<int> looked{0};
  r->LookupIP = [&looked](
                    const Context&,
                    std::string host) -> asio::awaitable<Result<std::vector<asio::ip::address>>> {
    ++looked;
    if (host != "mirror.example.com") co_return fail(Error("unexpected host " + host));
    co_return std::vector<asio::ip::address>{asio::ip::make_address("2001:db8::1"),
                                             asio::ip::make_address("::ffff:192.0.2.44")};
  };
  auto a = addr(*r, "h0.zrn");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, "127.0.0.9:443");
  EXPECT_EQ(r->AddrRecordOf("h0.zrn")->Owner, "h8.zrn");

  auto out = addr(*r, "out.zrn");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "192.0.2.44:443");
  EXPECT_EQ(looked.load(), 1);
  EXPECT_FALSE(r->AddrRecordOf("out.zrn"));  // outside answers are not shown as chain records
}

TEST_F(ChainOnDevnet, ReachesProvidersThroughTheDialHook) {
  chain->setRecord("_443._tcp.tunnel.zarn", "TLSA", "300," + pin('d'));
  chain->setRecord("tunnel.zarn", "CNAME", "300,elsewhere.example.org");
  auto r = reader();
  auto dials = std::make_shared<std::atomic<int>>(0);
  r->Dial = [dials](const Context& ctx, std::string network,
                    std::string address) -> asio::awaitable<Result<asio::ip::tcp::socket>> {
    ++*dials;
    EXPECT_EQ(network, "tcp");
    std::string host, port;
    splitHostPort(address, host, port);
    co_return co_await dialTcp(ctx, host, port);
  };
  auto set = pins(*r, "tunnel.zarn");
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->Digests.size(), 1u);
  EXPECT_GE(dials->load(), 2);

  auto a = addr(*r, "tunnel.zarn");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(),
            "the site did not answer: tunnel.zarn points at elsewhere.example.org, outside our "
            "namespace, and this reader is on the tunnel");
}

TEST_F(ChainOnDevnet, ChainFirstTakesPinsFromTheChainAndAddressesElsewhere) {
  chain->setRecord("_443._tcp.mixed.zarn", "TLSA", "300," + pin('f'));
  chain->setRecord("mixed.zarn", "A", "300,127.0.0.3");
  struct Fixed : AddrSource {
    asio::awaitable<Result<std::string>> AddrFor(const Context&, std::string_view) override {
      co_return std::string("10.9.8.7:443");
    }
  };
  ChainFirst both;
  both.Chain = reader();
  both.Addr = std::make_shared<Fixed>();
  auto set = io.run(both.PinsFor(Context(), "mixed.zarn"));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Digests, std::vector<std::string>{digest('f')});
  EXPECT_EQ(io.run(both.AddrFor(Context(), "mixed.zarn")), "10.9.8.7:443");
  EXPECT_EQ(both.Describe(), "2 of 3 chain providers must agree");

  both.Addr.reset();
  auto none = io.run(both.AddrFor(Context(), "Mixed.zarn."));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "the site did not answer: nothing can resolve Mixed.zarn. to an address");
}

TEST_F(ChainOnDevnet, TlsProvidersAreVerifiedAndTheirConnectionsReused) {
  chain->setRecord("_443._tcp.tls1.zarn", "TLSA", "300," + pin('1'));
  chain->setRecord("_443._tcp.tls2.zarn", "TLSA", "300," + pin('2'));
  test::TlsFront front(chain->rpcUrls()[0]);
  test::TlsFront wrongName(chain->rpcUrls()[1], "other.example");

  {
    // SSL_CERT_FILE names the test root for the clients made while it is set.
    test::ScopedEnv trust("SSL_CERT_FILE", front.caFile());
    auto r = reader({front.url()}, 1);
    auto one = pins(*r, "tls1.zarn");
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(one->Digests, std::vector<std::string>{digest('1')});
    // The first lookup also read the zone list and the zone's lease, beside the key, address
    // and CNAME records. The address lookup (which finds none) waits for the last two.
    EXPECT_FALSE(addr(*r, "tls1.zarn"));
    const auto first = r->httpClient()->stats();
    auto two = pins(*r, "tls2.zarn");
    ASSERT_TRUE(two) << two.error().message();
    EXPECT_EQ(two->Digests, std::vector<std::string>{digest('2')});
    EXPECT_FALSE(addr(*r, "tls2.zarn"));
    const auto stats = r->httpClient()->stats();
    EXPECT_EQ(stats.requests, first.requests + 3);
    EXPECT_EQ(stats.tlsHandshakes, first.tlsHandshakes);  // it rode a kept connection
    EXPECT_EQ(stats.connections, first.connections);
  }
  {
    // The same root, but a certificate for another name.
    test::ScopedEnv trust("SSL_CERT_FILE", wrongName.caFile());
    auto r = reader({wrongName.url()}, 1);
    auto refused = pins(*r, "tls1.zarn");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("failed to verify the certificate of localhost"),
              std::string::npos)
        << refused.error().message();
  }
  {
    // The system roots alone do not know the test root.
    auto r = reader({front.url()}, 1);
    auto refused = pins(*r, "tls1.zarn");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("failed to verify the certificate"), std::string::npos)
        << refused.error().message();
  }
}

TEST_F(ChainOnDevnet, TlsByAddressAndAHangingTlsProvider) {
  chain->setRecord("_443._tcp.byip.zarn", "TLSA", "300," + pin('9'));
  test::TlsFront front(chain->rpcUrls()[2]);
  test::FakeProvider silent;
  std::atomic<bool> keyAsked = false;
  silent.setHandler([&keyAsked](const std::string& body) {
    if (test::decodeResolveCallData(test::rpcCallData(body)).second == "TLSA") keyAsked = true;
    return test::FakeReply::hang();
  });
  test::TlsFront hanging(silent.url());
  test::ScopedEnv trust("SSL_CERT_FILE", front.caFile());

  // The certificate names 127.0.0.1 too; the address is checked instead of a host name.
  auto r = reader({"https://127.0.0.1:" + std::to_string(front.port()) + "/"}, 1);
  auto set = pins(*r, "byip.zarn");
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->Digests, std::vector<std::string>{digest('9')});

  // A provider that takes the request over TLS and never answers ends with the caller.
  test::ScopedEnv trustHanging("SSL_CERT_FILE", hanging.caFile());
  auto slow = reader({hanging.url()}, 1);
  const auto start = std::chrono::steady_clock::now();
  auto cut = io.run(slow->PinsFor(Context().withTimeout(500ms), "byip.zarn"));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().ends_with("context deadline exceeded"))
      << cut.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(keyAsked);  // the key record's request did get through the TLS front
}

TEST_F(ChainOnDevnet, AFloodOfRandomNamesCostsFewCallsAndPublishedNamesAreStillFound) {
  chain->setRecord("_443._tcp.early.flood.zarn", "TLSA", "300," + pin('e'));
  auto r = reader();
  r->guard->floodAt = 8;
  r->guard->window = 3s;
  const std::string url = r->RPCURLs.front();
  std::atomic<bool> flooding = true;
  std::atomic<int> asked = 0;
  const Context bg;
  // What a hostile page does: ask for never-seen names as fast as they are answered.
  std::thread flooder([&] {
    while (flooding) {
      // A lookup takes its context and name by reference: both outlive it here.
      std::vector<std::string> names;
      for (int i = 0; i < 50; ++i) names.push_back(randomHex(6) + ".flood.zarn");
      std::vector<std::future<Result<PinSet>>> batch;
      for (const auto& name : names) {
        batch.push_back(asio::co_spawn(io.context(), r->PinsFor(bg, name), asio::use_future));
      }
      for (auto& f : batch) {
        auto got = f.get();
        EXPECT_TRUE(got && got->Empty()) << (got ? "pins" : got.error().message());
        ++asked;
      }
    }
  });
  while (asked < 1000) std::this_thread::sleep_for(10ms);
  const auto callsFor1000 = r->gates->calls(url);
  // A name published before the flood is found during it.
  auto early = pins(*r, "early.flood.zarn");
  ASSERT_TRUE(early) << early.error().message();
  EXPECT_EQ(early->Digests, std::vector<std::string>{digest('e')});
  // One published during the flood is found within a window or two.
  chain->setRecord("_443._tcp.late.flood.zarn", "TLSA", "300," + pin('f'));
  const auto published = std::chrono::steady_clock::now();
  bool found = false;
  while (!found && std::chrono::steady_clock::now() - published < 15s) {
    r->cache.reset();
    auto late = pins(*r, "late.flood.zarn");
    ASSERT_TRUE(late) << late.error().message();
    found = !late->Empty();
    if (!found) std::this_thread::sleep_for(200ms);
  }
  flooding = false;
  flooder.join();
  EXPECT_TRUE(found) << "a site published during the flood was not found";
  std::cout << "provider calls for 1000 random names: " << callsFor1000 << "\n";
  EXPECT_LT(callsFor1000, 200u);
}

// Registries hold a zone's own key as "_443._tcp.,TLSA" or "_443._tcp,TLSA" and the keys below
// it as "_443._tcp.www,TLSA": a flood of random names under such zones must not make the guard
// call any of them missing, while it still answers the random names without a call.
TEST_F(ChainOnDevnet, TheGuardKeepsKeysPublishedInEitherOwnerForm) {
  chain->addZone("dotted.zarn");
  chain->addZone("bare.zarn");
  chain->setRecord("_443._tcp.dotted.zarn.", "TLSA", "300," + pin('1'));
  chain->setRecord("_443._tcp.www.dotted.zarn", "TLSA", "300," + pin('2'));
  chain->setRecord("_443._tcp.bare.zarn", "TLSA", "300," + pin('3'));
  chain->setRecord("_443._tcp.www.bare.zarn.", "TLSA", "300," + pin('4'));
  auto r = reader();
  r->guard->floodAt = 4;
  for (const std::string zone : {"dotted.zarn", "bare.zarn"}) {
    for (int i = 0; i < 6; ++i) {
      auto got = pins(*r, "nx" + std::to_string(i) + "." + zone);
      ASSERT_TRUE(got && got->Empty()) << (got ? "pins" : got.error().message());
    }
  }
  const auto callsBefore = r->gates->calls(r->RPCURLs.front());
  auto nx = pins(*r, "nx-late.dotted.zarn");
  ASSERT_TRUE(nx && nx->Empty());
  EXPECT_EQ(r->gates->calls(r->RPCURLs.front()), callsBefore) << "the guard did not answer";

  const std::pair<std::string, char> published[] = {
      {"dotted.zarn", '1'}, {"www.dotted.zarn", '2'}, {"bare.zarn", '3'}, {"www.bare.zarn", '4'}};
  for (const auto& [name, digit] : published) {
    auto got = pins(*r, name);
    ASSERT_TRUE(got) << name << ": " << got.error().message();
    EXPECT_EQ(got->Digests, std::vector<std::string>{digest(digit)}) << name;
  }
}

// A zone whose registration has lapsed keeps its records readable on this registry; the reader
// refuses its names itself, and serves them again once the lease is renewed.
TEST_F(ChainOnDevnet, ANameOfALapsedZoneIsRefusedWhateverItsRecords) {
  chain->addZone("lapsed.zarn");
  chain->setRecord("_443._tcp.lapsed.zarn.", "TLSA", "300," + pin('7'));
  chain->setRecord("lapsed.zarn", "A", "300,127.0.0.1");
  chain->setLease("lapsed.zarn", 1, 0);
  for (const std::string name : {"lapsed.zarn", "www.lapsed.zarn"}) {
    auto got = pins(*reader(), name);
    ASSERT_FALSE(got) << name << " was served";
    EXPECT_TRUE(got.error().is(kinds::NotResolved)) << got.error().message();
    EXPECT_NE(got.error().message().find("the registration of lapsed.zarn has lapsed"),
              std::string::npos)
        << got.error().message();
  }
  chain->setLease("lapsed.zarn", 0, 0);
  auto renewed = pins(*reader(), "lapsed.zarn");
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_EQ(renewed->Digests, std::vector<std::string>{digest('7')});
}

}  // namespace
}  // namespace fenra::sources
