// What the bridge does to a site's answer on its way to the browser: Strict-Transport-Security
// goes (the bridge's certificates are its own), and the start of an HTML page is looked at for
// absolute links to the site itself, which leave the bridge, and for the other sites it loads
// its parts from.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "altls/bridge/linked_sites.hpp"
#include "altls/bridge/origin_policy.hpp"
#include "altls/bridge/transport.hpp"

namespace fenra::bridge {

// Told each part an HTML page loads from another site, as soon as its tag has passed.
using LinkedSite = std::function<void(const LinkedPart& part)>;

// Removes Strict-Transport-Security and, for HTML, wraps the response so that the start of the
// page is looked at as it passes; links found are reported to the policy once it has passed,
// and the parts it loads from other sites (linked_sites.hpp) to `linked` when it is set. The
// response is always delivered, its body unchanged and never held back.
void reviewResponse(std::unique_ptr<OriginResponse>& res, const std::string& host,
                    std::shared_ptr<const OriginPolicy> policy, LinkedSite linked = nullptr);

}  // namespace fenra::bridge
