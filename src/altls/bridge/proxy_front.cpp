#include "altls/bridge/proxy_front.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "altls/bridge/tls_front.hpp"
#include "common/async.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"

namespace fenra::bridge {

using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view connectRefusal = "this proxy serves only Fenra Internet sites on :443";
constexpr std::string_view absoluteRefusal =
    "this proxy serves only Fenra Internet sites over http:// and https://";

// Characters that would end or bend a JavaScript string literal in the PAC text.
bool unsafeInPAC(std::string_view zone) {
  return zone.find_first_of("\"'\\\n") != std::string_view::npos;
}

constexpr std::string_view invalidHost = "the request names no valid host";

// An absolute request target, split as browsers send it: their paths and queries may hold
// characters a strict URL parser refuses (| { } [ ] ^ ` and a bare %), and those go on as sent.
struct AbsoluteTarget {
  std::string_view scheme;
  std::string_view authority;
  std::string_view rest;  // path and query, without a fragment
};

std::optional<AbsoluteTarget> splitAbsolute(std::string_view target) {
  const auto sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const auto scheme = target.substr(0, sep);
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = scheme[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && (i == 0 || !other)) return std::nullopt;
  }
  auto rest = target.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  const auto authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  rest = rest.substr(0, rest.find('#'));
  return AbsoluteTarget{scheme, authority, rest};
}

}  // namespace

bool ProxyCreds::allows(const http::request_header<>& req) const {
  const std::string want = "Basic " + base64Std(User + ":" + Pass);
  auto it = req.find(http::field::proxy_authorization);
  const std::string_view got =
      it == req.end() ? std::string_view{} : trimSpace(std::string_view(it->value()));
  return constantTimeEqual(got, want);
}

Result<ProxyCreds> NewProxyCreds() {
  const Bytes user = randomBytes(16);
  const Bytes pass = randomBytes(16);
  return ProxyCreds{"fenra-" + hexLower(std::string_view(user).substr(0, 8)), hexLower(pass)};
}

std::pair<std::string, std::string> splitHostPortDefault(std::string_view text,
                                                         std::string_view defaultPort) {
  std::string host, port;
  if (splitHostPort(text, host, port)) return {hostOnly(host), port};
  return {hostOnly(text), std::string(defaultPort)};
}

std::string PAC(const std::vector<std::string>& zones, std::string_view proxyAddr,
                std::string_view fallback) {
  std::string out;
  out += "// Fenra Internet: only these zones go to the local bridge.\n";
  out += "function FindProxyForURL(url, host) {\n";
  out += "  host = host.toLowerCase();\n";
  // A name written with its root's dot ("shop.zarn.") is the same name.
  out +=
      "  if (host.charAt(host.length - 1) == \".\") host = host.substring(0, host.length - 1);\n";
  // The proxy alone, with no direct fallback: with the bridge not running, a fallback would
  // send zarn names to the network's own DNS, and a network that answers them would serve its
  // own pages under the name. The browser shows its proxy error instead.
  const std::string proxy = "PROXY " + std::string(proxyAddr);
  for (const auto& z : zones) {
    const std::string zone = hostOnly(z);
    if (zone.empty() || unsafeInPAC(zone)) continue;
    out +=
        format("  if (host == %q || dnsDomainIs(host, %q)) return %q;\n", zone, "." + zone, proxy);
  }
  const std::string last = trimSpace(fallback).empty() ? "DIRECT" : std::string(fallback);
  out += format("  return %q;\n", last);
  out += "}\n";
  return out;
}

namespace {

// Answers a request for a target this proxy does not serve (403), or whose name is none (400,
// and the connection ends: nothing that follows on it is to be trusted either). True when it
// answered.
asio::awaitable<bool> refusedTarget(Exchange& ex, bool served, std::string_view refusal,
                                    const std::string& host) {
  if (!served) {
    co_await writeSimple(ex, plainText(http::status::forbidden, refusal));
    co_return true;
  }
  if (!validHostName(host)) {
    ex.keepAlive = false;
    co_await writeSimple(ex, plainText(http::status::bad_request, invalidHost));
    co_return true;
  }
  co_return false;
}

}  // namespace

