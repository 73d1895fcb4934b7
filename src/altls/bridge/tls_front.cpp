#include "altls/bridge/tls_front.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <ctime>

#include "altls/bridge/bridge.hpp"
#include "altls/bridge/proxy_front.hpp"
#include "common/async.hpp"
#include "common/text.hpp"

namespace fenra::bridge {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

constexpr auto defaultHandshakeTimeout = 10s;
constexpr auto verifyTimeout = 15s;
// A client hello is one handshake message; a browser's is a few hundred bytes. Anything this
// large is not a hello we want to hold on to.
constexpr std::size_t maxHelloBytes = 64 * 1024;

auto tok() { return asio::as_tuple(asio::use_awaitable); }

std::string tlsReason(unsigned long code) {
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  // "error:0A000418:SSL routines::tlsv1 alert unknown ca" -> the part after the last colon.
  std::string_view s(buf);
  if (auto c = s.rfind(':'); c != std::string_view::npos) s.remove_prefix(c + 1);
  return std::string(s);
}

// --- The client-hello peek ---------------------------------------------------------------------

struct PeekState {
  std::string name;
  bool captured = false;
};

// The first host_name entry of a server_name extension, or empty.
std::string sniFromExtension(const unsigned char* p, std::size_t len) {
  if (len < 2) return {};
  std::size_t listLen = (std::size_t(p[0]) << 8) | p[1];
  std::size_t i = 2;
  const std::size_t end = std::min(len, 2 + listLen);
  while (i + 3 <= end) {
    const unsigned type = p[i];
    const std::size_t n = (std::size_t(p[i + 1]) << 8) | p[i + 2];
    i += 3;
    if (i + n > end) return {};
    if (type == 0) return std::string(reinterpret_cast<const char*>(p + i), n);
    i += n;
  }
  return {};
}

int captureHello(SSL* s, int* alert, void*) {
  auto* st = static_cast<PeekState*>(SSL_get_app_data(s));
  const unsigned char* p = nullptr;
  std::size_t len = 0;
  if (SSL_client_hello_get0_ext(s, TLSEXT_TYPE_server_name, &p, &len) == 1) {
    st->name = sniFromExtension(p, len);
  }
  st->captured = true;
  *alert = SSL_AD_INTERNAL_ERROR;
  return SSL_CLIENT_HELLO_ERROR;
}

SSL_CTX* peekContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_client_hello_cb(c, captureHello, nullptr);
    return c;
  }();
  return ctx;
}

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

Error helloError(const Error& cause) {
  return errorf("%w: could not read the TLS client hello: %v", Error(kinds::NoKey), cause);
}

// --- Leaves ------------------------------------------------------------------------------------

authority::LeafNote notVerifiedNote() {
  return authority::LeafNote{"Fenra: site NOT verified", {"the page explains why"}};
}

std::optional<Instant> notAfter(const X509* cert) {
  if (!cert) return std::nullopt;
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

int selectHttp11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  static const unsigned char ours[] = "\x08http/1.1";
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, ours, sizeof ours - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

// Half-closes the destination when the source ends, so each side sees the other's end. Ends
// with the context too.
template <typename Src>
asio::awaitable<void> copyHalf(const Context& ctx, Src& src, asio::ip::tcp::socket& dst) {
  BoundWaits waits(ctx, co_await asio::this_coro::executor);
  std::array<char, 16 * 1024> buf;
  for (;;) {
    auto [rec, n] =
        co_await waits.run([&](auto t) { return src.async_read_some(asio::buffer(buf), t); });
    if (n > 0) {
      auto [wec, wn] = co_await waits.run(
          [&](auto t) { return asio::async_write(dst, asio::buffer(buf.data(), n), t); });
      if (wec) break;
    }
    if (rec) break;
  }
  error_code ignored;
  dst.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace

Error connError(const error_code& ec) {
  if (ec == asio::error::eof) return Error(connEOF);
  if (ec == ssl::error::stream_truncated) return Error(connUnexpectedEOF);
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
      ec == asio::error::not_connected) {
    return Error(connClosed);
  }
  if (ec == asio::error::connection_reset) return Error::fromErrno("read", "", ECONNRESET);
  if (ec.category() == asio::error::get_ssl_category()) {
    const auto code = static_cast<unsigned long>(ec.value());
    const int reason = ERR_GET_REASON(code);
    // Reasons from this offset on are alerts the peer sent us.
    if (reason >= SSL_AD_REASON_OFFSET) {
      return errorf("%w: tls: %s", Error(remoteError), tlsReason(code));
    }
    return Error("tls: " + tlsReason(code));
  }
  return Error(ec.message());
}

asio::awaitable<Result<PeekedHello>> peekSNI(const Context& ctx, prefixConn& conn) {
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(peekContext()));
  if (!ssl) co_return fail(helloError(Error("tls: out of memory")));
  PeekState state;
  SSL_set_app_data(ssl.get(), &state);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_accept_state(ssl.get());

  PeekedHello hello;
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await bound(
        ctx, [&](auto t) { return conn.async_read_some(asio::buffer(buf), std::move(t)); });
    if (n > 0) {
      hello.recorded.append(buf.data(), n);
      BIO_write(in, buf.data(), static_cast<int>(n));
      ERR_clear_error();
      const int r = SSL_do_handshake(ssl.get());
      // Whatever the TLS layer wanted to send stays here: the browser hears nothing.
      (void)BIO_reset(out);
      if (state.captured) {
        ERR_clear_error();
        hello.serverName = state.name;
        co_return hello;
      }
      if (SSL_get_error(ssl.get(), r) != SSL_ERROR_WANT_READ) {
        const auto code = ERR_peek_last_error();
        ERR_clear_error();
        co_return fail(
            helloError(Error(code ? "tls: " + tlsReason(code) : "tls: not a client hello")));
      }
      if (hello.recorded.size() > maxHelloBytes) {
        co_return fail(helloError(Error("tls: client hello too large")));
      }
    }
    if (ec) co_return fail(helloError(ctxErrOr(ctx, connError(ec))));
  }
}

