#include "altls/sources/zone_guard.hpp"

#include "altls/sources/record_owner.hpp"
#include "common/text.hpp"

namespace fenra::sources {

bool ZoneGuard::countEmpty() {
  std::lock_guard lock(mu_);
  const auto t = now();
  if (t - windowStart_ >= window) {
    // A window with few empty answers turns the guard off again.
    on_ = empties_ >= floodAt;
    windowStart_ = t;
    empties_ = 0;
  }
  if (++empties_ >= floodAt) on_ = true;
  return on_;
}

bool ZoneGuard::flooding() {
  std::lock_guard lock(mu_);
  // Only the next empty answer turns the guard off: one quiet for a whole window is off too.
  return on_ && now() - windowStart_ < 2 * window;
}

std::optional<ZoneGuard::Zone> ZoneGuard::zoneOfLocked(std::string_view owner) const {
  // The longest match is the first suffix found walking from the whole owner down.
  for (std::size_t at = 0; at < owner.size();) {
    auto it = zones_.find(std::string(owner.substr(at)));
    if (it != zones_.end()) return Zone{it->first, it->second};
    const auto dot = owner.find('.', at);
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return std::nullopt;
}

std::optional<ZoneGuard::Zone> ZoneGuard::zoneOf(std::string_view owner) {
  std::lock_guard lock(mu_);
  if (!zonesRead_ || now() - *zonesRead_ >= zoneListLife) return std::nullopt;
  return zoneOfLocked(owner);
}

std::optional<ZoneGuard::Zone> ZoneGuard::zoneOfListed(std::string_view owner) {
  std::lock_guard lock(mu_);
  if (!zonesRead_) return std::nullopt;
  return zoneOfLocked(owner);
}

bool ZoneGuard::knownMissing(std::string_view name) {
  std::lock_guard lock(mu_);
  const auto t = now();
  if (!on_ || t - windowStart_ >= 2 * window) return false;
  if (!zonesRead_ || t - *zonesRead_ >= zoneListLife) return false;
  // The registry resolves the key's owner through the zone that holds the owner.
  const std::string owner = "_443._tcp." + std::string(name);
  const auto zone = zoneOfLocked(owner);
  // No registered zone holds the owner: the registry resolves nothing for it (while the list is
  // as young as a key list would be).
  if (!zone) return t - *zonesRead_ < window;
  // A zone registered inside the key's own labels is none the key list below can speak for.
  if (!underZone(name, zone->name)) return false;
  auto it = keys_.find(zone->name);
  if (it == keys_.end() || t - it->second.read >= window) return false;
  return !it->second.keyed.contains(std::string(name));
}

bool ZoneGuard::zoneListFresh() {
  std::lock_guard lock(mu_);
  return zonesRead_ && now() - *zonesRead_ < zoneListLife;
}

bool ZoneGuard::keysFresh(const std::string& zone) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(zone);
  return it != keys_.end() && now() - it->second.read < window;
}

void ZoneGuard::setZoneList(const std::vector<std::string>& names,
                            const std::vector<std::string>& contracts) {
  std::lock_guard lock(mu_);
  zones_.clear();
  for (std::size_t i = 0; i < names.size() && i < contracts.size(); ++i) {
    zones_.emplace(names[i], contracts[i]);
  }
  zonesRead_ = now();
}

void ZoneGuard::setKeys(const std::string& zone, const std::vector<std::string>& recordKeys) {
  std::unordered_set<std::string> keyed;
  for (const std::string_view key : recordKeys) {
    const auto comma = key.find(',');
    if (comma == std::string_view::npos || toUpper(key.substr(comma + 1)) != "TLSA") continue;
    if (auto name = keyedName(key.substr(0, comma), zone)) keyed.insert(std::move(*name));
  }
  std::lock_guard lock(mu_);
  // Lists of a few flooded zones at a time: each may be a megabyte of keys.
  if (keys_.size() >= maxZoneLists && !keys_.contains(zone)) keys_.clear();
  keys_[zone] = Keys{std::move(keyed), now()};
}

void ZoneGuard::reset() {
  std::lock_guard lock(mu_);
  on_ = false;
  empties_ = 0;
  zones_.clear();
  zonesRead_.reset();
  keys_.clear();
}

}  // namespace fenra::sources
