// The catalogue's pure parts: names, documentation addresses, the lease, one zone's records,
// the folding of www twins and the display order.
#include "altls/sources/catalog.hpp"

#include <gtest/gtest.h>

#include "support/abi.hpp"

namespace fenra::sources {
namespace {

using test::abi::bytesArray;
using test::abi::rawWord;
using test::abi::twoArrays;
using test::abi::twoDynamic;

std::string records(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::vector<std::string> keys, texts;
  for (const auto& [k, v] : kv) {
    keys.push_back(k);
    texts.push_back(v);
  }
  return twoArrays(keys, texts);
}

const std::string zoneA = "0x" + std::string(40, 'a');
const std::string zoneB = "0x" + std::string(40, 'b');

std::vector<CatalogEntry> catalogOf(const std::vector<std::pair<std::string, std::string>>& kv,
                                    const std::string& zone = "n") {
  auto z = zoneSitesFrom(records(kv), zone, zoneA);
  EXPECT_TRUE(z);
  std::map<std::string, std::string> cnames;
  auto entries = mergeZones({*z}, cnames);
  foldWWW(entries, cnames);
  SortCatalog(entries);
  return entries;
}

TEST(Catalog, FullNamesAndDocumentationAddresses) {
  EXPECT_EQ(fullName("", "n"), "n");
  EXPECT_EQ(fullName(".", "n"), "n");
  EXPECT_EQ(fullName("WWW.", "n"), "www.n");
  EXPECT_EQ(fullName("a.b", "n"), "a.b.n");

  const std::pair<std::string, std::optional<std::string>> keyOwners[] = {
      {"_443._tcp.", "n"},          {"_443._tcp", "n"},
      {"_443._tcp.www", "www.n"},   {"_443._tcp.www.", "www.n"},
      {"_443._TCP.A.B", "a.b.n"},   {"_443._tcp..", "n"},
      {"_443._tcpx", std::nullopt}, {"_25._tcp.www", std::nullopt},
      {"_443._udp", std::nullopt},  {"www", std::nullopt},
      {"", std::nullopt},           {".", std::nullopt},
  };
  for (const auto& [owner, name] : keyOwners) EXPECT_EQ(keyedName(owner, "n"), name) << owner;

  const std::vector<std::pair<std::string, bool>> cases = {
      {"300,192.0.2.7", true},
      {"300, 198.51.100.1 ", true},
      {"300,203.0.113.255", true},
      {"300,2001:db8::1", true},
      {"192.0.2.7", true},
      {"300,192.0.3.7", false},
      {"300,2001:db9::1", false},
      {"300,192.0.2.7,192.0.2.8", false},
      {"300,192.0.2.7 10.0.0.1", false},
      {"300,", false},
      {"300,<b>\x01\xff", false},
  };
  for (const auto& [text, doc] : cases) EXPECT_EQ(documentationAddress(text), doc) << text;
}

TEST(Catalog, LeaseCallAndAnswer) {
  EXPECT_EQ(leaseCall("zarn"),
            std::string("\x2a\xf5\x6c\xa7", 4) + test::abi::encode({test::abi::bytes("zarn")}));
  const std::uint64_t now = 1'800'000'000;
  EXPECT_EQ(leaseLiveAt(rawWord(0) + rawWord(0), now), true);
  EXPECT_EQ(leaseLiveAt(rawWord(now) + rawWord(0), now), true);  // the current second still counts
  EXPECT_EQ(leaseLiveAt(rawWord(0) + rawWord(now - 1), now), false);
  EXPECT_EQ(leaseLiveAt(rawWord(1) + rawWord(~0ULL), now), false);     // far in the past
  EXPECT_EQ(leaseLiveAt(rawWord(~0ULL) + rawWord(~0ULL), now), true);  // far in the future
  // Junk in front of the instant is not examined.
  EXPECT_EQ(leaseLiveAt(std::string(24, '\xff') + std::string(8, '\0') + rawWord(0), now), true);
  auto cut = leaseLiveAt(std::string(63, '\0'), now);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(),
            "could not establish what the chain says about this name: a lease answer of 63 bytes");
}

TEST(Catalog, ReadsOneZonesRecords) {
  // The apex, its www twin and its key: one entry with the www alias.
  auto e = catalogOf(
      {{"www,A", "300,127.0.0.5"}, {".,A", "300,127.0.0.5"}, {"_443._tcp.,TLSA", "300,3 1 1 aa"}});
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0], (CatalogEntry{"n", true, zoneA, {{"www.n", "www"}}}));

  // The www twin as a CNAME to the apex folds without an alias.
  e = catalogOf({{"www,CNAME", "300,N."}, {",A", "300,127.0.0.5"}});
  EXPECT_EQ(e, (std::vector<CatalogEntry>{{"n", false, zoneA, {}}}));
  // The apex key as the registry's lookup writes it, without the trailing dot.
  e = catalogOf({{",A", "300,127.0.0.5"}, {"_443._tcp,TLSA", "300,3 1 1 aa"}});
  EXPECT_EQ(e, (std::vector<CatalogEntry>{{"n", true, zoneA, {}}}));

  // A keyed www name keeps its place; the bare name is folded into it under its own name.
  e = catalogOf({{"www,A", "300,127.0.0.5"},
                 {",A", "300,127.0.0.6"},
                 {"_443._tcp.www,tlsa", "300,3 1 1 aa"},
                 {"_443._tcpx,TLSA", "300,3 1 1 aa"}});
  EXPECT_EQ(e, (std::vector<CatalogEntry>{{"www.n", true, zoneA, {{"n", "n"}}}}));

  // Documentation addresses are not listed, several addresses are; keys without a comma, other
  // TLSA owners and other types are ignored; names with markup are kept as they are.
  e = catalogOf({{"doc,A", "300,192.0.2.7"},
                 {"two,A", "300,192.0.2.7,192.0.2.8"},
                 {"six,AAAA", "300,2001:db8::5"},
                 {"nocomma", "300,127.0.0.1"},
                 {"_25._tcp.two,TLSA", "300,3 1 1 aa"},
                 {"b.z,MX", "300,x"},
                 {"<b>x,A", "300,127.0.0.1"}});
  EXPECT_EQ(e,
            (std::vector<CatalogEntry>{{"<b>x.n", false, zoneA, {}}, {"two.n", false, zoneA, {}}}));
}

