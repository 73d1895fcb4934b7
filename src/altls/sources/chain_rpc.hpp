// The wire forms of a chain read: the registry's resolve call and its answer (contract ABI),
// the JSON-RPC eth_call body and answer, and the record texts the registry stores. All of it is
// pure, so the fuzzer and the tests can drive it with bytes alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"
#include "common/error.hpp"

namespace fenra::sources {

// Largest provider answer body read.
inline constexpr std::size_t maxRpcAnswer = 1 << 20;

// The last eight bytes of the 32-byte word at pos, as an unsigned number, whatever precedes
// them; the word must lie within the bytes.
std::uint64_t low64(std::string_view bytes, std::size_t pos);

// Call data of a contract function that takes one string: its 4-byte selector, then the string.
Bytes encodeStringCall(std::string_view selector, std::string_view arg);

// Call data of resolve(bytes,bytes) for an owner name and a record type. The owner is
// lower-cased, trimmed and stripped of trailing dots; the type trimmed and upper-cased.
Bytes encodeResolveCall(std::string_view owner, std::string_view type);

struct ResolveAnswer {
  Bytes record;      // the record text; empty when not found
  std::string zone;  // "0x" + 40 hex digits; empty when not found or all zero
  bool found = false;
};
// Reads an agreed resolve answer. Failures have the root kinds::Chain.
Result<ResolveAnswer> decodeResolveAnswer(std::string_view answer);

// The JSON body of an eth_call to a contract with the given call data.
std::string ethCallBody(std::string_view contract, std::string_view callData);

// Reads a provider's JSON-RPC answer body into the result bytes; the errors name the provider.
Result<Bytes> parseRpcAnswer(std::string_view provider, std::string_view body);

// The cache time of a record text's first field: decimal seconds with optional sign and
// fraction; zero when unreadable.
std::chrono::nanoseconds recordTime(std::string_view field);

// Splits a record text at commas.
std::vector<std::string_view> recordFields(std::string_view text);

}  // namespace fenra::sources
