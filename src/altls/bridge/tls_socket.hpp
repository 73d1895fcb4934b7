// A TLS client connection whose records pass straight between OpenSSL and the socket.
//
// OpenSSL reads and writes the socket itself (a socket BIO), so a record is copied only by the
// kernel and by the decryption, with no staging buffers in between; whenever OpenSSL wants the
// socket readable or writable, the operation waits for that and tries again. Works as an Asio
// stream for Beast and Asio's composed operations. One read and one write may run at once, on
// one executor (a thread or a strand), as with any Asio stream.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace fenra::bridge {

namespace tls_detail {

// The error an OpenSSL failure stands for, as Asio's own TLS stream reports it.
inline boost::system::error_code failure(int sslError) {
  namespace asio = boost::asio;
  if (sslError == SSL_ERROR_ZERO_RETURN) return asio::error::eof;  // close_notify
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (sslError == SSL_ERROR_SYSCALL && code == 0) {
    if (errno != 0) return {errno, boost::system::system_category()};
    return asio::ssl::error::stream_truncated;  // the peer closed without close_notify
  }
  if (code == 0) return asio::ssl::error::unspecified_system_error;
  if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return asio::ssl::error::stream_truncated;
  }
  return {static_cast<int>(code), asio::error::get_ssl_category()};
}

// One handshake, read or write: try, and wait on the socket for as long as OpenSSL asks to.
// `attempt` returns OpenSSL's result and sets the bytes moved; a handshake completes without a
// count.
template <typename Attempt, bool WithCount>
class Operation {
 public:
  Operation(boost::asio::ip::tcp::socket& sock, SSL* ssl, Attempt attempt)
      : sock_(sock), ssl_(ssl), attempt_(std::move(attempt)) {}

  template <typename Self>
  void operator()(Self& self, boost::system::error_code waited = {}) {
    if (result_) {  // finished during the initiating call, now completed from the executor
      done(self, result_->first, result_->second);
      return;
    }
    if (waited) {
      done(self, waited, 0);
      return;
    }
    std::size_t moved = 0;
    ERR_clear_error();
    errno = 0;
    const int r = attempt_(ssl_, moved);
    if (r == 1) return finish(self, {}, moved);
    const int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      started_ = true;
      sock_.async_wait(err == SSL_ERROR_WANT_READ ? boost::asio::socket_base::wait_read
                                                  : boost::asio::socket_base::wait_write,
                       std::move(self));
      return;
    }
    finish(self, failure(err), 0);
  }

 private:
  template <typename Self>
  void finish(Self& self, boost::system::error_code ec, std::size_t n) {
    if (started_) {
      done(self, ec, n);
      return;
    }
    // Never complete inside the call that started the operation.
    result_.emplace(ec, n);
    boost::asio::post(sock_.get_executor(), std::move(self));
  }

  template <typename Self>
  static void done(Self& self, boost::system::error_code ec, std::size_t n) {
    if constexpr (WithCount) {
      self.complete(ec, n);
    } else {
      self.complete(ec);
    }
  }

  boost::asio::ip::tcp::socket& sock_;
  SSL* ssl_;
  Attempt attempt_;
  bool started_ = false;
  std::optional<std::pair<boost::system::error_code, std::size_t>> result_;
};

}  // namespace tls_detail

class TlsSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using lowest_layer_type = boost::asio::ip::tcp::socket;
  using next_layer_type = boost::asio::ip::tcp::socket;

  // A client over a connected socket; the handshake is still to be made.
  TlsSocket(boost::asio::ip::tcp::socket sock, boost::asio::ssl::context& ctx)
      : sock_(std::move(sock)), ssl_(SSL_new(ctx.native_handle())) {
    if (!ssl_) throw std::bad_alloc();
    boost::system::error_code ignored;
    sock_.non_blocking(true, ignored);
    BIO* bio = BIO_new_socket(static_cast<int>(sock_.native_handle()), BIO_NOCLOSE);
    if (bio == nullptr) throw std::bad_alloc();
    SSL_set_bio(ssl_.get(), bio, bio);
    SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Each read of the socket takes what has arrived, several records at a time, instead of a
    // record's header and then its body.
    SSL_set_read_ahead(ssl_.get(), 1);
    SSL_set_default_read_buffer_len(ssl_.get(), 64 * 1024);
    SSL_set_connect_state(ssl_.get());
  }
  TlsSocket(TlsSocket&&) noexcept = default;
  TlsSocket& operator=(TlsSocket&&) noexcept = default;

  SSL* native_handle() { return ssl_.get(); }
  executor_type get_executor() { return sock_.get_executor(); }
  lowest_layer_type& lowest_layer() { return sock_; }
  next_layer_type& next_layer() { return sock_; }

  template <typename Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type, Token&& token) {
    return start<false>([](SSL* s, std::size_t&) { return SSL_do_handshake(s); },
                        std::forward<Token>(token));
  }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    const boost::asio::mutable_buffer b = first(buffers);
    return start<true>(
        [b](SSL* s, std::size_t& n) {
          return b.size() == 0 ? 1 : SSL_read_ex(s, b.data(), b.size(), &n);
        },
        std::forward<Token>(token));
  }

  // Reads what can be read without waiting: decrypted records already here or arriving on the
  // socket, up to the buffer's size. 0 when nothing is there or the connection has ended or
  // failed (a read that follows reports which).
  std::size_t readAvailable(boost::asio::mutable_buffer b) {
    auto* p = static_cast<char*>(b.data());
    std::size_t got = 0;
    while (got < b.size()) {
      std::size_t n = 0;
      ERR_clear_error();
      if (SSL_read_ex(ssl_.get(), p + got, b.size() - got, &n) != 1) {
        ERR_clear_error();
        break;
      }
      got += n;
    }
    return got;
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    const boost::asio::const_buffer b = first(buffers);
    return start<true>(
        [b](SSL* s, std::size_t& n) {
          return b.size() == 0 ? 1 : SSL_write_ex(s, b.data(), b.size(), &n);
        },
        std::forward<Token>(token));
  }

 private:
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };

  template <typename Buffers>
  static auto first(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (it->size() > 0) return *it;
    }
    return typename std::decay_t<decltype(*boost::asio::buffer_sequence_begin(buffers))>();
  }

  template <bool WithCount, typename Attempt, typename Token>
  auto start(Attempt attempt, Token&& token) {
    using Signature = std::conditional_t<WithCount, void(boost::system::error_code, std::size_t),
                                         void(boost::system::error_code)>;
    return boost::asio::async_compose<Token, Signature>(
        tls_detail::Operation<Attempt, WithCount>(sock_, ssl_.get(), std::move(attempt)), token,
        sock_);
  }

  boost::asio::ip::tcp::socket sock_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

}  // namespace fenra::bridge
