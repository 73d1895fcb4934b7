/*
 * Converts between a record's owner relative to a zone, its full name and the key it is stored
 * under. keyedName finishes through fullName, so both treat a trailing dot alike.
 */
#include "altls/sources/record_owner.hpp"

#include "common/text.hpp"

namespace fenra::sources {

namespace {
constexpr std::string_view keyLabels = "_443._tcp";
}  // namespace

std::string fullName(std::string_view owner, std::string_view zoneName) {
  std::string o = toLower(owner);
  if (!o.empty() && o.back() == '.') o.pop_back();
  if (o.empty()) return std::string(zoneName);
  return o + "." + std::string(zoneName);
}

std::optional<std::string> keyedName(std::string_view owner, std::string_view zoneName) {
  const std::string o = toLower(owner);
  if (o == keyLabels) return std::string(zoneName);
  // A dot must follow the label pair: "_443._tcpx" is refused, while "_443._tcp." passes and
  // leaves an empty owner, the zone itself.
  if (o.size() <= keyLabels.size() || !o.starts_with(keyLabels) || o[keyLabels.size()] != '.') {
    return std::nullopt;
  }
  return fullName(std::string_view(o).substr(keyLabels.size() + 1), zoneName);
}

std::string recordKey(std::string_view owner, std::string_view zoneName, std::string_view type) {
  std::string relative = hostOnly(owner);
  if (relative == zoneName) {
    relative.clear();
  } else if (underZone(relative, zoneName)) {
    relative.resize(relative.size() - zoneName.size() - 1);
  }
  if (relative.empty() || relative == keyLabels) relative += '.';
  return relative + "," + toUpper(type);
}

}  // namespace fenra::sources
