// The site catalogue: every site the registry knows of, read from the chain with the same
// provider agreement as every other read, for the sites page.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "altls/sources/record_owner.hpp"
#include "altls/sources/zone_lease.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace fenra::sources {

class ChainPins;

// Zones beyond this many in the registry's list are neither read nor counted.
inline constexpr std::size_t maxCatalogZones = 2000;
// Zone tasks working at the same time.
inline constexpr std::size_t catalogZonesAtOnce = 2;
inline constexpr auto completeCatalogLife = std::chrono::seconds(600);
inline constexpr auto partialCatalogLife = std::chrono::seconds(60);

struct CatalogAlias {
  std::string Name;   // the folded name, full
  std::string Label;  // "www" for the www twin of the entry, else the folded name
  bool operator==(const CatalogAlias&) const = default;
};

struct CatalogEntry {
  std::string Name;  // full, lower case
  bool HasKey = false;
  std::string Zone;  // "0x" and 40 lower-case hex digits: the contract holding the address record
  std::vector<CatalogAlias> Also;
  bool operator==(const CatalogEntry&) const = default;
};

struct Catalog {
  std::vector<CatalogEntry> Sites;  // display order
  Instant At{};
  int Unread = 0;  // zones that could not be read this time; 0: the list is complete

  bool Has(std::string_view name) const;
};

// Keeps only the names the bridge serves, entries and aliases alike: host names that pass the
// fronts' rule, inside the zones (any zone when there are none), and none of the bridge's own
// page hosts. Anyone can register a name, and a name that is no host name (one with "@", ":",
// "/", a control or a direction override) would be opened as some other address or shown as
// other text than it is.
void keepServedNames(std::vector<CatalogEntry>& sites, const std::vector<std::string>& zones);

// Fewer dots first, then byte order.
void SortCatalog(std::vector<CatalogEntry>& entries);

// What one zone's records contribute.
struct zoneSites {
  std::set<std::string> addressed;  // names with a usable A/AAAA record or a CNAME
  std::set<std::string> keyed;      // names with a key record
  std::map<std::string, std::string> cname;
  std::vector<std::string> order;  // addressed names in record order, for a stable merge
  std::string zone;
};

// The records answer of one zone, read into what it contributes; nothing when it is unreadable.
std::optional<zoneSites> zoneSitesFrom(std::string_view answer, const std::string& zoneName,
                                       const std::string& contract);
// Merges the zones in list order into entries (step order: first mapping of each name).
std::vector<CatalogEntry> mergeZones(const std::vector<zoneSites>& zones,
                                     std::map<std::string, std::string>& cnames);
// Folds www twins into one entry.
void foldWWW(std::vector<CatalogEntry>& entries, const std::map<std::string, std::string>& cname);
// Whether an address record's text names one address from the documentation ranges.
bool documentationAddress(std::string_view recordText);

// Up to three attempts, waiting 700 ms times the attempt number after each failure.
using CatalogOp = std::function<boost::asio::awaitable<Result<std::string>>()>;
boost::asio::awaitable<Result<std::string>> retry(const Context& ctx, const CatalogOp& operation,
                                                  std::chrono::milliseconds step);

// Reads the catalogue from the chain (no cache).
boost::asio::awaitable<Result<Catalog>> readCatalog(ChainPins& chain, const Context& ctx,
                                                    Instant now);

}  // namespace fenra::sources
