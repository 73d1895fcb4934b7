// Whatever a page makes the browser send, a site's server may get from the bridge only
// well-formed requests for itself: never a request for another name, never bytes its own parser
// rejects, and a name outside the zones is never dialled at all. Each input goes as one browser
// connection to each front (one terminated for a site, the proxy's plain listener), then through
// a bridge's pinned dial and connection pool to real TLS servers in this process.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "altls/bridge/bridge.hpp"
#include "altls/bridge/http_server.hpp"
#include "altls/bridge/proxy_front.hpp"
#include "altls/sources/pin.hpp"
#include "common/context.hpp"
#include "support/site_table.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;

constexpr std::string_view kSite = "shop.zarn";

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fronts_fuzz: %s\n", what);
  std::abort();
}

// A throwaway self-signed key for the site; the bridge checks its digest, not its issuer.
struct SiteKey {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();

  SiteKey() {
    require(key != nullptr && cert != nullptr, "no key");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(kSite.data()),
                               static_cast<int>(kSite.size()), -1, 0);
    X509_set_issuer_name(cert, name);
    require(X509_sign(cert, key, EVP_sha256()) > 0, "cannot sign");
  }
  std::string pin() const {
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(key, &der);
    require(n > 0, "no public key");
    std::string spki(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return fenra::sources::SpkiDigest(spki);
  }
};

// A parse error is the bridge's fault. The stream ending or breaking off is not: the bridge
// gives up on a request midway when the browser goes away.
bool harmless(const boost::system::error_code& ec) {
  return ec.category() != make_error_code(http::error::end_of_stream).category() ||
         ec == http::error::end_of_stream || ec == http::error::partial_message;
}

// A site's server: answers every request with a short page after checking that the request
// names this site. A server without a name stands where no request may ever arrive.
struct Site {
  std::string name;
  tcp::acceptor acceptor;

  std::string addr() const {
    return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
};

asio::awaitable<void> serveSite(ssl::stream<tcp::socket> s, const Site& site) {
  boost::system::error_code ec;
  co_await s.async_handshake(ssl::stream_base::server,
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(1024 * 1024);
    parser.body_limit(boost::none);
    co_await http::async_read(s, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      require(harmless(ec), "the site could not parse what the bridge sent");
      co_return;
    }
    const auto& req = parser.get();
    require(beast::iequals(req[http::field::host], site.name),
            "the site was sent a request for another host");
    const bool close = !req.keep_alive() || req.find(http::field::upgrade) != req.end();
    const std::string_view answer =
        close ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"
              : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    co_await asio::async_write(s, asio::buffer(answer),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec || close) co_return;
  }
}

asio::awaitable<void> acceptSite(Site& site, ssl::context& tls) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket sock =
        co_await site.acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;
    require(!site.name.empty(), "the bridge dialled a name it must never reach");
    asio::co_spawn(site.acceptor.get_executor(),
                   serveSite(ssl::stream<tcp::socket>(std::move(sock), tls), site), asio::detached);
  }
}

// The sites, the two fronts and the thread that runs them, made once and shared by every input,
// so the bridges' pools carry over as in a browser:
// - a listener whose connections are terminated for shop.zarn, where another zarn name must
//   get nowhere: its bridge sends other.zarn to the server that must never be reached;
// - the proxy's plain listener, whose bridge sends shop.zarn and other.zarn each to its own
//   server, as absolute http:// requests name them.
// Names outside the zones lead to the server that must never be reached, from both.
struct World {
  asio::io_context io;
  SiteKey key;
  ssl::context tls{ssl::context::tls_server};
  Site shop{std::string(kSite), listener()};
  Site other{"other.zarn", listener()};
  Site never{"", listener()};
  tcp::acceptor terminated = listener();
  tcp::acceptor proxy = listener();
  fenra::Context serving;

  World() {
    require(SSL_CTX_use_certificate(tls.native_handle(), key.cert) == 1 &&
                SSL_CTX_use_PrivateKey(tls.native_handle(), key.key) == 1,
            "site key not taken");
    for (Site* site : {&shop, &other, &never}) {
      asio::co_spawn(io, acceptSite(*site, tls), asio::detached);
    }
    fenra::bridge::ServerLimits limits;
    limits.readHeader = std::chrono::milliseconds(500);
    limits.idle = std::chrono::milliseconds(500);
    auto forShop = bridgeTo({{"shop.zarn", &shop}, {"other.zarn", &never}});
    asio::co_spawn(
        io,
        fenra::bridge::serveListener(terminated, forShop->HandlerFor(shop.name), limits, serving),
        asio::detached);
    auto front = std::make_shared<fenra::bridge::ProxyFront>();
    front->Zones = {"zarn"};
    front->HTTP = bridgeTo({{"shop.zarn", &shop}, {"other.zarn", &other}})->Handler();
    asio::co_spawn(
        io,
        fenra::bridge::serveListener(proxy, fenra::bridge::proxyHandler(front), limits, serving),
        asio::detached);
  }

  tcp::acceptor listener() {
    return tcp::acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }

  std::shared_ptr<fenra::bridge::Bridge> bridgeTo(
      std::initializer_list<std::pair<const char*, Site*>> routes) {
    auto sites = std::make_shared<fenra::test::SiteTable>();
    for (const auto& [name, site] : routes) sites->set(name, {key.pin()}, site->addr());
    for (const char* outside : {"example.com", "127.0.0.1", "localhost"}) {
      sites->set(outside, {key.pin()}, never.addr());
    }
    auto bridge = std::make_shared<fenra::bridge::Bridge>();
    auto policy = std::make_shared<fenra::bridge::OriginPolicy>();
    // The sites here are on loopback addresses.
    policy->AllowLocalAddresses = true;
    policy->Pins = sites;
    policy->Zones = {"zarn"};
    bridge->Policy = policy;
    return bridge;
  }
};

// Never destroyed, and its io_context runs only inside a test call: a thread still serving while
// exit() destroys the process's static objects would find them half gone.
World& world() {
  static World* w = new World();
  return *w;
}

// Sends the bytes as a browser would on one connection, then reads answers until the front
// closes it (it does, at the latest when its idle limit passes). Plain blocking sockets with
// time limits, so a front that never closes shows as a slow input, not a stuck run.
void browse(const tcp::acceptor& listener, std::string_view bytes) {
  const tcp::endpoint front = listener.local_endpoint();
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  require(s >= 0, "no socket");
  const timeval limit{5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  require(::connect(s, front.data(), static_cast<socklen_t>(front.size())) == 0,
          "the front does not accept");
  while (!bytes.empty()) {
    const ssize_t n = ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the bridge may close before it has read everything
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(s, SHUT_WR);
  char sink[16384];
  while (::recv(s, sink, sizeof sink, 0) > 0) {
  }
  ::close(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  World& w = world();
  std::atomic<bool> done = false;
  std::thread browser([&] {
    browse(w.terminated, bytes);
    browse(w.proxy, bytes);
    done = true;
  });
  while (!done) w.io.run_one_for(std::chrono::milliseconds(2));
  browser.join();
  return 0;
}
