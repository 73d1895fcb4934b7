/*
 * Feeds a connection's bytes through a throwaway OpenSSL server handshake over memory buffers
 * until the client hello is parsed. The hello callback reaches the state of its own read through
 * the SSL's app data, stores the name there and fails the handshake on purpose. So the read loop
 * looks at the captured flag before it treats a handshake error as a failure.
 */
#include "altls/bridge/hello_peek.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>

#include "altls/bridge/conn_error.hpp"
#include "common/async.hpp"
#include "common/openssl_ptr.hpp"

namespace fenra::bridge {

namespace {

namespace asio = boost::asio;

// A client hello is one handshake message; a browser's is a few hundred bytes. Anything this
// large is not a hello we want to hold on to.
constexpr std::size_t maxHelloBytes = 64 * 1024;

struct PeekState {
  std::string name;
  bool captured = false;
};

// The first host_name entry of a server_name extension, or empty.
std::string sniFromExtension(const unsigned char* p, std::size_t len) {
  // For example.com the extension is 00 0e, 00, 00 0b and the 11 letters: listLen is 14, end 16,
  // the type 0, n 11, and the name starts at offset 5.
  if (len < 2) return {};
  std::size_t listLen = (std::size_t(p[0]) << 8) | p[1];
  std::size_t i = 2;
  const std::size_t end = std::min(len, 2 + listLen);
  while (i + 3 <= end) {
    const unsigned type = p[i];
    const std::size_t n = (std::size_t(p[i + 1]) << 8) | p[i + 2];
    i += 3;
    // An entry that claims more bytes than the list holds gives no name instead of a read past the
    // end.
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
  // Set without a name too, so a hello lacking the extension ends the peek with an empty
  // serverName.
  st->captured = true;
  *alert = SSL_AD_INTERNAL_ERROR;
  return SSL_CLIENT_HELLO_ERROR;
}

Error helloError(const Error& cause) {
  return errorf("%w: could not read the TLS client hello: %v", Error(kinds::NoKey), cause);
}

}  // namespace

HelloPeek::HelloPeek() : ctx_(asio::ssl::context::tls_server) {
  SSL_CTX_set_client_hello_cb(ctx_.native_handle(), captureHello, nullptr);
}

asio::awaitable<Result<PeekedHello>> HelloPeek::read(const Context& ctx, prefixConn& conn) const {
  OpenSslPtr<SSL, SSL_free> ssl(SSL_new(ctx_.native_handle()));
  if (!ssl) co_return fail(helloError(Error("tls: out of memory")));
  PeekState state;
  SSL_set_app_data(ssl.get(), &state);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // The SSL now owns both BIOs and frees them with itself; in and out only borrow them.
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_accept_state(ssl.get());

  PeekedHello hello;
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await bound(
        ctx, [&](auto t) { return conn.async_read_some(asio::buffer(buf), std::move(t)); });
    // Bytes that arrive together with an error are parsed first; the error counts only if they
    // complete no hello.
    if (n > 0) {
      hello.recorded.append(buf.data(), n);
      BIO_write(in, buf.data(), static_cast<int>(n));
      // SSL_get_error also consults this thread's error queue, so stale entries must go before the
      // handshake call.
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

}  // namespace fenra::bridge
