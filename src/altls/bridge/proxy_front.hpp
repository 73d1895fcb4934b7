// The proxy the browser is pointed at: PAC file, CONNECT tunnels to the zones' port 443 (handed
// to the TLS front), plain-http zone requests (to the bridge), the check page at a random path.
// Nothing else is relayed: it must never become an open proxy.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "altls/bridge/http_server.hpp"
#include "common/error.hpp"

namespace fenra::bridge {

class TLSFront;

struct ProxyCreds {
  std::string User;
  std::string Pass;

  // The request's Proxy-Authorization, trimmed, must be exactly "Basic " and the Base64 of
  // User:Pass; compared in time independent of where it differs.
  bool allows(const http::request_header<>& req) const;
};

// User "fenra-" and 16 hex digits, password 32 hex digits, from the cryptographic random source.
Result<ProxyCreds> NewProxyCreds();

// Host-only host and the port as written when the text has a port, else the whole text's
// host-only form and the default port.
std::pair<std::string, std::string> splitHostPortDefault(std::string_view text,
                                                         std::string_view defaultPort);

// The PAC text: zone names go to the proxy at proxyAddr (host:port) and nowhere else, the rest
// to the fallback (DIRECT when it is blank). Zones that cannot be written safely into the script
// are left out.
std::string PAC(const std::vector<std::string>& zones, std::string_view proxyAddr,
                std::string_view fallback);

// The whole answer to an accepted CONNECT: 39 bytes.
inline constexpr std::string_view connectEstablished =
    "HTTP/1.1 200 Connection Established\r\n\r\n";

inline constexpr std::string_view proxyRealm = "Fenra";

// Read-only once built; shared by every request of the proxy server.
struct ProxyFront {
  std::vector<std::string> Zones;
  std::shared_ptr<TLSFront> TLS;
  HttpHandler HTTP;
  std::string PAC;
  bool UpgradeHTTP = false;
  HttpHandler Status;
  std::string StatusPath;
  std::optional<ProxyCreds> Auth;

  asio::awaitable<void> ServeHTTP(Exchange& ex) const;
  // A CONNECT that is served ends the proxy's session with a tunnel to the TLS front.
  asio::awaitable<void> connect(Exchange& ex) const;
};

// A tunnel the proxy's session handed over: the CONNECT's answer, then the TLS front on the
// socket, the bytes already read coming first.
asio::awaitable<void> openTunnel(std::shared_ptr<TLSFront> tls, Tunnel tunnel, Context ctx);

// The front as the handler of an HTTP server (the service's proxy server).
HttpHandler proxyHandler(std::shared_ptr<const ProxyFront> front);

}  // namespace fenra::bridge
