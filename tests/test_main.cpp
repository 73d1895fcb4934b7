// The test programs' entry point. The tests' sites, chains and resolvers all live on loopback
// addresses, which the bridge dials only when allowed; tests of the refusal turn it off
// themselves. Programs the tests start (fenra-bridge, fenra-browser) inherit the setting.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  ::setenv("ZARN_ALLOW_LOCAL_ADDRESSES", "1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
