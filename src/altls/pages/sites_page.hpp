// The sites page: every site of the registry's catalogue as a link, keyed sites with a lock that
// leads to their records, aliases beside their target, and optional pictures of the front pages.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "altls/pages/page_frame.hpp"
#include "altls/sources/catalog.hpp"
#include "altls/sources/chain_pins.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace fenra::pages {

// A picture of a site's front page: PNG bytes.
using PreviewFn =
    std::function<boost::asio::awaitable<Result<std::string>>(const Context&, std::string name)>;

// How long the page waits for the catalogue.
inline constexpr auto sitesCatalogLimit = std::chrono::seconds(45);

// Read-only once built; serves any number of requests at once.
struct sitesPage {
  std::shared_ptr<sources::ChainPins> chain;
  PreviewFn preview;               // empty: previews are not offered
  std::vector<std::string> zones;  // the zones served: only their names are listed

  // "/preview/<name>" gets a picture; every other path and method gets the page.
  boost::asio::awaitable<PageResponse> serve(const PageRequest& req, const Context& ctx) const;
  boost::asio::awaitable<PageResponse> servePreview(const PageRequest& req,
                                                    const Context& ctx) const;
  // The catalogue with only the names the bridge serves.
  boost::asio::awaitable<Result<sources::Catalog>> servedCatalog(const Context& ctx) const;
};

}  // namespace fenra::pages
