/*
 * Checks which addresses count as local and that dialling follows the same answer. Each table row
 * goes through isLocalAddress and then through mayDial with both reaches, so the two functions
 * cannot drift apart unnoticed.
 */
#include "common/local_address.hpp"

#include <gtest/gtest.h>

namespace fenra {
namespace {

TEST(LocalAddress, SortsAddressesByWhereTheyLead) {
  const std::pair<const char*, bool> cases[] = {
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.15.255.255", false},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"192.169.0.1", false},
      {"169.254.169.254", true},  // cloud metadata services
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"100.63.255.255", false},
      {"224.0.0.251", true},
      {"239.255.255.250", true},
      {"255.255.255.255", true},
      {"240.0.0.1", true},
      {"192.0.0.8", true},
      {"8.8.8.8", false},
      {"192.0.2.1", false},
      {"93.184.216.34", false},
      {"11.0.0.1", false},
      {"126.255.255.255", false},
      {"128.0.0.1", false},
      {"::", true},
      {"::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", true},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"ff02::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.1.2.3", true},
      {"::ffff:8.8.8.8", false},
      {"::127.0.0.1", true},
      {"64:ff9b::7f00:1", true},
      {"64:ff9b::808:808", false},
      {"2002:c0a8:101::1", true},
      {"2002:808:808::1", false},
      {"2001:db8::1", false},
      {"2606:4700::1111", false},
      {"fe00::1", false},
  };
  for (const auto& [text, local] : cases) {
    const auto a = boost::asio::ip::make_address(text);
    EXPECT_EQ(isLocalAddress(a), local) << text;
    // A Status holds a value on success, so under publicOnly it must be the opposite of local.
    const Status refused = mayDial(a, Reach::publicOnly);
    EXPECT_EQ(refused.has_value(), !local) << text;
    if (!refused) {
      EXPECT_TRUE(refused.error().is(kinds::LocalAddress));
      // The refusal has to name the address in its printed form, which may differ from the text in
      // the table.
      EXPECT_NE(refused.error().message().find(a.to_string()), std::string::npos);
    }
    EXPECT_TRUE(mayDial(a, Reach::anywhere)) << text;
  }
}

}  // namespace
}  // namespace fenra
