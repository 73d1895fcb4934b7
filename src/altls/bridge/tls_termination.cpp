/*
 * Turns an accepted browser connection into a TLS server session that speaks at most http/1.1. One
 * context, set up at construction, serves every handshake, while the leaf is loaded into each
 * session separately, so connections for different hosts can share it. A failed accept closes the
 * stream and returns the cause, which handshakeFailure can then sort into refused, closed or
 * other.
 */
#include "altls/bridge/tls_termination.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/stream_base.hpp>
#include <cerrno>

#include "altls/bridge/conn_error.hpp"
#include "common/async.hpp"

namespace fenra::bridge {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

int selectHttp11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  // ALPN's wire form is a length byte, then the name: 8 + "http/1.1" makes 9 bytes, so the
  // literal's closing NUL is left out. Static because sel may point into it after this returns.
  static const unsigned char ours[] = "\x08http/1.1";
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, ours, sizeof ours - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    // With no protocol in common the handshake goes on without ALPN instead of failing: a browser
    // offering only h2 gets no selection.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Termination::Termination() : ctx_(ssl::context::tls_server) {
  SSL_CTX_set_min_proto_version(ctx_.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_alpn_select_cb(ctx_.native_handle(), selectHttp11, nullptr);
}

// ctx and cert are references held across the handshake's wait, so the caller must keep both alive
// until this completes.
asio::awaitable<Result<std::unique_ptr<TerminatedConn>>> Termination::accept(
    const Context& ctx, std::chrono::steady_clock::duration limit, prefixConn conn,
    const authority::ServerCert& cert) {
  auto stream = std::make_unique<TerminatedConn>(std::move(conn.socket()), ctx_,
                                                 ssl::stream_base::server, conn.prefix());
  auto& tls = stream->stream();
  SSL* s = tls.native_handle();
  // Objects shared with the cached leaf: nothing is parsed per connection.
  const bool loaded = SSL_use_certificate(s, cert.leaf.get()) == 1 &&
                      SSL_use_PrivateKey(s, cert.key.get()) == 1 &&
                      SSL_add1_chain_cert(s, cert.intermediate.get()) == 1;
  if (!loaded) {
    // Takes the reason before the queue is cleared; entries left behind could be blamed on a later
    // OpenSSL call on this thread.
    const auto code = ERR_get_error();
    ERR_clear_error();
    stream->close();
    co_return fail(Error("tls: cannot load the leaf: " + tlsReason(code)));
  }
  auto [ec] = co_await bound(ctx.withTimeout(limit), [&](auto t) {
    return tls.async_handshake(ssl::stream_base::server, std::move(t));
  });
  if (ec) {
    stream->close();
    // Cut by the connection's context (the service ending), the handshake says so; otherwise
    // the browser's end or its time limit decide.
    co_return fail(ctx.done() ? *ctx.err() : connError(ec));
  }
  co_return stream;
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

}  // namespace fenra::bridge