asio::awaitable<void> ProxyFront::ServeHTTP(Exchange& ex) const {
  auto& req = ex.parser.get();
  const std::string_view target(req.target().data(), req.target().size());
  const bool isConnect = req.method() == http::verb::connect;
  std::optional<AbsoluteTarget> absolute;
  if (!isConnect) absolute = splitAbsolute(target);

  if (Auth && (isConnect || absolute) && !Auth->allows(req)) {
    auto res =
        plainText(http::status::proxy_authentication_required, "proxy authentication required");
    res.set(http::field::proxy_authenticate, "Basic realm=\"" + std::string(proxyRealm) + "\"");
    co_await writeSimple(ex, std::move(res));
    co_return;
  }
  if (isConnect) {
    co_await connect(ex);
    co_return;
  }
  if (absolute) {
    auto [host, port] = splitHostPortDefault(absolute->authority, "80");
    const bool served = absolute->scheme == "http" && port == "80" && inZones(host, Zones);
    if (co_await refusedTarget(ex, served, absoluteRefusal, host)) co_return;
    if (UpgradeHTTP) {
      http::response<http::string_body> res{http::status::temporary_redirect, 11};
      res.set(http::field::location, "https://" + host + std::string(absolute->rest));
      co_await writeSimple(ex, std::move(res));
      co_return;
    }
    req.set(http::field::host, host);
    if (!HTTP) {
      co_await writeSimple(ex,
                           plainText(http::status::bad_gateway, "no site bridge is configured"));
      co_return;
    }
    co_await HTTP(ex);
    co_return;
  }
  const std::string_view path = target.substr(0, target.find('?'));
  if (Status && !StatusPath.empty() && path == StatusPath) {
    co_await Status(ex);
    co_return;
  }
  if (path == "/proxy.pac" && !PAC.empty()) {
    http::response<http::string_body> res{http::status::ok, 11};
    res.set(http::field::content_type, "application/x-ns-proxy-autoconfig");
    res.set(http::field::cache_control, "no-store");
    res.body() = PAC;
    co_await writeSimple(ex, std::move(res));
    co_return;
  }
  co_await writeSimple(ex, plainText(http::status::bad_request, "not a proxy request"));
}

asio::awaitable<void> ProxyFront::connect(Exchange& ex) const {
  const auto& req = ex.parser.get();
  auto [host, port] =
      splitHostPortDefault(std::string_view(req.target().data(), req.target().size()), "");
  const bool served = port == "443" && inZones(host, Zones);
  if (co_await refusedTarget(ex, served, connectRefusal, host)) co_return;
  // Only a plain socket can be handed to the TLS front.
  if (!ex.canTunnel || !TLS) {
    co_await writeSimple(ex, plainText(http::status::internal_server_error,
                                       "this server cannot hand over the connection"));
    co_return;
  }
  ex.tunnelTo(std::move(host), [tls = TLS](Tunnel tunnel, Context ctx) {
    return openTunnel(tls, std::move(tunnel), std::move(ctx));
  });
}

asio::awaitable<void> openTunnel(std::shared_ptr<TLSFront> tls, Tunnel tunnel, Context ctx) {
  // The server's limits ran on its own contexts; the tunnel from here on has none of them.
  auto [ec, n] = co_await asio::async_write(tunnel.socket, asio::buffer(connectEstablished),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) {
    error_code ignored;
    tunnel.socket.close(ignored);
    co_return;
  }
  // What the browser pipelined after the CONNECT (usually the start of its client hello) was
  // read with the request and must reach the TLS front first. The tunnel lives under the proxy
  // server's context: it ends when the proxy's connections do.
  co_await tls->handle(prefixConn(std::move(tunnel.socket), std::move(tunnel.pending)),
                       std::move(ctx), std::move(tunnel.host));
}

HttpHandler proxyHandler(std::shared_ptr<const ProxyFront> front) {
  return [front](Exchange& ex) -> asio::awaitable<void> { co_await front->ServeHTTP(ex); };
}

}  // namespace fenra::bridge
