/*
 * Sends one POST per call and reads the reply, reusing connections where it can. The URL is split
 * into a Target, whose origin string is the key of the idle pool; a call takes a pooled connection
 * or has connect make one, then writes the request and reads header and body in separate steps. A
 * connection returns to the pool only after a complete 200 reply that allows keep-alive; on every
 * other path its owning pointer goes out of scope and closes it. The mutex covers the pool alone,
 * and the counters are atomics.
 */
#include "altls/sources/provider_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <variant>

#include "common/async.hpp"
#include "common/text.hpp"

namespace fenra::sources {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using Plain = asio::ip::tcp::socket;
using Tls = asio::ssl::stream<asio::ip::tcp::socket>;

namespace {

// Idle connections kept per provider origin, and how long one may sit unused before it is
// thought closed by the provider and dropped.
constexpr std::size_t maxIdlePerOrigin = 8;
constexpr auto maxIdleAge = std::chrono::seconds(30);

// Expects the host without brackets: "::1" parses as an address, "[::1]" would not. connect uses
// the result to choose how the certificate is matched.
bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Failures of a reused connection that mean the provider closed it while it sat in the pool.
bool staleConnection(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::ssl::error::stream_truncated;
}

}  // namespace

struct ProviderClient::Conn {
  // Builds the plain or TLS stream in place inside the variant from the remaining arguments.
  template <typename T, typename... A>
  explicit Conn(std::in_place_type_t<T> t, A&&... a) : stream(t, std::forward<A>(a)...) {}
  std::variant<Plain, Tls> stream;
  // Stays with the connection because a read may take in more bytes than the parser has consumed;
  // the next read must start from what is left.
  beast::flat_buffer buf;
  // Set by putIdle and compared by takeIdle; it has no meaning while a call holds the connection.
  Context::Clock::time_point idleSince{};
};

struct ProviderClient::Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
  std::string target;
  std::string auth;  // Basic credentials from the URL, if any
  std::string origin;
};

namespace {

Result<std::string> parseTargetInto(const std::string& url, bool& tls, std::string& host,
                                    std::string& port, std::string& hostHeader, std::string& target,
                                    std::string& auth) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail(Error(parsed.error().message()));
  const auto& u = *parsed;
  const std::string scheme = toLower(u.scheme());
  if (scheme == "https") {
    tls = true;
  } else if (scheme != "http") {
    return fail(Error(format("unsupported protocol scheme %q", std::string(u.scheme()))));
  }
  host = u.host_address();
  if (host.empty()) return fail(Error("no host in the URL"));
  // A colon with nothing after it counts as no port and gets the scheme's default.
  port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (tls ? "443" : "80");
  hostHeader = u.encoded_host_and_port();
  target = u.encoded_target();
  if (target.empty() || target.front() != '/') target.insert(0, "/");
  if (u.has_userinfo()) auth = "Basic " + base64Std(u.user() + ":" + u.password());
  // The default port is written out and the host lower-cased, so URLs with and without ":443"
  // share one pool entry. Credentials are left out; they travel with each request, not with the
  // connection.
  return scheme + "://" + toLower(host) + ":" + port;
}

// Runs op on whichever stream type the connection holds, so post is written once for both. The
// context and connection are references: the caller must await the result while both are alive.
template <typename R, typename Op>
asio::awaitable<R> onStream(const Context& ctx, ProviderClient::Conn& c, Op op) {
  if (auto* s = std::get_if<Plain>(&c.stream)) {
    co_return co_await bound(ctx, [&](auto tok) { return op(*s, tok); });
  }
  auto& s = std::get<Tls>(c.stream);
  co_return co_await bound(ctx, [&](auto tok) { return op(s, tok); });
}

}  // namespace

