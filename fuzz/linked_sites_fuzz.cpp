// A site's page is hostile input: any bytes, in any pieces, must never crash the search for the
// other sites it loads from, nor make it name anything but a bounded number of host names, the
// same however the page was cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "altls/bridge/linked_sites.hpp"
#include "common/text.hpp"

namespace {

using fenra::bridge::LinkedSiteScan;

void require(bool ok) {
  if (!ok) std::abort();
}

std::vector<fenra::bridge::LinkedPart> scan(std::string_view page, std::size_t piece,
                                            std::size_t limit) {
  LinkedSiteScan s("shop.zarn", limit);
  std::vector<fenra::bridge::LinkedPart> all;
  for (std::size_t at = 0; at < page.size(); at += piece) {
    for (auto& part : s.feed(page.substr(at, piece))) all.push_back(std::move(part));
  }
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::size_t limit = 1 + data[1] * 64;
  const std::string_view page(reinterpret_cast<const char*>(data) + 2, size - 2);
  const auto whole = scan(page, page.size() + 1, limit);
  require(scan(page, piece, limit) == whole);
  require(whole.size() <= LinkedSiteScan::maxSites * LinkedSiteScan::maxParts);
  for (const auto& [site, part] : whole) {
    require(fenra::validHostName(site) && site == fenra::toLower(site));
    require(part >= 1 && part <= LinkedSiteScan::maxParts);
  }
  return 0;
}
