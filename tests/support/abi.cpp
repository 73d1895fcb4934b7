#include "support/abi.hpp"

#include <stdexcept>

#include "common/crypto.hpp"

namespace fenra::test::abi {

namespace {

std::string wordOf(std::uint64_t value) {
  std::string w(32, '\0');
  for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return w;
}

}  // namespace

Arg word(std::uint64_t value) { return {false, wordOf(value)}; }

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
    head += wordOf(32 * args.size() + tail.size());
    tail += wordOf(a.data.size()) + a.data;
    tail.append((32 - a.data.size() % 32) % 32, '\0');
  }
  return head + tail;
}

std::string callData(std::string_view selector, const std::vector<Arg>& args) {
  return "0x" + std::string(selector) + hexLower(encode(args));
}

}  // namespace fenra::test::abi
