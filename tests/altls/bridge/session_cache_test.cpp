// Which kept TLS session a piece connection is offered: only one checked against the same pins,
// recently enough, and still taken by its server.
#include "altls/bridge/session_cache.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace fenra::bridge {
namespace {

using namespace std::chrono_literals;
using Clock = SessionCache::Clock;

sources::PinSet pinsOf(std::vector<std::string> digests) {
  sources::PinSet p;
  p.Digests = std::move(digests);
  return p;
}

// A session a server would take: it has an id, was made `age` ago and lives `lifetime`.
SessionPtr session(long age = 0, long lifetime = 300) {
  SessionPtr s(SSL_SESSION_new());
  const unsigned char id[] = {1, 2, 3, 4};
  SSL_SESSION_set1_id(s.get(), id, sizeof id);
  SSL_SESSION_set_protocol_version(s.get(), TLS1_2_VERSION);
  SSL_SESSION_set_time(s.get(), std::time(nullptr) - age);
  SSL_SESSION_set_timeout(s.get(), lifetime);
  return s;
}

TEST(SessionCache, OffersOnlyASessionCheckedAgainstTheSamePinsRecentlyEnough) {
  const auto a = pinsOf({std::string(64, 'a')});
  const auto ab = pinsOf({std::string(64, 'a'), std::string(64, 'b')});
  struct Case {
    std::string what;
    SessionPtr (*made)();
    Clock::duration checkedAgo;
    const sources::PinSet* askedWith;
    bool offered;
  };
  const std::vector<Case> cases = {
      {"the same pins", [] { return session(); }, 0s, &a, true},
      {"other pins", [] { return session(); }, 0s, &ab, false},
      {"checked six minutes ago", [] { return session(); }, 6min, &a, false},
      {"past its server's lifetime", [] { return session(400, 300); }, 0s, &a, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SessionCache cache(8, 16, 5min);
    const auto checkedAt = Clock::now() - c.checkedAgo;
    cache.put("shop.zarn", a, c.made(), checkedAt);
    const auto offer = cache.take("shop.zarn", *c.askedWith);
    EXPECT_EQ(offer.session != nullptr, c.offered);
    if (c.offered) {
      EXPECT_EQ(offer.checkedAt, checkedAt);
    }
    // What was not offered is gone, whatever is asked next.
    if (!c.offered) {
      EXPECT_EQ(cache.take("shop.zarn", a).session, nullptr);
    }
  }
}

}  // namespace
}  // namespace fenra::bridge
