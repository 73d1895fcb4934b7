#include "altls/bridge/origin.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl.hpp>
#include <optional>

#include "common/async.hpp"
#include "common/scope_exit.hpp"
#include "common/text.hpp"

namespace fenra::bridge {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// One DER element: its tag, its whole encoding and its contents.
struct Der {
  unsigned char tag = 0;
  std::string_view whole;
  std::string_view content;
};

// Reads the element at the front of `in` and advances past it. Only single-byte tags and
// definite lengths exist in DER.
std::optional<Der> readDer(std::string_view& in) {
  if (in.size() < 2) return std::nullopt;
  const auto tag = static_cast<unsigned char>(in[0]);
  if ((tag & 0x1f) == 0x1f) return std::nullopt;
  std::size_t pos = 1;
  std::size_t len = static_cast<unsigned char>(in[pos++]);
  if (len & 0x80) {
    const std::size_t n = len & 0x7f;
    if (n == 0 || n > 4 || in.size() < pos + n) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(in[pos++]);
  }
  if (in.size() - pos < len) return std::nullopt;
  Der d{tag, in.substr(0, pos + len), in.substr(pos, len)};
  in.remove_prefix(pos + len);
  return d;
}

// What the verification callback needs to know about its connection.
struct PinCheck {
  const sources::PinSet* pins = nullptr;
  std::optional<Error> err;
};

int pinCheckIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Whether the leaf's key is one of the pins; the failure says what the site presented.
std::optional<Error> leafMismatch(X509* leaf, const sources::PinSet& pins) {
  if (leaf == nullptr) {
    return errorf("%w: the site presented no certificate", Error(kinds::KeyMismatch));
  }
  unsigned char* der = nullptr;
  const int len = i2d_X509(leaf, &der);
  if (len <= 0) {
    return errorf("%w: unreadable certificate: %v", Error(kinds::KeyMismatch), "cannot encode it");
  }
  const std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  auto spki = spkiOfCertificate(bytes);
  if (!spki) {
    return errorf("%w: unreadable certificate: %v", Error(kinds::KeyMismatch), spki.error());
  }
  if (pins.Matches(*spki)) return std::nullopt;
  // A record may carry thousands of pins; the error names the first few.
  return errorf("%w (presented %s, pinned %s)", Error(kinds::KeyMismatch),
                sources::SpkiDigest(*spki), cutOutside(pins.String()));
}

// Replaces the library's chain verification: the leaf's key is the only thing that counts.
int verifyPins(X509_STORE_CTX* store, void* /*arg*/) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* check = ssl ? static_cast<PinCheck*>(SSL_get_ex_data(ssl, pinCheckIndex())) : nullptr;
  if (check == nullptr || check->pins == nullptr) return 0;
  check->err = leafMismatch(X509_STORE_CTX_get0_cert(store), *check->pins);
  if (!check->err) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Where a connection's sessions go: set on the connection for as long as it lives, since a
// TLS 1.3 server sends its tickets after the handshake, while the answers are read.
struct SessionSlot {
  std::shared_ptr<SessionCache> cache;
  std::string host;
  sources::PinSet pins;
  SessionCache::Clock::time_point dialledAt;
  SessionCache::Clock::time_point offeredCheckedAt;  // of the session offered, if any
};

void freeSlot(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/,
              void* /*argp*/) {
  delete static_cast<SessionSlot*>(ptr);
}

int sessionSlotIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSlot);
  return index;
}

// The library's word that the connection has a session to keep (after a TLS 1.2 handshake, or
// for each TLS 1.3 ticket). Taken (1) only for a connection that has a slot, and only of TLS 1.3:
// resuming a TLS 1.2 session reuses its master secret without a new key exchange, so one key
// would open every connection resumed from it; a TLS 1.3 resumption makes a new key share (the
// client never offers resumption without one).
int keepSession(SSL* ssl, SSL_SESSION* session) {
  auto* slot = static_cast<SessionSlot*>(SSL_get_ex_data(ssl, sessionSlotIndex()));
  if (slot == nullptr || SSL_SESSION_get_protocol_version(session) < TLS1_3_VERSION) return 0;
  const auto checkedAt = SSL_session_reused(ssl) != 0 ? slot->offeredCheckedAt : slot->dialledAt;
  slot->cache->put(slot->host, slot->pins, SessionPtr(session), checkedAt);
  return 1;
}

// One client settings object for every origin connection: default versions and suites, no
// application protocols, and the pin check in place of the usual verification.
asio::ssl::context& originTls() {
  static asio::ssl::context* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    SSL_CTX* native = c->native_handle();
    // Peer verification must be on for a failed check to end the handshake; the callback
    // below is the whole of the check.
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(native, verifyPins, nullptr);
    // Sessions are kept by the callers that give a SessionCache, never by the library.
    SSL_CTX_set_session_cache_mode(native,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(native, keepSession);
    // Record buffers stay with their connection (no SSL_MODE_RELEASE_BUFFERS): releasing them
    // between records costs two large allocations per small exchange on a kept-alive
    // connection, against some 34 KiB per idle connection, of which few are kept.
    return c;
  }();
  return *ctx;
}

