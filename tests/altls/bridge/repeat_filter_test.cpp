#include "altls/bridge/repeat_filter.hpp"

#include <gtest/gtest.h>

#include "support/manual_clock.hpp"

namespace fenra::bridge {
namespace {

using namespace std::chrono_literals;

TEST(RepeatFilter, OneEventPerOutcomeAndWindow) {
  test::ManualClock clock;
  RepeatFilter f(clock.fn(), 30s);
  struct Step {
    std::chrono::seconds after;
    const char* name;
    const char* outcome;
    bool written;
  };
  const Step steps[] = {
      {0s, "shop.zarn", "verified k1", true},
      {0s, "shop.zarn", "verified k1", false},   // the request after the leaf's check
      {29s, "shop.zarn", "verified k1", false},  // still the same page load's
      {0s, "bank.zarn", "verified k1", true},    // another name
      {0s, "shop.zarn", "refused mismatch", true},
      {0s, "shop.zarn", "verified k1", true},  // a change back is news too
      {31s, "shop.zarn", "verified k1", true},
      {1s, "shop.zarn", "verified k1", false},
  };
  for (const auto& s : steps) {
    clock.advance(s.after);
    EXPECT_EQ(f.first(s.name, s.outcome), s.written) << s.name << " " << s.outcome;
  }
}

TEST(RepeatFilter, AFloodOfNamesIsForgottenNotKept) {
  test::ManualClock clock;
  RepeatFilter f(clock.fn());
  EXPECT_TRUE(f.first("a.zarn", "verified"));
  for (std::size_t i = 0; i < RepeatFilter::maxNames; ++i) {
    f.first("n" + std::to_string(i) + ".zarn", "verified");
  }
  // The table was dropped to make room: the first name counts as new again.
  EXPECT_TRUE(f.first("a.zarn", "verified"));
}

}  // namespace
}  // namespace fenra::bridge
