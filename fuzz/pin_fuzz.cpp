// Pin texts come from chain records and resolver answers: any bytes at all must give either the
// canonical digest or a pin error, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "altls/sources/pin.hpp"

namespace {

bool isCanonicalDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto got = fenra::sources::ParsePin(text);
  if (got) {
    check(isCanonicalDigest(*got));
  } else {
    check(got.error().is(fenra::kinds::Pin));
    check(got.error().message().starts_with("not an zarn pin: "));
  }

  // The same bytes cut at line feeds as several record entries.
  std::vector<std::string> texts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i == size || text[i] == '\n') {
      texts.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  const fenra::sources::PinSet set = fenra::sources::NewPinSet(texts);
  std::size_t valid = 0;
  for (const auto& t : texts) valid += fenra::sources::ParsePin(t).has_value() ? 1 : 0;
  check(set.Digests.size() == valid);
  for (const auto& d : set.Digests) check(isCanonicalDigest(d));
  check(set.Empty() == set.Digests.empty());
  check(set.String().size() == (valid == 0 ? 0 : valid * 64 + (valid - 1) * 2));
  (void)set.Matches(text);
  return 0;
}
