// Contract answers are hostile input: every count, offset and length in a zone or record list
// comes from a provider. Any bytes, read from any head word, must give a bounded list whose
// items lie inside the answer, or a chain error; never a crash or a huge allocation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "altls/sources/abi_lists.hpp"

namespace {

using namespace fenra;
using namespace fenra::sources;

void require(bool ok) {
  if (!ok) std::abort();
}

bool isAddress(std::string_view s) {
  if (s.size() != 42 || !s.starts_with("0x")) return false;
  for (const char c : s.substr(2)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

template <typename R>
void requireChainError(const R& r) {
  if (!r) require(r.error().is(kinds::Chain));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  // The registry's answers hold two lists, their heads in the first two words; any other head
  // a reader might be led to must be as safe.
  for (const std::uint64_t head : {std::uint64_t{0}, std::uint64_t{32}, std::uint64_t{size}}) {
    const auto word = abiWord(answer, head);
    requireChainError(word);
    if (word) require(head + 32 <= size);

    const auto list = abiArray(answer, head);
    requireChainError(list);
    if (list) require(list->first <= size && list->second <= maxAbiItems);

    const auto strings = abiStringArray(answer, head);
    requireChainError(strings);
    if (strings) {
      require(strings->size() <= maxAbiItems);
      for (const auto& s : *strings) require(s.size() <= size && answer.find(s) != answer.npos);
    }

    const auto addrs = abiAddressArray(answer, head);
    requireChainError(addrs);
    if (addrs) {
      require(addrs->size() <= maxAbiItems);
      for (const auto& a : *addrs) require(isAddress(a));
    }
  }
  return 0;
}
