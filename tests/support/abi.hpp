// Contract call data for tests: 32-byte words and dynamic byte strings in head/tail layout.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fenra::test::abi {

struct Arg {
  bool dynamic = false;
  std::string data;  // a 32-byte word, or the raw bytes of a dynamic argument
};

Arg word(std::uint64_t value);
Arg address(std::string_view hex);  // "0x" and 40 hex digits
Arg bytes(std::string_view raw);    // bytes or string: both encode the same way

// The arguments encoded (raw bytes, no selector).
std::string encode(const std::vector<Arg>& args);
// "0x" + selector (8 hex digits) + encoded arguments, in lower-case hex.
std::string callData(std::string_view selector, const std::vector<Arg>& args = {});

}  // namespace fenra::test::abi
