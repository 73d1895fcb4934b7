/*
 * Turns the built-in constants and the two build-time definitions into the lists, strings and host
 * check that callers use.
 */
#include "config/builtin.hpp"

#include "common/text.hpp"

namespace fenra::builtin {

std::vector<std::string> zoneList() { return {zones.begin(), zones.end()}; }

bool pageHost(std::string_view host) {
  // homeHost is not in this list, so "home.fenra" gives false.
  for (std::string_view page : {checkHost, sitesHost, settingsHost}) {
    if (underZone(host, page)) return true;
  }
  return false;
}

std::vector<std::string> defaultProviders() {
  std::vector<std::string> out;
  for (std::string_view p : fields(FENRA_DEFAULT_RPCS)) out.emplace_back(p);
  return out;
}

std::string defaultRegistry() { return FENRA_DEFAULT_REGISTRY; }

}  // namespace fenra::builtin
