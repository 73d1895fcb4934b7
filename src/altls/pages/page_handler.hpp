// A local page as the handler of the bridge's HTTP server: the request's fields and a bounded
// body in, the page's whole answer out.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "altls/bridge/http_server.hpp"
#include "altls/pages/page_frame.hpp"
#include "common/context.hpp"

namespace fenra::pages {

using PageFn = std::function<PageResponse(const PageRequest&)>;
// A page that waits for something (the chain, a background browser) under the request's context.
using AsyncPageFn =
    std::function<boost::asio::awaitable<PageResponse>(const PageRequest&, const Context&)>;

bridge::HttpHandler pageHandler(PageFn page);
bridge::HttpHandler asyncPageHandler(AsyncPageFn page);

}  // namespace fenra::pages
