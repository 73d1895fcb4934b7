// The guard against floods of never-seen names: which names it may answer as having no key.
#include "altls/sources/zone_guard.hpp"

#include <gtest/gtest.h>

namespace fenra::sources {
namespace {

TEST(ZoneGuard, CallsOnlyNamesWithoutAKeyInAnyOwnerFormMissing) {
  ZoneGuard g;
  g.floodAt = 1;
  ASSERT_TRUE(g.countEmpty());
  const std::string c = "0x" + std::string(40, 'c');
  g.setZoneList({"zarn", "shop.zarn", "bare.zarn", "_tcp.odd.zarn", "unread.zarn"},
                {c, c, c, c, c});
  g.setKeys("shop.zarn",
            {"_443._tcp.,TLSA", "_443._tcp.www,TLSA", "_443._tcp.b.,tlsa", "_443._TCP.Up,TLSA",
             ",A", "_443._tcp.a,A", "_25._tcp.c,TLSA", "_443._tcpx,TLSA", "nocomma"});
  g.setKeys("bare.zarn", {"_443._tcp,TLSA"});
  g.setKeys("_tcp.odd.zarn", {"_443,TLSA"});
  const std::pair<std::string, bool> cases[] = {
      {"shop.zarn", false},      // "_443._tcp."
      {"www.shop.zarn", false},  // "_443._tcp.www"
      {"b.shop.zarn", false},    // "_443._tcp.b.", type in lower case
      {"up.shop.zarn", false},   // upper-case owner
      {"bare.zarn", false},      // "_443._tcp"
      {"a.shop.zarn", true},     // an address record is no key
      {"c.shop.zarn", true},     // a key for another port
      {"nx.shop.zarn", true},    // nothing at all
      {"www.bare.zarn", true},
      {"odd.zarn", false},       // its key's owner lies in another zone, whose list says nothing
      {"x.unread.zarn", false},  // the zone's list was not read
      {"x.example", true},       // in no registered zone: the registry resolves nothing
  };
  for (const auto& [name, missing] : cases) EXPECT_EQ(g.knownMissing(name), missing) << name;
}

}  // namespace
}  // namespace fenra::sources
