#include "altls/bridge/proxy_front.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "altls/bridge/tls_front.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"

namespace fenra::bridge {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

auto tok() { return asio::as_tuple(asio::use_awaitable); }

constexpr std::string_view connectRefusal = "this proxy serves only Fenra Internet sites on :443";
constexpr std::string_view absoluteRefusal =
    "this proxy serves only Fenra Internet sites over http:// and https://";

// Characters that would end or bend a JavaScript string literal in the PAC text.
bool unsafeInPAC(std::string_view zone) {
  return zone.find_first_of("\"'\\\n") != std::string_view::npos;
}

}  // namespace

bool ProxyCreds::allows(const HttpRequest& req) const {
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

bool inZones(std::string_view name, const std::vector<std::string>& zones) {
  const std::string host = hostOnly(name);
  if (host.empty()) return false;
  for (const auto& z : zones) {
    const std::string zone = hostOnly(z);
    if (zone.empty()) continue;
    if (host == zone) return true;
    if (host.size() > zone.size() && host.ends_with(zone) &&
        host[host.size() - zone.size() - 1] == '.') {
      return true;
    }
  }
  return false;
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
  const std::string proxy = "PROXY " + std::string(proxyAddr) + "; DIRECT";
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

asio::awaitable<void> ProxyFront::ServeHTTP(ProxyExchange& ex) const {
  auto& req = ex.req;
  const std::string_view target(req.target().data(), req.target().size());
  const bool isConnect = req.method() == http::verb::connect;
  auto absolute = isConnect ? boost::system::result<boost::urls::url_view>(
                                  boost::urls::error::not_a_base)  // never an absolute URL
                            : boost::urls::parse_absolute_uri(target);
  const bool hasScheme = !isConnect && absolute.has_value() && absolute->has_scheme();

  if (Auth && (isConnect || hasScheme) && !Auth->allows(req)) {
    auto res = textResponse(req, http::status::proxy_authentication_required,
                            "proxy authentication required");
    res.set(http::field::proxy_authenticate, "Basic realm=\"" + std::string(proxyRealm) + "\"");
    ex.response = std::move(res);
    co_return;
  }
  if (isConnect) {
    co_await connect(ex);
    co_return;
  }
  if (hasScheme) {
    const auto& u = *absolute;
    auto [host, port] = splitHostPortDefault(std::string_view(u.encoded_host_and_port()), "80");
    if (u.scheme() != "http" || port != "80" || !inZones(host, Zones)) {
      ex.response = textResponse(req, http::status::forbidden, absoluteRefusal);
      co_return;
    }
    std::string rest(u.encoded_path());
    if (u.has_query()) rest += "?" + std::string(u.encoded_query());
    if (UpgradeHTTP) {
      HttpResponse res{http::status::temporary_redirect, req.version()};
      res.set(http::field::location, "https://" + host + rest);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      ex.response = std::move(res);
      co_return;
    }
    req.set(http::field::host, host);
    req.target(rest.empty() ? "/" : rest);
    if (!HTTP) {
      ex.response = textResponse(req, http::status::bad_gateway, "no site bridge is configured");
      co_return;
    }
    ex.response = co_await HTTP(req);
    co_return;
  }
  const std::string_view path = target.substr(0, target.find('?'));
  if (Status && !StatusPath.empty() && path == StatusPath) {
    ex.response = co_await Status(req);
    co_return;
  }
  if (path == "/proxy.pac" && !PAC.empty()) {
    HttpResponse res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/x-ns-proxy-autoconfig");
    res.set(http::field::cache_control, "no-store");
    res.body() = PAC;
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    ex.response = std::move(res);
    co_return;
  }
  ex.response = textResponse(req, http::status::bad_request, "not a proxy request");
}

asio::awaitable<void> ProxyFront::connect(ProxyExchange& ex) const {
  const std::string_view authority(ex.req.target().data(), ex.req.target().size());
  auto [host, port] = splitHostPortDefault(authority, "");
  if (port != "443" || !inZones(host, Zones)) {
    ex.response = textResponse(ex.req, http::status::forbidden, connectRefusal);
    co_return;
  }
  if (!ex.sock || !TLS) {
    ex.response = textResponse(ex.req, http::status::internal_server_error,
                               "this server cannot hand over the connection");
    co_return;
  }
  ex.hijacked = true;
  asio::ip::tcp::socket sock = std::move(*ex.sock);
  auto [ec, n] = co_await asio::async_write(sock, asio::buffer(connectEstablished), tok());
  if (ec) {
    error_code ignored;
    sock.close(ignored);
    co_return;
  }
  // What the browser pipelined after the CONNECT (usually the start of its client hello) was
  // read with the request and must reach the TLS front first.
  std::string pending;
  if (ex.buffered && ex.buffered->size() > 0) {
    pending = boost::beast::buffers_to_string(ex.buffered->data());
    ex.buffered->consume(ex.buffered->size());
  }
  co_await TLS->handle(prefixConn(std::move(sock), std::move(pending)));
}

asio::awaitable<void> ProxyFront::serveConn(asio::ip::tcp::socket sock, HttpLimits limits) const {
  Watchdog watchdog(sock.get_executor(), [&sock] {
    error_code ignored;
    sock.close(ignored);
  });
  boost::beast::flat_buffer buf;
  for (bool first = true;; first = false) {
    if (!first && buf.size() == 0) {
      watchdog.arm(limits.idle);
      auto [ec, n] = co_await sock.async_read_some(buf.prepare(4096), tok());
      if (ec) break;
      buf.commit(n);
    }
    watchdog.arm(limits.readHeader);
    http::request_parser<http::string_body> parser;
    parser.body_limit(limits.bodyLimit);
    auto [hec, hn] = co_await http::async_read_header(sock, buf, parser, tok());
    if (hec) {
      if (hec != http::error::end_of_stream && !watchdog.fired() &&
          hec.category() == http::make_error_code(http::error::bad_version).category()) {
        watchdog.arm(limits.idle);
        HttpRequest bad;
        bad.version(11);
        bad.keep_alive(false);
        auto res = textResponse(bad, http::status::bad_request, "400 Bad Request");
        co_await http::async_write(sock, res, tok());
      }
      break;
    }
    ProxyExchange ex;
    if (parser.get().method() != http::verb::connect) {
      watchdog.arm(limits.idle);
      auto [bec, bn] = co_await http::async_read(sock, buf, parser, tok());
      if (bec) break;
    }
    watchdog.disarm();
    ex.req = parser.release();
    ex.sock = &sock;
    ex.buffered = &buf;
    co_await ServeHTTP(ex);
    if (ex.hijacked) co_return;  // the TLS front owned and closed it
    if (!ex.response) break;
    if (!ex.req.keep_alive()) ex.response->keep_alive(false);
    watchdog.arm(limits.idle);
    auto [wec, wn] = co_await http::async_write(sock, *ex.response, tok());
    if (wec || !ex.response->keep_alive()) break;
  }
  watchdog.disarm();
  error_code ignored;
  sock.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  sock.close(ignored);
}

asio::awaitable<Error> serveProxy(std::shared_ptr<const ProxyFront> front,
                                  asio::ip::tcp::acceptor& listener, HttpLimits limits) {
  for (;;) {
    auto strand = asio::make_strand(listener.get_executor());
    auto [ec, sock] = co_await listener.async_accept(strand, tok());
    if (ec && temporaryAcceptError(ec)) {
      // Out of descriptors or buffers: wait for connections to end instead of giving up.
      asio::steady_timer pause(listener.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(tok());
      continue;
    }
    if (ec) co_return connError(ec);
    asio::co_spawn(
        strand,
        [front, limits, s = std::move(sock)]() mutable -> asio::awaitable<void> {
          co_await front->serveConn(std::move(s), limits);
        },
        asio::detached);
  }
}

}  // namespace fenra::bridge
