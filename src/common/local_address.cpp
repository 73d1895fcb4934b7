#include "common/local_address.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace fenra {

namespace {

namespace ip = boost::asio::ip;

struct V4Block {
  std::uint32_t net;
  int bits;
};

// This computer, its networks and what is never a site: "this network", loopback, the private
// ranges, shared address space (carrier-grade NAT), link-local, the IETF protocol block,
// multicast, and the reserved block ending in the broadcast address.
constexpr std::array<V4Block, 10> localV4{{
    {0x00000000, 8},   // 0.0.0.0/8
    {0x0a000000, 8},   // 10.0.0.0/8
    {0x64400000, 10},  // 100.64.0.0/10
    {0x7f000000, 8},   // 127.0.0.0/8
    {0xa9fe0000, 16},  // 169.254.0.0/16
    {0xac100000, 12},  // 172.16.0.0/12
    {0xc0000000, 24},  // 192.0.0.0/24
    {0xc0a80000, 16},  // 192.168.0.0/16
    {0xe0000000, 4},   // 224.0.0.0/4, multicast
    {0xf0000000, 4},   // 240.0.0.0/4 and 255.255.255.255
}};

bool isLocalV4(const ip::address_v4& a) {
  const std::uint32_t v = a.to_uint();
  for (const auto& b : localV4) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - b.bits);
    if ((v & mask) == b.net) return true;
  }
  return false;
}

ip::address_v4 v4At(const ip::address_v6::bytes_type& b, std::size_t at) {
  return ip::address_v4(ip::address_v4::bytes_type{b[at], b[at + 1], b[at + 2], b[at + 3]});
}

bool isLocalV6(const ip::address_v6& a) {
  const auto b = a.to_bytes();
  if (a.is_unspecified() || a.is_loopback()) return true;
  if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7, unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10, link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;  // fec0::/10, old site-local
  if (b[0] == 0xff) return true;                           // ff00::/8, multicast
  const auto zeros = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      if (b[i] != 0) return false;
    return true;
  };
  // ::ffff:a.b.c.d and the old ::a.b.c.d reach the IPv4 address inside.
  if (a.is_v4_mapped() || zeros(0, 12)) return isLocalV4(v4At(b, 12));
  // 64:ff9b::a.b.c.d is translated to a.b.c.d by a NAT64 gateway.
  const std::array<unsigned char, 12> nat64{0x00, 0x64, 0xff, 0x9b};
  if (std::equal(nat64.begin(), nat64.end(), b.begin())) return isLocalV4(v4At(b, 12));
  // 2002:a.b.c.d::/48 is tunnelled to a.b.c.d.
  if (b[0] == 0x20 && b[1] == 0x02) return isLocalV4(v4At(b, 2));
  return false;
}

}  // namespace

bool isLocalAddress(const ip::address& a) {
  return a.is_v4() ? isLocalV4(a.to_v4()) : isLocalV6(a.to_v6());
}

Status mayDial(const ip::address& a, Reach reach) {
  if (reach == Reach::anywhere || !isLocalAddress(a)) return {};
  return fail(errorf("%w (%s)", Error(kinds::LocalAddress), a.to_string()));
}

}  // namespace fenra
