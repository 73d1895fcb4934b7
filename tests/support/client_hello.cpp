/*
 * Runs an OpenSSL client handshake over memory buffers instead of a socket and returns what the
 * client wrote first.
 */
#include "support/client_hello.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

namespace fenra::test {

std::string clientHelloBytes(const std::string& serverName) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  if (!serverName.empty()) {
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(serverName.c_str()));
  }
  SSL_set_connect_state(ssl);
  // Cannot finish, since in holds no server answer, but the hello is in out by then.
  SSL_do_handshake(ssl);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  // Copied before SSL_free, which also frees both BIOs and the buffer behind data.
  std::string bytes(data, static_cast<std::size_t>(n > 0 ? n : 0));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  EXPECT_GT(bytes.size(), 100u);
  return bytes;
}

}  // namespace fenra::test
