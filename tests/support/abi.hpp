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

// Raw pieces, for contract answers built by hand (broken ones included): a 32-byte big-endian
// word, bytes followed by zeros up to a multiple of 32, a string[] or bytes[] value (count, the
// items' offsets, each item's length and padded bytes), two encoded dynamic values behind their
// two offsets (a function's two returned lists), and that of two arrays.
std::string rawWord(std::uint64_t value);
std::string padded(std::string_view raw);
std::string bytesArray(const std::vector<std::string>& items);
std::string twoDynamic(std::string_view first, std::string_view second);
std::string twoArrays(const std::vector<std::string>& first,
                      const std::vector<std::string>& second);

// The arguments encoded (raw bytes, no selector).
std::string encode(const std::vector<Arg>& args);
// "0x" + selector (8 hex digits) + encoded arguments, in lower-case hex.
std::string callData(std::string_view selector, const std::vector<Arg>& args = {});

}  // namespace fenra::test::abi
