// A byte stream of any kind behind one type: the browser connection as handlers see it (a
// plain socket or a TLS connection), and a site's connection after an upgrade.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "altls/bridge/gather_buffers.hpp"
#include "common/dial.hpp"

namespace fenra::bridge {

namespace beast = boost::beast;

// Sends what a socket takes without waiting, as AnyStream::writeNow does.
std::size_t sendNow(int socket, const GatherBuffers& buffers, boost::system::error_code& ec);

// A byte stream of any kind, usable wherever Asio and Beast want an AsyncReadStream and an
// AsyncWriteStream. One read and one write may run at once, as on the streams it wraps.
class AnyStream {
 public:
  using executor_type = asio::any_io_executor;
  using Handler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  virtual ~AnyStream() = default;
  virtual executor_type get_executor() = 0;
  // Closes the connection beneath: running operations end and later ones fail.
  virtual void close() = 0;
  // The peer's address as "ip:port", or empty.
  virtual std::string remoteAddress() = 0;

  using WaitHandler = asio::any_completion_handler<void(boost::system::error_code)>;
  // Completes when the connection beneath has bytes to read, an end or an error, without reading
  // anything (bytes a TLS layer already holds do not count).
  virtual void waitReadable(WaitHandler handler) = 0;
  // Whether the connection beneath has ended or failed, seen without waiting or reading: a peer
  // that sent bytes instead is still there.
  virtual bool peerGone() = 0;
  // Writes what the connection takes without waiting and returns how many bytes that was. ec is
  // would_block when the rest must wait for an asynchronous write, or the connection's failure.
  virtual std::size_t writeNow(const GatherBuffers& buffers, boost::system::error_code& ec) = 0;
  // Whether a write encrypts (TLS) rather than only copying bytes to the socket.
  virtual bool encrypts() const = 0;

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      if (asio::mutable_buffer(*it).size() > 0) {
        first = *it;
        break;
      }
    }
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) { readSome(b, Handler(std::move(handler))); },
        token, first);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    GatherBuffers g;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && g.count < g.bufs.size(); ++it) {
      asio::const_buffer b(*it);
      if (b.size() > 0) g.bufs[g.count++] = b;
    }
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, GatherBuffers b) { writeSome(b, Handler(std::move(handler))); }, token,
        g);
  }

 protected:
  virtual void readSome(asio::mutable_buffer buffer, Handler handler) = 0;
  virtual void writeSome(GatherBuffers buffers, Handler handler) = 0;
};

// AnyStream over a concrete stream (a socket, or a TLS stream over something).
template <typename S>
class StreamOf final : public AnyStream {
 public:
  template <typename... A>
  explicit StreamOf(A&&... args) : s_(std::forward<A>(args)...) {}
  S& stream() { return s_; }

  executor_type get_executor() override { return s_.get_executor(); }
  void close() override {
    boost::system::error_code ec;
    if constexpr (requires { s_.close(ec); }) {
      s_.close(ec);
    } else {
      beast::get_lowest_layer(s_).close(ec);
    }
  }
  std::string remoteAddress() override {
    boost::system::error_code ec;
    if constexpr (requires { beast::get_lowest_layer(s_).remote_endpoint(ec); }) {
      auto ep = beast::get_lowest_layer(s_).remote_endpoint(ec);
      if (!ec) {
        std::ostringstream out;  // "ip:port", "[v6]:port"
        out << ep;
        return out.str();
      }
    }
    return {};
  }
  void waitReadable(WaitHandler handler) override {
    beast::get_lowest_layer(s_).async_wait(asio::socket_base::wait_read, std::move(handler));
  }
  bool peerGone() override {
    return peekSocket(beast::get_lowest_layer(s_).native_handle()) == SocketPeek::ended;
  }
  std::size_t writeNow(const GatherBuffers& buffers, boost::system::error_code& ec) override {
    if constexpr (requires { s_.writeNow(buffers, ec); }) {
      return s_.writeNow(buffers, ec);
    } else if constexpr (std::is_same_v<S, asio::ip::tcp::socket>) {
      return sendNow(s_.native_handle(), buffers, ec);
    } else {
      ec = asio::error::would_block;
      return 0;
    }
  }
  bool encrypts() const override { return !std::is_same_v<S, asio::ip::tcp::socket>; }

 protected:
  void readSome(asio::mutable_buffer buffer, Handler handler) override {
    s_.async_read_some(buffer, std::move(handler));
  }
  void writeSome(GatherBuffers buffers, Handler handler) override {
    s_.async_write_some(buffers, std::move(handler));
  }

 private:
  S s_;
};

}  // namespace fenra::bridge
