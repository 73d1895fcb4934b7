// A local page as the handler of the bridge's HTTP server: the request's fields and a bounded
// body in, the page's whole answer out.
#pragma once

#include <functional>

#include "altls/bridge/http_server.hpp"
#include "altls/pages/page_frame.hpp"

namespace fenra::pages {

using PageFn = std::function<PageResponse(const PageRequest&)>;

bridge::HttpHandler pageHandler(PageFn page);

}  // namespace fenra::pages
