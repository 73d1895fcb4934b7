/*
 * Checks that chained allow calls print each directive once, in the order first named, with later
 * sources appended and an empty list adding nothing.
 */
#include "altls/bridge/content_policy.hpp"

#include <gtest/gtest.h>

namespace fenra::bridge {
namespace {

TEST(ContentPolicy, DirectivesKeepTheirOrderAndGatherTheirSources) {
  ContentPolicy p;
  p.allow("default-src", {"'none'"}).allow("img-src", {"data:"}).allow("default-src", {});
  p.allow("img-src", {"blob:"}).allow("connect-src", {"'self'"});
  EXPECT_EQ(p.text(), "default-src 'none'; img-src data: blob:; connect-src 'self'");
  EXPECT_EQ(ContentPolicy().text(), "");
}

}  // namespace
}  // namespace fenra::bridge