TEST(Catalog, KeepsOnlyTheHostNamesTheBridgeServes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"shop.zarn", true},
      {"a-b_c.d.zrn", true},
      {"home.fenra", true},
      {"checks.fenra", true},
      {"x@127.0.0.1:47999/:.att.zarn", false},
      {"127.0.0.1:47999.zarn", false},
      {"a b.zarn", false},
      {"a\x01b.zarn", false},
      {"ev\u202Eli.zarn", false},  // a right-to-left override
      {"caf\u00E9.zarn", false},
      {"a..zarn", false},
      {"outside.example", false},
      {"zarnx", false},
      {"check.fenra", false},
      {"x.sites.fenra", false},
      {"settings.fenra", false},
  };
  std::vector<CatalogEntry> sites;
  std::vector<std::string> kept;
  for (const auto& [name, keep] : cases) {
    sites.push_back(CatalogEntry{name, false, zoneA, {}});
    if (keep) kept.push_back(name);
  }
  // Aliases are names too.
  sites[0].Also = {{"www.shop.zarn", "www"},
                   {"www.check.fenra", "www.check.fenra"},
                   {"w\u202Eww.shop.zarn", "w\u202Eww.shop.zarn"}};
  keepServedNames(sites, {"zarn", "fenra", "zrn"});
  std::vector<std::string> names;
  for (const auto& e : sites) names.push_back(e.Name);
  EXPECT_EQ(names, kept);
  EXPECT_EQ(sites[0].Also, (std::vector<CatalogAlias>{{"www.shop.zarn", "www"}}));

  // Without zones any host name passes, but still no page of this computer.
  sites = {{"outside.example", false, zoneA, {}}, {"sites.fenra", false, zoneA, {}}};
  keepServedNames(sites, {});
  EXPECT_EQ(sites, (std::vector<CatalogEntry>{{"outside.example", false, zoneA, {}}}));
}

TEST(Catalog, UnreadableRecordsGiveNothing) {
  const std::string good = records({{",A", "300,127.0.0.1"}});
  const std::vector<std::string> bad = {
      "",
      twoDynamic(bytesArray({"a,A", "b,A"}), bytesArray({"300,127.0.0.1"})),  // counts differ
      twoDynamic(bytesArray({",A"}),
                 rawWord(1) + rawWord(32) + rawWord(1ULL << 40)),  // a text runs past the end
      rawWord(64) + rawWord(1ULL << 40) + bytesArray({",A"}),      // offset past the answer
      rawWord(64) + rawWord(64) + rawWord(10001),                  // too many items
      rawWord(64) + rawWord(64) + rawWord(1'000'000'000),          // a billion items
      good.substr(0, good.size() - 40),                            // cut inside the last text
  };
  for (const auto& answer : bad) EXPECT_FALSE(zoneSitesFrom(answer, "n", zoneA));
  EXPECT_TRUE(zoneSitesFrom(good, "n", zoneA));
}

TEST(Catalog, MergesFoldsAndSorts) {
  zoneSites one{{"b.z", "a.z", "z", "www.z"}, {"www.z"}, {}, {"b.z", "a.z", "z", "www.z"}, zoneA};
  zoneSites two{{"www.z", "c.z"}, {}, {{"c.z", "z"}}, {"www.z", "c.z"}, zoneB};
  std::map<std::string, std::string> cnames;
  auto e = mergeZones({one, two}, cnames);
  // www.z now lives in zone B, so it is not folded with z (zone A); the key set is shared.
  foldWWW(e, cnames);
  SortCatalog(e);
  std::vector<std::string> names;
  for (const auto& x : e) names.push_back(x.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"z", "a.z", "b.z", "c.z", "www.z"}));
  EXPECT_EQ(e[4].Zone, zoneB);
  EXPECT_TRUE(e[4].HasKey);
  EXPECT_EQ(cnames.at("c.z"), "z");

  // CNAME loops between catalogue names are only table entries: nothing follows them.
  zoneSites loop{
      {"x.n", "www.x.n"}, {}, {{"x.n", "www.x.n"}, {"www.x.n", "x.n"}}, {"x.n", "www.x.n"}, zoneA};
  cnames.clear();
  e = mergeZones({loop}, cnames);
  foldWWW(e, cnames);
  EXPECT_EQ(e, (std::vector<CatalogEntry>{{"x.n", false, zoneA, {}}}));

  Catalog c{e, {}, 0};
  EXPECT_TRUE(c.Has("x.n"));
  EXPECT_FALSE(c.Has("www.x.n"));
}

}  // namespace
}  // namespace fenra::sources