Error handshakeFailure(const std::string& host, const Error& err) {
  if (err.is(remoteError)) {
    return errorf("%w for %s (%v) — is the ZARN root installed and trusted in that browser?",
                  Error(kinds::Refused), host, err);
  }
  if (err.is(connEOF) || err.is(connUnexpectedEOF) || err.is(connClosed) ||
      err.sysErrno() == ECONNRESET) {
    return errorf("%w (%s)", Error(kinds::Closed), host);
  }
  return errorf("the TLS handshake with the browser failed for %s: %w", host, err);
}

std::string verifiedUnit(const sources::PinSet& pins) {
  std::string k;
  if (!pins.Digests.empty()) {
    const auto& first = pins.Digests.front();
    k = first.size() > 16 ? first.substr(0, 16) + "…" : first;
    if (pins.Digests.size() >= 2) k += format(" (+%d)", pins.Digests.size() - 1);
  }
  return "site matched on-chain key " + k;
}

void TLSFront::fail(const std::string& host, const Error& err) const { Policy->failed(host, err); }

std::size_t TLSFront::cachedCerts() const {
  std::lock_guard lock(certMu_);
  return certs_.size();
}

asio::awaitable<std::pair<authority::LeafNote, bool>> TLSFront::noteFor(std::string host) {
  if (Local.contains(host)) {
    co_return std::pair{
        authority::LeafNote{"Fenra: a page of this computer", {"served by Fenra Browser"}}, true};
  }
  if (!Bridge) co_return std::pair{authority::LeafNote{}, false};
  auto ctx = Context::background().withTimeout(verifyTimeout);
  auto pins = co_await Bridge->Verify(ctx, host);
  if (!pins) co_return std::pair{notVerifiedNote(), false};
  co_return std::pair{
      authority::LeafNote{"Fenra: checked against the blockchain", {verifiedUnit(*pins)}}, true};
}

asio::awaitable<Result<std::shared_ptr<const authority::ServerCert>>> TLSFront::certFor(
    std::string host) {
  if (host.empty())
    co_return fenra::fail(errorf("%w: the browser sent no server name", Error(kinds::NoKey)));
  if (auto hit = cached(host)) co_return hit->cert;
  auto [note, definitive] = co_await noteFor(host);
  co_return issue(host, note, definitive);
}

Result<std::shared_ptr<const authority::ServerCert>> TLSFront::unverifiedCertFor(
    const std::string& host) {
  if (auto hit = cached(host); hit && !hit->verified) return hit->cert;
  return issue(host, notVerifiedNote(), false);
}

std::optional<cachedCert> TLSFront::cached(const std::string& host) const {
  std::lock_guard lock(certMu_);
  auto it = certs_.find(host);
  if (it == certs_.end() || !(clockOf(Now) < it->second.until)) return std::nullopt;
  return it->second;
}

