#include "altls/sources/zone_guard.hpp"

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

bool ZoneGuard::knownMissing(std::string_view owner, std::string_view type) {
  std::lock_guard lock(mu_);
  const auto t = now();
  if (!on_ || t - windowStart_ >= 2 * window) return false;
  if (!zonesRead_ || t - *zonesRead_ >= zoneListLife) return false;
  const auto zone = zoneOfLocked(owner);
  // No registered zone holds the owner: the registry resolves nothing for it (while the list is
  // as young as a key list would be).
  if (!zone) return t - *zonesRead_ < window;
  auto it = keys_.find(zone->name);
  if (it == keys_.end() || t - it->second.read >= window) return false;
  // The zone keeps each record under "relative owner,TYPE"; the zone itself is the empty owner,
  // also written ".".
  std::string key;
  if (owner.size() > zone->name.size()) {
    key = std::string(owner.substr(0, owner.size() - zone->name.size() - 1)) + "," +
          std::string(type);
    return !it->second.keys.contains(key);
  }
  const auto& k = it->second.keys;
  return !k.contains("," + std::string(type)) && !k.contains(".," + std::string(type));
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

void ZoneGuard::setKeys(const std::string& zone, std::vector<std::string> keys) {
  std::lock_guard lock(mu_);
  // Lists of a few flooded zones at a time: each may be a megabyte of keys.
  if (keys_.size() >= maxZoneLists && !keys_.contains(zone)) keys_.clear();
  keys_[zone] =
      Keys{{std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end())}, now()};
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
