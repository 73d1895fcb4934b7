// Reading a dial address from chain records: A record texts and CNAME targets.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/crypto.hpp"
#include "common/error.hpp"

namespace fenra::sources {

// The A record that supplied a name's address: the end of its CNAME chain and the record text.
struct AddrRecord {
  std::string Owner;
  Bytes Raw;
};

// The first field after the cache time that reads as an IPv4 address (IPv6-mapped form too), in
// dotted-decimal form.
Result<std::string> addrFromRdata(std::string_view rdata);

struct CnameTarget {
  std::string target;  // normalised host name
  std::chrono::nanoseconds cacheTime{0};
};
// The CNAME record text's target; nothing when it names none.
std::optional<CnameTarget> cnameFromRdata(std::string_view rdata);

// The smallest positive of two cache times; the other one when either is not positive.
std::chrono::nanoseconds combineCacheTimes(std::chrono::nanoseconds a, std::chrono::nanoseconds b);

}  // namespace fenra::sources
