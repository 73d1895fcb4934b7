// Names reach the collision test from chain records (CNAME targets) and configuration: any
// bytes must give an answer, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "altls/authority/psl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const auto got = fenra::authority::PublicSuffixCollision(name);
  // A collision always names a non-empty suffix of at most the name's length.
  if (got.found != !got.suffix.empty()) std::abort();
  if (got.suffix.size() > size * 2) std::abort();  // lower-casing may widen a few letters
  const auto note = fenra::authority::DroppedZonesNote(
      fenra::authority::filterPublicSuffixZones({std::string(name)}).dropped, name);
  if (got.found == note.empty()) std::abort();
  return 0;
}
