#include "altls/bridge/origin.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl.hpp>
#include <optional>

#include "common/async.hpp"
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

// Replaces the library's chain verification: the leaf's key is the only thing that counts.
int verifyPins(X509_STORE_CTX* store, void* /*arg*/) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* check = ssl ? static_cast<PinCheck*>(SSL_get_ex_data(ssl, pinCheckIndex())) : nullptr;
  if (check == nullptr || check->pins == nullptr) return 0;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) {
    check->err = errorf("%w: the site presented no certificate", Error(kinds::KeyMismatch));
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  unsigned char* der = nullptr;
  const int len = i2d_X509(leaf, &der);
  if (len <= 0) {
    check->err =
        errorf("%w: unreadable certificate: %v", Error(kinds::KeyMismatch), "cannot encode it");
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  const std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  auto spki = spkiOfCertificate(bytes);
  if (!spki) {
    check->err = errorf("%w: unreadable certificate: %v", Error(kinds::KeyMismatch), spki.error());
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  if (check->pins->Matches(*spki)) return 1;
  // A record may carry thousands of pins; the error names the first few.
  check->err = errorf("%w (presented %s, pinned %s)", Error(kinds::KeyMismatch),
                      sources::SpkiDigest(*spki), cutOutside(check->pins->String()));
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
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

asio::awaitable<Result<std::unique_ptr<OriginStream>>> DialOrigin(const Context& parent,
                                                                  Dialer* dialer,
                                                                  std::string address,
                                                                  std::string serverName,
                                                                  sources::PinSet pins) {
  if (pins.Empty()) co_return fail(Error(kinds::NoKey));
  TcpDialer plain;
  if (dialer == nullptr) dialer = &plain;
  // The limit covers the dial and the handshake and goes with this call.
  const Context ctx = parent.deadline() ? parent.child() : parent.withTimeout(originDialLimit);
  struct Release {
    Context c;
    ~Release() { c.cancel(); }
  } release{ctx};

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

  auto [ec] = co_await bound(
      ctx, [&](auto tok) { return stream->async_handshake(asio::ssl::stream_base::client, tok); });
  SSL_set_ex_data(ssl, pinCheckIndex(), nullptr);
  if (!ec) co_return stream;
  stream->lowest_layer().close(ignored);
  if (check.err) co_return fail(*check.err);
  if (auto err = ctx.err()) co_return fail(errorf("%w: %v", Error(kinds::NoAnswer), *err));
  co_return fail(errorf("%w: %v", Error(kinds::NoAnswer), Error(handshakeText(ec))));
}

}  // namespace fenra::bridge
