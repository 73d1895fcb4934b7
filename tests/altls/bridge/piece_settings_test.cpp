/*
 * Checks, with tables of inputs and expected results, how piece settings are brought into range,
 * which sizes count as off, and that a pause given in milliseconds is held to the same 0 to 5 s as
 * the delay.
 */
#include "altls/bridge/piece_settings.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace fenra::bridge {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(Pieces, NormalizedClampsEveryFieldAndZeroesWhenOff) {
  struct Case {
    Pieces in;
    Pieces want;
  };
  // Size is held to 1024-65536, Parallel to 1-16 and Delay to 0-5 s, each on its own: {2000, -3,
  // min} keeps 2000 while -3 becomes 1. A Size of 100 is raised to 1024, but 0 or less means off.
  const Case cases[] = {
      {{100, 0, -1s}, {1024, 1, 0ns}},
      {{1'000'000, 50, 10s}, {65536, 16, 5s}},
      {{14000, 8, 150ms}, {14000, 8, 150ms}},
      {{1024, 1, 0ns}, {1024, 1, 0ns}},
      {{65536, 16, 5s}, {65536, 16, 5s}},
      {{65537, 17, 5s + 1ns}, {65536, 16, 5s}},
      {{2000, -3, nanoseconds::min()}, {2000, 1, 0ns}},
      {{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
        nanoseconds::max()},
       {65536, 16, 5s}},
      // Off whatever the other fields hold.
      {{0, 8, 1s}, {0, 0, 0ns}},
      {{-1, 50, -1s}, {0, 0, 0ns}},
      {{std::numeric_limits<std::int64_t>::min(), 1, 1ms}, {0, 0, 0ns}},
  };
  for (const auto& c : cases) {
    const Pieces got = c.in.Normalized();
    EXPECT_EQ(got, c.want) << c.in.Size << " " << c.in.Parallel << " " << c.in.Delay.count();
    // Normalizing a second time must change nothing.
    EXPECT_EQ(got.Normalized(), got);
  }
}

TEST(Pieces, OnAndDefaults) {
  EXPECT_TRUE(DefaultPieces.On());
  EXPECT_FALSE(Pieces{}.On());
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_FALSE((Pieces{-1, 8, 0ns}.On()));
  EXPECT_EQ(DefaultPieces, (Pieces{14000, 8, 0ns}));
  EXPECT_EQ(DefaultPieces.Normalized(), DefaultPieces);
  EXPECT_EQ(static_cast<int>(UnmarkedSite), 0);
  EXPECT_EQ(static_cast<int>(PiecedSite), 1);
  EXPECT_EQ(static_cast<int>(BlockedSite), 2);
}

TEST(Pieces, PauseFromMillisClampsBeforeConverting) {
  struct Case {
    std::int64_t ms;
    nanoseconds want;
  };
  // Milliseconds become nanoseconds by a factor of 1,000,000, so max / 1000, about 9.2e15 ms,
  // would overflow 64 bits if converted before the clamp.
  const Case cases[] = {
      {0, 0ns},
      {150, 150ms},
      {5000, 5s},
      {5001, 5s},
      {9000, 5s},
      {-5, 0ns},
      // Far beyond what a duration in nanoseconds can hold: must not wrap around.
      {std::numeric_limits<std::int64_t>::max(), 5s},
      {std::numeric_limits<std::int64_t>::max() / 1000, 5s},
      {std::numeric_limits<std::int64_t>::min(), 0ns},
  };
  for (const auto& c : cases) EXPECT_EQ(pauseFromMillis(c.ms), c.want) << c.ms;
}

}  // namespace
}  // namespace fenra::bridge