Result<std::shared_ptr<const authority::ServerCert>> TLSFront::issue(
    const std::string& host, const authority::LeafNote& note, bool definitive) {
  if (!CA) return fenra::fail(errorf("%w: no authority for %s", Error(kinds::Outside), host));
  auto issued = CA->IssueNoted(host, note);
  if (!issued) return fenra::fail(issued.error());
  auto cert = std::make_shared<const authority::ServerCert>(std::move(*issued));
  const auto now = clockOf(Now);
  Instant until = now + 1min;
  if (definitive) {
    until = now + 1h;
    if (auto end = notAfter(cert->leaf.get()); end && *end - 1h < until) until = *end - 1h;
  }
  std::lock_guard lock(certMu_);
  if (certs_.size() >= maxCerts) certs_.clear();
  certs_.insert_or_assign(host, cachedCert{cert, until, definitive});
  return cert;
}

ssl::context& TLSFront::serverContext() {
  std::call_once(ctxOnce_, [this] {
    ctx_ = std::make_unique<ssl::context>(ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(ctx_->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_alpn_select_cb(ctx_->native_handle(), selectHttp11, nullptr);
  });
  return *ctx_;
}

asio::awaitable<Error> TLSFront::Serve(asio::ip::tcp::acceptor& listener, ServeScope scope) {
  // Named, not a temporary of the co_await: GCC 12 destroys such temporaries twice.
  ServeSocket serve = [self = shared_from_this(),
                       ctx = scope.connections](asio::ip::tcp::socket s) {
    return self->handle(prefixConn(std::move(s)), ctx);
  };
  auto ended = co_await acceptLoop(listener, scope.accepting, Limits.conns, std::move(serve));
  co_return ended.error();
}

asio::awaitable<void> TLSFront::handle(prefixConn conn, Context parent, std::string tunnelHost) {
  auto self = shared_from_this();
  const Context ctx = parent.child();
  struct Closer {
    prefixConn& c;
    const Context& ctx;
    ~Closer() {
      ctx.cancel();
      error_code ignored;
      c.socket().close(ignored);
    }
  } closer{conn, ctx};

  const auto limit = handshakeLimit();
  auto peeked = co_await peekSNI(ctx.withTimeout(limit), conn);
  if (!peeked) {
    fail("", peeked.error());
    co_return;
  }
  const auto host = hostOnly(peeked->serverName);
  if (host.empty()) {
    fail("", errorf("%w: the connection carried no server name", Error(kinds::NoKey)));
    co_return;
  }
  // One site per connection: the name is checked before it is looked up, issued a leaf or
  // reported anywhere.
  if (!validHostName(host)) {
    fail(tunnelHost, errorf("%w: the TLS server name is not a host name", Error(kinds::NoKey)));
    co_return;
  }
  if (!tunnelHost.empty() && host != tunnelHost) {
    fail(tunnelHost, errorf("%w: the TLS server name %s is not the name the tunnel was opened for",
                            Error(kinds::NoKey), host));
    co_return;
  }
  // The local pages never wait for the chain: when the providers fail, the settings page is
  // where the user repairs them. They come before the zones, which no page host is served in.
  if (Local.contains(host) && CA && CA->Covers(host)) {
    co_await terminate(ctx, std::move(conn), peeked->recorded, host);
    co_return;
  }
  if (!Policy->serves(host)) {
    fail(host, errorf("%w: %s", Error(kinds::Outside), host));
    co_return;
  }
  if (!Policy->Pins) {
    fail(host, errorf("%w: no pin source is configured", Error(kinds::NoKey)));
    co_return;
  }
  auto pins = co_await Policy->Pins->PinsFor(ctx, host);
  const bool covered = CA && CA->Covers(host);
  if (!pins) {
    fail(host, pins.error());
    // A closed connection would hide why: a name the authority covers gets the page that
    // explains the failure (and what to do about it), on a leaf that says it was not verified.
    // Nothing is forwarded on that connection. A passthrough name has no page of ours to show.
    if (covered) co_await terminate(ctx, std::move(conn), peeked->recorded, host, pins.error());
    co_return;
  }
  if (pins->Empty() && !covered) {
    fail(host, errorf("%w: %s", Error(kinds::NoKey), host));
    co_return;
  }
  if (covered) {
    co_await terminate(ctx, std::move(conn), peeked->recorded, host);
    co_return;
  }
  co_await passthrough(ctx, conn, peeked->recorded, host, *pins);
}

asio::awaitable<void> TLSFront::terminate(const Context& ctx, prefixConn conn,
                                          const std::string& recorded, const std::string& host,
                                          std::optional<Error> lookupFailure) {
  if (!Bridge) {
    fail(host, errorf("%w: no bridge is configured for the trusted path", Error(kinds::NoKey)));
    co_return;
  }
  // The name is known from the peek, so the leaf is ready before the browser's hello is
  // replayed into the real handshake.
  // Not a conditional expression: GCC 12 mishandles a co_await inside one.
  Result<std::shared_ptr<const authority::ServerCert>> cert = fenra::fail(Error("no leaf"));
  if (lookupFailure) {
    cert = unverifiedCertFor(host);
  } else {
    cert = co_await certFor(host);
  }
  if (!cert) {
    fail(host, handshakeFailure(host, cert.error()));
    co_return;
  }
  conn.prepend(recorded);
  // The recorded hello and anything read after it are replayed before the socket.
  using TlsConn = StreamOf<TlsSocket>;
  auto stream = std::make_unique<TlsConn>(std::move(conn.socket()), serverContext(),
                                          ssl::stream_base::server, conn.prefix());
  auto& tls = stream->stream();
  SSL* s = tls.native_handle();
  // Objects shared with the cached leaf: nothing is parsed per connection.
  const bool loaded = SSL_use_certificate(s, (*cert)->leaf.get()) == 1 &&
                      SSL_use_PrivateKey(s, (*cert)->key.get()) == 1 &&
                      SSL_add1_chain_cert(s, (*cert)->intermediate.get()) == 1;
  if (!loaded) {
    const auto code = ERR_get_error();
    ERR_clear_error();
    stream->close();
    fail(host, handshakeFailure(host, Error("tls: cannot load the leaf: " + tlsReason(code))));
    co_return;
  }

  const auto limit = handshakeLimit();
  auto [ec] = co_await bound(ctx.withTimeout(limit), [&](auto t) {
    return tls.async_handshake(ssl::stream_base::server, std::move(t));
  });
  if (ec) {
    stream->close();
    // Cut by the connection's context (the service ending), the handshake says so; otherwise
    // the browser's end or its time limit decide.
    fail(host, handshakeFailure(host, ctx.done() ? *ctx.err() : connError(ec)));
    co_return;
  }
  auto local = Local.find(host);
  // The bridge serves only the site the connection was made for.
  HttpHandler handler = local != Local.end() ? local->second
                        : lookupFailure      ? Bridge->FailingHandlerFor(host, *lookupFailure)
                                             : Bridge->HandlerFor(host);
  co_await serveConn(std::move(stream), std::move(handler), Limits, ctx);
}

std::chrono::steady_clock::duration TLSFront::handshakeLimit() const {
  if (HandshakeTimeout > decltype(HandshakeTimeout)::zero()) return HandshakeTimeout;
  return std::chrono::duration_cast<decltype(HandshakeTimeout)>(defaultHandshakeTimeout);
}

asio::awaitable<void> TLSFront::passthrough(const Context& ctx, prefixConn& conn,
                                            const std::string& recorded, const std::string& host,
                                            const sources::PinSet& pins) {
  const OriginPolicy& policy = *Policy;
  auto address = co_await policy.addressOf(ctx, host);
  if (!address) {
    fail(host, address.error());
    co_return;
  }
  {
    PolicyDialer dialer(policy);
    auto probe = co_await DialOrigin(ctx, &dialer, *address, host, pins);
    if (!probe) {
      fail(host, probe.error());
      co_return;
    }
    error_code ignored;
    (*probe)->lowest_layer().close(ignored);
  }
  policy.verified(host, pins);

  // Dialled again by the same rule: a name the system resolves may have changed since the probe.
  auto site = co_await policy.dialSite(ctx, *address);
  if (!site) {
    fail(host, dialFailure(site.error()));
    co_return;
  }
  auto [wec, wn] = co_await asio::async_write(*site, asio::buffer(recorded), tok());
  if (wec) {
    fail(host, errorf("%w: %v", Error(kinds::NoAnswer), connError(wec)));
    error_code ignored;
    site->close(ignored);
    co_return;
  }
  co_await relayBothWays(ctx, conn, *site);
  error_code ignored;
  site->close(ignored);
}

asio::awaitable<void> relayBothWays(const Context& ctx, prefixConn& browser,
                                    asio::ip::tcp::socket& site) {
  using namespace asio::experimental::awaitable_operators;
  co_await (copyHalf(ctx, browser, site) && copyHalf(ctx, site, browser.socket()));
}

}  // namespace fenra::bridge
