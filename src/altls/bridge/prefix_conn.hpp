// A browser connection whose first bytes were already read elsewhere (by the proxy's request
// reader or by the client-hello peek) and must be read again by whoever takes it over.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <string>

namespace fenra::bridge {

// Reads return the prefix first, without touching the socket, then go to the socket; writes
// always go to the socket. Works as an Asio stream, so TLS and HTTP layers run over it.
class prefixConn {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using lowest_layer_type = boost::asio::ip::tcp::socket;
  using next_layer_type = boost::asio::ip::tcp::socket;

  explicit prefixConn(boost::asio::ip::tcp::socket sock, std::string prefix = {})
      : sock_(std::move(sock)), prefix_(std::move(prefix)) {}

  executor_type get_executor() { return sock_.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return sock_; }
  lowest_layer_type& lowest_layer() { return sock_; }
  next_layer_type& next_layer() { return sock_; }
  const std::string& prefix() const { return prefix_; }
  // A recorded prefix may be put back in front of what is still unread.
  void prepend(const std::string& bytes) { prefix_.insert(0, bytes); }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& bufs) {
          if (prefix_.empty()) {
            sock_.async_read_some(bufs, std::move(handler));
            return;
          }
          const std::size_t n =
              boost::asio::buffer_copy(bufs, boost::asio::buffer(prefix_.data(), prefix_.size()));
          prefix_.erase(0, n);
          // Completes through the handler's own executor, never inline.
          boost::asio::post(
              sock_.get_executor(),
              boost::asio::append(std::move(handler), boost::system::error_code{}, n));
        },
        token, buffers);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return sock_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  boost::asio::ip::tcp::socket sock_;
  std::string prefix_;
};

}  // namespace fenra::bridge
