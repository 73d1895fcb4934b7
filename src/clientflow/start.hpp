// From the saved settings and the configuration to a running bridge for the direct mode, with
// the bridge's events turned into log lines.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "altls/service/service.hpp"
#include "altls/sources/chain_pins.hpp"
#include "common/error.hpp"
#include "config/config.hpp"

namespace fenra::clientflow {

// Receives one log line; warn marks a warning. Called from many tasks at once.
using LogFn = std::function<void(bool warn, const std::string& line)>;

struct directOpts {
  bool ownBrowserCA = false;
  bool upgradeHTTP = false;
  bool checkPage = false;
  bool noCatalog = false;
  bool proxyAuth = false;
  bool quietBrowserLeg = false;
  bool phone = false;
  std::string previewBrowser;
  std::string listen;
  std::string proxyAddr;
};
using DirectOption = std::function<void(directOpts&)>;

// The browser's own authority for the proxy's TLS front.
DirectOption WithOwnBrowserCA();
// Plain-http zone requests are redirected to https.
DirectOption WithHTTPSUpgrade();
// The local pages, with the settings page's hooks.
DirectOption WithCheckPage();
// The browser that takes the sites page's previews.
DirectOption WithPreviewBrowser(std::string path);
// The proxy listens on exactly this host:port (the other listeners on the same host), and the
// start fails when it is taken, instead of taking another port.
DirectOption WithProxyAddress(std::string hostPort);

// A chain reader with providers, registry and agreement from the configuration (when it names
// both providers and registry), else the user's saved providers with the default registry, else
// the defaults.
std::shared_ptr<sources::ChainPins> directChain(const config::Client& cfg);

struct DirectBridge {
  std::shared_ptr<service::Service> service;  // null when the direct mode is not switched on
  std::string pac;                            // the PAC address
};

// Builds and starts the service for the direct mode; no service (and no error) when the user
// has not switched the direct mode on. staleness counts how far the built-in zone list is known
// to be behind (0: not known to be); past 3 the error page of a name without a key says the app
// needs an update.
Result<DirectBridge> StartZarnDirect(int staleness, const std::string& pacFallback, LogFn log,
                                     const std::vector<DirectOption>& options,
                                     const config::Client& cfg);

struct BrowserBridge {
  std::shared_ptr<service::Service> service;
  std::string pac;
  // The key digests of the browser's own authority, in the form the browser's accept list
  // takes; empty when there is no such authority.
  std::vector<std::string> keyDigests;
};

// The launcher's bridge: the direct mode with the browser's own authority, the https upgrade
// and the local pages; previews through the given browser when the path is not empty.
Result<BrowserBridge> StartFenraBrowserBridge(const std::string& previewBrowser, LogFn log,
                                              const config::Client& cfg);

}  // namespace fenra::clientflow
