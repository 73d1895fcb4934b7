/*
 * Builds contract call data and answers as raw bytes in head and tail layout. The encoders collect
 * heads and tails separately, because each offset depends on the size of all heads plus the tails
 * written so far.
 */
#include "support/abi.hpp"

#include <stdexcept>

#include "common/crypto.hpp"

namespace fenra::test::abi {

std::string rawWord(std::uint64_t value) {
  std::string w(32, '\0');
  for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return w;
}

std::string padded(std::string_view raw) {
  std::string out(raw);
  // The outer remainder keeps full blocks as they are: 5 bytes get 27 zeros, 32 bytes get none.
  out.append((32 - raw.size() % 32) % 32, '\0');
  return out;
}

std::string bytesArray(const std::vector<std::string>& items) {
  std::string heads, tails;
  for (const auto& it : items) {
    // Offsets count from behind the count word: items of 3 and 40 bytes get 64 and 128.
    heads += rawWord(32 * items.size() + tails.size());
    tails += rawWord(it.size()) + padded(it);
  }
  return rawWord(items.size()) + heads + tails;
}

std::string twoDynamic(std::string_view first, std::string_view second) {
  // The length of first has to be a multiple of 32, or second starts off a word boundary.
  return rawWord(64) + rawWord(64 + first.size()) + std::string(first) + std::string(second);
}

std::string twoArrays(const std::vector<std::string>& first,
                      const std::vector<std::string>& second) {
  return twoDynamic(bytesArray(first), bytesArray(second));
}

Arg word(std::uint64_t value) { return {false, rawWord(value)}; }

Arg address(std::string_view hex) {
  if (hex.starts_with("0x")) hex.remove_prefix(2);
  auto raw = hexDecode(hex);
  if (!raw || raw->size() != 20) throw std::invalid_argument("not an address: " + std::string(hex));
  return {false, std::string(12, '\0') + *raw};
}

Arg bytes(std::string_view raw) { return {true, std::string(raw)}; }

std::string encode(const std::vector<Arg>& args) {
  std::string head, tail;
  for (const auto& a : args) {
    if (!a.dynamic) {
      head += a.data;
      continue;
    }
    // Static or dynamic, an argument takes one word of the head, so the tail starts at 32 *
    // args.size().
    head += rawWord(32 * args.size() + tail.size());
    tail += rawWord(a.data.size()) + padded(a.data);
  }
  return head + tail;
}

std::string callData(std::string_view selector, const std::vector<Arg>& args) {
  return "0x" + std::string(selector) + hexLower(encode(args));
}

}  // namespace fenra::test::abi
