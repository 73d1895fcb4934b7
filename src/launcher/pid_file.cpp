#include "launcher/pid_file.hpp"

#include <charconv>
#include <limits>

#include "common/files.hpp"
#include "common/text.hpp"

namespace fenra::launcher {

std::optional<pid_t> readPID(const std::string& path) {
  const auto text = files::readFile(path, 4096);
  if (!text) return std::nullopt;
  std::string_view t = trimSpace(*text);
  if (t.size() > 1 && t.front() == '+') t.remove_prefix(1);
  long long v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
  if (v <= 0 || v > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(v);
}

bool markerExists(const std::string& dir, std::string_view name) {
  return files::exists(files::join(dir, name));
}

}  // namespace fenra::launcher
