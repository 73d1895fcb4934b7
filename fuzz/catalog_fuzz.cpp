// The registry's zone list and a zone's records answer are hostile input: a provider may claim
// any count, offset or length. Reading them must never crash, never allocate for items that are
// not there, and keep every name it returns inside the answer it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "altls/sources/abi_lists.hpp"
#include "altls/sources/catalog.hpp"

namespace {

using namespace fenra::sources;

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // As a zone list: names and contracts.
  if (auto names = abiStringArray(in, 0)) {
    require(names->size() <= maxAbiItems);
    std::size_t total = 0;
    for (const auto& n : *names) total += n.size();
    require(total <= size);
  }
  if (auto contracts = abiAddressArray(in, 32)) {
    require(contracts->size() <= maxAbiItems && 32 * contracts->size() <= size);
    for (const auto& c : *contracts) require(c.size() == 42 && c.starts_with("0x"));
  }
  // As a zone's records, through to the entries the page would show.
  if (auto zone = zoneSitesFrom(in, "zarn", "0x" + std::string(40, '0'))) {
    require(zone->addressed.size() == zone->order.size());
    std::map<std::string, std::string> cnames;
    auto entries = mergeZones({*zone}, cnames);
    foldWWW(entries, cnames);
    SortCatalog(entries);
    for (const auto& e : entries) require(e.Name == "zarn" || e.Name.ends_with(".zarn"));
  }
  (void)leaseLiveAt(in, 1'800'000'000);
  (void)documentationAddress(in);
  return 0;
}
