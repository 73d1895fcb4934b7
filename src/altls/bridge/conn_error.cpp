/*
 * Sorts an error code by asking the narrow questions first: an end or a closed connection, then a
 * reset, then an OpenSSL code, whose reason text it extracts. Whatever is left keeps its plain
 * message.
 */
#include "altls/bridge/conn_error.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <string_view>

namespace fenra::bridge {

namespace asio = boost::asio;

std::string tlsReason(unsigned long code) {
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  std::string_view s(buf);
  // Cuts after the last colon; a text without one is returned whole.
  if (auto c = s.rfind(':'); c != std::string_view::npos) s.remove_prefix(c + 1);
  return std::string(s);
}

Error connError(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return Error(connEOF);
  // The connection ended without TLS's closing message; Asio reports this outside OpenSSL's
  // category, so the test further down would miss it.
  if (ec == asio::ssl::error::stream_truncated) return Error(connUnexpectedEOF);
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
      // The offset is 1000, so alert 48 (unknown ca) arrives as reason 1048.
      return errorf("%w: tls: %s", Error(remoteError), tlsReason(code));
    }
    return Error("tls: " + tlsReason(code));
  }
  return Error(ec.message());
}

}  // namespace fenra::bridge
