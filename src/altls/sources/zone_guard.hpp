// Keeps a flood of never-seen names (a page asking for thousands of random names of a zone)
// from costing a provider call each. Once many lookups in a short time came back empty, the
// reader fetches the whole key list of the zone a name belongs to, agreed like any read, and for
// a short while answers names whose key the list lacks as having none, without a call. A name
// published in the meantime is found once the list is read again, at most one window later.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "altls/sources/chain_cache.hpp"

namespace fenra::sources {

class ZoneGuard {
 public:
  using Clock = std::chrono::steady_clock;

  // The steady clock; Clock::now when unset.
  SteadyFn steady;
  // This many empty answers within one window turn the guard on.
  int floodAt = 16;
  // How long a window lasts, and how long a zone's key list is believed.
  Clock::duration window = std::chrono::seconds(30);
  // How long the registry's zone list is believed.
  Clock::duration zoneListLife = std::chrono::minutes(5);

  // Whether the name's key record is known to be missing: the guard is on, and the fresh key
  // list of the name's zone holds no key for it in any owner form.
  bool knownMissing(std::string_view name);
  // Counts an empty answer; true when the guard is on (enough of them in this window).
  bool countEmpty();
  // Whether the guard is on now (a flood is under way).
  bool flooding();

  // The zone (name and contract) holding an owner: the registered zone with the longest name
  // that is the owner or ends it after a dot. None without a fresh zone list or a zone.
  struct Zone {
    std::string name, contract;
  };
  std::optional<Zone> zoneOf(std::string_view owner);
  // The same from the zone list last read, whatever its age; none without one.
  std::optional<Zone> zoneOfListed(std::string_view owner);
  bool zoneListFresh();
  bool keysFresh(const std::string& zone);
  void setZoneList(const std::vector<std::string>& names,
                   const std::vector<std::string>& contracts);
  // The zone's record keys ("relative owner,TYPE"), of which the key records count.
  void setKeys(const std::string& zone, const std::vector<std::string>& recordKeys);
  // Forgets everything (the providers changed).
  void reset();

 private:
  Clock::time_point now() const { return steady ? steady() : Clock::now(); }
  std::optional<Zone> zoneOfLocked(std::string_view owner) const;

  std::mutex mu_;
  Clock::time_point windowStart_{};
  int empties_ = 0;
  bool on_ = false;
  std::unordered_map<std::string, std::string> zones_;  // zone name -> contract
  std::optional<Clock::time_point> zonesRead_;
  struct Keys {
    std::unordered_set<std::string> keyed;  // full names with a key record
    Clock::time_point read;
  };
  std::unordered_map<std::string, Keys> keys_;
  static constexpr std::size_t maxZoneLists = 8;
};

}  // namespace fenra::sources
