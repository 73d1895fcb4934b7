// Lists in contract answers: the registry's zone list and a zone's record list. Every count,
// offset and length comes from a provider, so each is checked against the answer before it is
// used, and a list holds at most 10,000 items: a hostile answer costs nothing to refuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/crypto.hpp"
#include "common/error.hpp"

namespace fenra::sources {

inline constexpr std::uint64_t maxAbiItems = 10000;

// The 32-byte word at offset, which must lie in the answer and be below 2^64.
Result<std::uint64_t> abiWord(std::string_view answer, std::uint64_t offset);
// The list whose offset is the word at head: where its items begin and how many there are.
Result<std::pair<std::uint64_t, std::uint64_t>> abiArray(std::string_view answer,
                                                         std::uint64_t head);
// A list of byte strings (or texts, taken as they are) found through the word at head.
Result<std::vector<Bytes>> abiBytesArray(std::string_view answer, std::uint64_t head);
Result<std::vector<std::string>> abiStringArray(std::string_view answer, std::uint64_t head);
// A list of addresses, each "0x" and 40 lower-case hex digits.
Result<std::vector<std::string>> abiAddressArray(std::string_view answer, std::uint64_t head);

// Call data of the registry's zone list (names and contracts) and of a zone's record list
// (keys and record texts): a selector without arguments.
Bytes zoneListCall();
Bytes recordListCall();

}  // namespace fenra::sources
