// The browser's preference files are read back from a profile anything may have written to: any
// bytes must give a tree or an error, never a crash, and a tree written out must read back to the
// same text, so rewriting a file changes nothing the launcher did not mean to change.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "launcher/prefs_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tree = fenra::launcher::parseJson(text);
  if (!tree) return 0;
  const std::string once = fenra::launcher::writeJson(*tree);
  const auto again = fenra::launcher::parseJson(once);
  if (!again) std::abort();
  if (fenra::launcher::writeJson(*again) != once) std::abort();
  return 0;
}