ProviderClient::ProviderClient(DialFn dial)
    : dial_(std::move(dial)), tls_(asio::ssl::context::tls_client) {
  boost::system::error_code ec;
  // Honours SSL_CERT_FILE and SSL_CERT_DIR. Without roots every TLS provider fails to verify,
  // which reads clearly enough in the error.
  tls_.set_default_verify_paths(ec);
  // Makes an unverifiable certificate fail the handshake itself; connect looks at the verify
  // result only after a failure.
  tls_.set_verify_mode(asio::ssl::verify_peer, ec);
  SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
}

// Defined here, where Conn is complete, because destroying the pool's unique_ptrs needs its full
// type.
ProviderClient::~ProviderClient() = default;

void ProviderClient::closeIdle() {
  std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>> dropped;
  {
    std::lock_guard lock(mu_);
    // The swap empties the pool under the lock, and the sockets close after it is released.
    // Connections in use by a running post are not in the pool, so they are untouched and may be
    // pooled later.
    dropped.swap(idle_);
  }
}

ProviderClientStats ProviderClient::stats() const {
  return {connections_.load(), handshakes_.load(), requests_.load()};
}

std::unique_ptr<ProviderClient::Conn> ProviderClient::takeIdle(const std::string& origin) {
  // Declared outside the locked block so that expired connections are closed after the mutex is
  // released.
  std::vector<std::unique_ptr<Conn>> stale;
  std::unique_ptr<Conn> out;
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(origin);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    const auto now = Context::Clock::now();
    // putIdle appends, so the back is the most recently pooled. With idle ages of 40 s and 5 s,
    // the 5 s one is returned and the older stays until a later call reaches it. An age of exactly
    // 30 s is expired.
    while (!list.empty()) {
      auto c = std::move(list.back());
      list.pop_back();
      if (now - c->idleSince < maxIdleAge) {
        out = std::move(c);
        break;
      }
      stale.push_back(std::move(c));
    }
  }
  return out;
}

void ProviderClient::putIdle(const std::string& origin, std::unique_ptr<Conn> c) {
  c->idleSince = Context::Clock::now();
  std::lock_guard lock(mu_);
  auto& list = idle_[origin];
  // When the list is full, c is not moved from and closes its connection as the function returns.
  if (list.size() < maxIdlePerOrigin) list.push_back(std::move(c));
}

asio::awaitable<Result<std::unique_ptr<ProviderClient::Conn>>> ProviderClient::connect(
    const Context& ctx, const Target& t) {
  // Kept apart from a conditional expression: GCC 12 mishandles co_await inside one.
  Result<Plain> sock = fail(Error("not dialled"));
  if (dial_) {
    sock = co_await dial_(ctx, "tcp", joinHostPort(t.host, t.port));
  } else {
    sock = co_await dialTcp(ctx, t.host, t.port);
  }
  if (!sock) co_return fail(sock.error());
  connections_.fetch_add(1, std::memory_order_relaxed);
  if (!t.tls) co_return std::make_unique<Conn>(std::in_place_type<Plain>, std::move(*sock));

  auto c = std::make_unique<Conn>(std::in_place_type<Tls>, std::move(*sock), tls_);
  auto& s = std::get<Tls>(c->stream);
  SSL* ssl = s.native_handle();
  // The expected identity must be set before the handshake, which does the checking. Server name
  // indication does not allow IP literals, so an address is only matched against the certificate.
  if (isIpLiteral(t.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str());
  } else {
    // The macro form of this call casts in the old style.
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(t.host.c_str()));
    // Without this, a valid certificate issued for any other host would pass.
    SSL_set1_host(ssl, t.host.c_str());
  }
  auto [ec] = co_await bound(
      ctx, [&](auto tok) { return s.async_handshake(asio::ssl::stream_base::client, tok); });
  if (ec) {
    // The context is asked first, so a cancelled or expired call reports that instead of the I/O
    // error it caused.
    if (auto err = ctx.err()) co_return fail(errorf("tls handshake: %w", *err));
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      co_return fail(Error(format("tls: failed to verify the certificate of %s: %s", t.host,
                                  X509_verify_cert_error_string(verify))));
    }
    co_return fail(Error(format("tls handshake: %s", ec.message())));
  }
  handshakes_.fetch_add(1, std::memory_order_relaxed);
  co_return c;
}

