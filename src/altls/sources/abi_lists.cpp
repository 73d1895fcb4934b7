/*
 * Reads lists out of ABI-encoded answers, which are built from 32-byte words and reached through
 * offsets. abiArray uses abiWord to find a list's first item and its length, and the array readers
 * walk on from there. A failed check drops the whole list.
 */
#include "altls/sources/abi_lists.hpp"

namespace fenra::sources {

namespace {

Error cutShort() { return errorf("%w: the answer is cut short", Error(kinds::Chain)); }

}  // namespace

Result<std::uint64_t> abiWord(std::string_view a, std::uint64_t offset) {
  // Testing offset first keeps the subtraction from wrapping, whereas offset + 32 could overflow.
  if (offset > a.size() || a.size() - offset < 32) return fail(cutShort());
  const auto word = a.substr(offset, 32);
  // The word is big-endian, so its value fits 64 bits only if the top 24 bytes are zero.
  if (word.substr(0, 24).find_first_not_of('\0') != std::string_view::npos) {
    return fail(errorf("%w: a value out of range", Error(kinds::Chain)));
  }
  std::uint64_t v = 0;
  for (const char c : word.substr(24)) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

Result<std::pair<std::uint64_t, std::uint64_t>> abiArray(std::string_view a, std::uint64_t head) {
  auto at = abiWord(a, head);
  if (!at) return fail(at.error());
  auto count = abiWord(a, *at);
  if (!count) return fail(count.error());
  // Bounds what the callers reserve from a count the answer itself supplies.
  if (*count > maxAbiItems) {
    return fail(errorf("%w: %d items is more than this reader takes", Error(kinds::Chain), *count));
  }
  return std::pair{*at + 32, *count};
}

Result<std::vector<Bytes>> abiBytesArray(std::string_view a, std::uint64_t head) {
  auto list = abiArray(a, head);
  if (!list) return fail(list.error());
  const auto [start, count] = *list;
  std::vector<Bytes> out;
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    auto rel = abiWord(a, start + 32 * i);
    if (!rel) return fail(rel.error());
    // Item offsets count from start: with start 64 and rel 64 the length word is at 128.
    if (*rel > a.size() - start) return fail(cutShort());
    const std::uint64_t at = start + *rel;
    auto len = abiWord(a, at);
    if (!len) return fail(len.error());
    // The length word was read at this offset, so 32 bytes remain and the subtraction cannot wrap.
    if (*len > a.size() - at - 32) {
      return fail(errorf("%w: an item runs past the answer", Error(kinds::Chain)));
    }
    out.emplace_back(a.substr(at + 32, *len));
  }
  return out;
}

Result<std::vector<std::string>> abiStringArray(std::string_view a, std::uint64_t head) {
  return abiBytesArray(a, head);
}

Result<std::vector<std::string>> abiAddressArray(std::string_view a, std::uint64_t head) {
  auto list = abiArray(a, head);
  if (!list) return fail(list.error());
  const auto [start, count] = *list;
  std::vector<std::string> out;
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t at = start + 32 * i;
    if (at > a.size() || a.size() - at < 32) return fail(cutShort());
    // An address is right-aligned in its word: 12 bytes are skipped and 20 kept, giving 40 hex
    // digits.
    out.push_back("0x" + hexLower(a.substr(at + 12, 20)));
  }
  return out;
}

Bytes zoneListCall() { return Bytes("\xc5\x34\x1e\x15", 4); }
Bytes recordListCall() { return Bytes("\xd1\xa0\x70\x53", 4); }

}  // namespace fenra::sources