std::string handshakeText(const boost::system::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    char buf[256];
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
    return std::string("tls: ") + buf;
  }
  if (ec == asio::ssl::error::stream_truncated)
    return "tls: the connection closed during the handshake";
  return ec.message();
}

// Gives the connection its slot for the sessions it gets and the site's newest session checked
// against the same pins.
void offerSession(SSL* ssl, const std::string& host, const sources::PinSet& pins,
                  const Resumption& resume) {
  auto slot = std::make_unique<SessionSlot>(
      SessionSlot{resume.cache, host, pins, SessionCache::Clock::now(), {}});
  auto offer = resume.cache->take(host, pins);
  if (offer.session && SSL_set_session(ssl, offer.session.get()) == 1) {
    slot->offeredCheckedAt = offer.checkedAt;
  }
  if (SSL_set_ex_data(ssl, sessionSlotIndex(), slot.get()) == 1) slot.release();
}

}  // namespace

Error dialFailure(const Error& err) {
  // An address the bridge would not dial is no site failing to answer.
  if (err.is(kinds::LocalAddress)) return err;
  return errorf("%w: %v", Error(kinds::NoAnswer), err);
}

Result<std::string_view> spkiOfCertificate(std::string_view der) {
  const Error bad("malformed DER certificate");
  std::string_view in = der;
  auto cert = readDer(in);
  if (!cert || cert->tag != 0x30) return fail(bad);
  std::string_view certBody = cert->content;
  auto tbs = readDer(certBody);
  if (!tbs || tbs->tag != 0x30) return fail(bad);
  std::string_view t = tbs->content;
  // version [0] (optional), serial, signature algorithm, issuer, validity, subject, key.
  if (!t.empty() && static_cast<unsigned char>(t[0]) == 0xa0 && !readDer(t)) return fail(bad);
  const unsigned char expect[] = {0x02, 0x30, 0x30, 0x30, 0x30};
  for (const unsigned char tag : expect) {
    auto e = readDer(t);
    if (!e || e->tag != tag) return fail(bad);
  }
  auto spki = readDer(t);
  if (!spki || spki->tag != 0x30) return fail(bad);
  return spki->whole;
}

asio::awaitable<Result<tcp::socket>> TcpDialer::DialContext(const Context& ctx, std::string network,
                                                            std::string address) {
  if (network != "tcp")
    co_return fail(Error(format("dial %s %s: unknown network", network, address)));
  std::string host;
  std::string port;
  if (!splitHostPort(address, host, port)) {
    co_return fail(Error(format("dial tcp %s: missing port in address", address)));
  }
  co_return co_await dialTcp(ctx, host, port);
}

asio::awaitable<Result<tcp::socket>> dialFunc::DialContext(const Context& ctx, std::string network,
                                                           std::string address) {
  co_return co_await fn_(ctx, std::move(network), std::move(address));
}

asio::awaitable<Result<std::unique_ptr<OriginStream>>> DialOrigin(
    const Context& parent, Dialer* dialer, std::string address, std::string serverName,
    sources::PinSet pins, Resumption resume) {
  if (pins.Empty()) co_return fail(Error(kinds::NoKey));
  TcpDialer plain;
  if (dialer == nullptr) dialer = &plain;
  // The limit covers the dial and the handshake and goes with this call.
  const Context ctx = parent.deadline() ? parent.child() : parent.withTimeout(originDialLimit);
  const ScopeExit release([&ctx] { ctx.cancel(); });

  auto sock = co_await dialer->DialContext(ctx, "tcp", address);
  if (!sock) co_return fail(dialFailure(sock.error()));
  boost::system::error_code ignored;
  sock->set_option(tcp::no_delay(true), ignored);

  auto stream = std::make_unique<OriginStream>(std::move(*sock), originTls());
  SSL* ssl = stream->native_handle();
  PinCheck check{&pins, std::nullopt};
  SSL_set_ex_data(ssl, pinCheckIndex(), &check);
  if (!serverName.empty()) {
    // The macro form of this call casts in the old style.
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(serverName.c_str()));
  }

  if (resume.cache) offerSession(ssl, serverName, pins, resume);

  auto [ec] = co_await bound(
      ctx, [&](auto tok) { return stream->async_handshake(asio::ssl::stream_base::client, tok); });
  SSL_set_ex_data(ssl, pinCheckIndex(), nullptr);
  if (!ec && resume.cache && SSL_session_reused(ssl) != 0) {
    // No certificate came: the session's own is the one its first handshake checked.
    if (auto err = leafMismatch(SSL_get0_peer_certificate(ssl), pins)) {
      resume.cache->drop(serverName);
      stream->lowest_layer().close(ignored);
      co_return fail(*err);
    }
  }
  if (!ec) {
    if (resume.cache) resume.cache->counted(SSL_session_reused(ssl) != 0);
    co_return stream;
  }
  stream->lowest_layer().close(ignored);
  if (check.err) co_return fail(*check.err);
  if (auto err = ctx.err()) co_return fail(errorf("%w: %v", Error(kinds::NoAnswer), *err));
  co_return fail(errorf("%w: %v", Error(kinds::NoAnswer), Error(handshakeText(ec))));
}

}  // namespace fenra::bridge