asio::awaitable<Result<HttpReply>> ProviderClient::post(const Context& ctx, const std::string& url,
                                                        std::string_view contentType,
                                                        std::string body, std::size_t limit) {
  auto transportErr = [&](const Error& e) { return fail(errorf("Post %q: %w", url, e)); };
  Target t;
  auto origin = parseTargetInto(url, t.tls, t.host, t.port, t.hostHeader, t.target, t.auth);
  if (!origin) co_return transportErr(origin.error());
  t.origin = std::move(*origin);
  // Counted once per call, even if the request is sent twice; a URL that fails to parse is not
  // counted.
  requests_.fetch_add(1, std::memory_order_relaxed);

  http::request<http::string_body> req{http::verb::post, t.target, 11};
  req.set(http::field::host, t.hostHeader);
  req.set(http::field::user_agent, "Fenra-Browser");
  req.set(http::field::content_type, contentType);
  if (!t.auth.empty()) req.set(http::field::authorization, t.auth);
  req.body() = std::move(body);
  // Derives Content-Length from the body, so it must follow the assignment. The request is then
  // left unchanged, which lets a second attempt send it again.
  req.prepare_payload();

  // At most two rounds: the second skips the pool, so reused is false and neither continue can be
  // taken.
  for (int attempt = 0;; ++attempt) {
    // A pooled connection may have been closed by the provider meanwhile; then the request is
    // sent once more on a new one. eth_call reads only, so sending it twice is harmless.
    std::unique_ptr<Conn> c = attempt == 0 ? takeIdle(t.origin) : nullptr;
    const bool reused = c != nullptr;
    if (!c) {
      auto made = co_await connect(ctx, t);
      if (!made) co_return transportErr(made.error());
      c = std::move(*made);
    }
    auto ioErr = [&](const boost::system::error_code& ec) {
      return transportErr(ctxErrOr(ctx, Error(ec.message())));
    };

    auto [wec, wn] = co_await onStream<std::tuple<boost::system::error_code, std::size_t>>(
        ctx, *c, [&](auto& s, auto tok) { return http::async_write(s, req, tok); });
    if (wec) {
      // Any write error on a reused connection earns the retry, while the header read below
      // retries just for the errors staleConnection lists.
      if (reused && !ctx.done()) continue;
      co_return ioErr(wec);
    }

    http::response_parser<http::string_body> parser;
    parser.body_limit(limit);
    auto [hec, hn] = co_await onStream<std::tuple<boost::system::error_code, std::size_t>>(
        ctx, *c,
        [&](auto& s, auto tok) { return http::async_read_header(s, c->buf, parser, tok); });
    HttpReply reply;
    if (hec == http::error::body_limit) {
      // The declared length alone is over the limit: nothing of the body is read.
      reply.status = parser.get().result_int();
      reply.tooLarge = reply.status == 200;
      co_return reply;
    }
    if (hec) {
      if (reused && !ctx.done() && staleConnection(hec)) continue;
      co_return ioErr(hec);
    }
    reply.status = parser.get().result_int();
    if (reply.status != 200) co_return reply;  // the connection goes with its unread body

    // Continues with the same parser and buffer, since the first body bytes may have arrived
    // together with the header.
    auto [bec, bn] = co_await onStream<std::tuple<boost::system::error_code, std::size_t>>(
        ctx, *c, [&](auto& s, auto tok) { return http::async_read(s, c->buf, parser, tok); });
    // Catches bodies without a declared length, such as chunked ones, that outgrow the limit while
    // being read.
    if (bec == http::error::body_limit) {
      reply.tooLarge = true;
      co_return reply;
    }
    // No retry once a header has arrived, even on a reused connection.
    if (bec) co_return ioErr(bec);
    reply.body = std::move(parser.get().body());
    if (parser.keep_alive()) putIdle(t.origin, std::move(c));
    co_return reply;
  }
}

}  // namespace fenra::sources
