// A TLS connection (either end) whose records pass straight between OpenSSL and the socket.
//
// OpenSSL reads and writes the socket itself (a socket BIO), so a record is copied only by the
// kernel and by the decryption, with no staging buffers in between. A read that has to wait
// receives the first bytes that arrive into a small landing buffer, which OpenSSL takes before
// reading the socket again; any other operation that must wait waits for the socket to be
// readable or writable, then tries again. Works as an Asio stream for Beast and Asio's composed
// operations. One read and one write may run at once, on one executor (a thread or a strand),
// as with any Asio stream.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/openssl_ptr.hpp"

namespace fenra::bridge {

namespace tls_detail {

// Empties this thread's OpenSSL error queue before a read or write, so that SSL_get_error
// speaks of that call alone. Usually it is empty already: looking costs far less than clearing
// all of its slots, which the per-record paths would otherwise pay every time.
inline void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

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

// The socket as OpenSSL sees it, and the bytes a read that waited for the socket received
// for OpenSSL. A read waits by receiving, as Asio does it (a plain wait for readability costs an
// epoll_ctl call every time); OpenSSL then takes those bytes first.
struct SocketIo {
  static constexpr std::size_t landingSize = 4096;
  int fd = -1;  // -1 once the socket is closed
  // Made for the first receive, given back while the connection rests; not zeroed: only bytes
  // received into it are read.
  std::unique_ptr<char[]> landed;
  std::size_t begin = 0;
  std::size_t end = 0;
  // Bytes received from the socket so far: whether anything arrives while a header is awaited.
  std::uint64_t received = 0;
  // The record being sent is not the last of its write: the kernel may hold it back (MSG_MORE)
  // to send it with the next one, until a send without the flag pushes them out together.
  bool more = false;

  boost::asio::mutable_buffer landing() {
    if (!landed) landed = std::make_unique_for_overwrite<char[]>(landingSize);
    return {landed.get(), landingSize};
  }
};

// OpenSSL's reads and writes: the landed bytes, then plain recv; send without SIGPIPE when the
// peer has gone (it then fails with EPIPE like any other write).
struct SocketBio {
  static SocketIo& io(BIO* b) { return *static_cast<SocketIo*>(BIO_get_data(b)); }
  static int fd(BIO* b) { return io(b).fd; }

  static int write(BIO* b, const char* in, std::size_t len, std::size_t* written) {
    BIO_clear_retry_flags(b);
    const ssize_t n = ::send(fd(b), in, len, MSG_NOSIGNAL | (io(b).more ? MSG_MORE : 0));
    if (n >= 0) {
      *written = static_cast<std::size_t>(n);
      return 1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
    return 0;
  }

  static int read(BIO* b, char* out, std::size_t len, std::size_t* got) {
    BIO_clear_retry_flags(b);
    if (SocketIo& s = io(b); s.begin < s.end) {
      const std::size_t n = std::min(len, s.end - s.begin);
      std::memcpy(out, s.landed.get() + s.begin, n);
      s.begin += n;
      *got = n;
      return 1;
    }
    const ssize_t n = ::recv(fd(b), out, len, 0);
    if (n > 0) {
      *got = static_cast<std::size_t>(n);
      io(b).received += *got;
      return 1;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      BIO_set_retry_read(b);
    }
    return 0;  // 0 bytes: the peer has closed its side
  }

  static long ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

  static int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static const BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "fenra socket");
      BIO_meth_set_write_ex(made, write);
      BIO_meth_set_read_ex(made, read);
      BIO_meth_set_ctrl(made, ctrl);
      BIO_meth_set_create(made, create);
      return made;
    }();
    return m;
  }

  static BIO* make(SocketIo* io) {
    BIO* b = BIO_new(method());
    if (b != nullptr) BIO_set_data(b, io);
    return b;
  }
};

// Bytes read from the socket before the TLS connection began (a recorded client hello and what
// followed it): OpenSSL reads them first from memory, then the socket itself.
struct Replay {
  BIO* socketBio = nullptr;  // the socket's BIO, to read from once the bytes are used up
  bool done = true;

  // Moves reading over to the socket when the remembered bytes are used up; true if it did.
  bool advance(SSL* ssl) {
    if (done || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0) return false;
    BIO_up_ref(socketBio);  // one reference for reading, the other stays with writing
    SSL_set0_rbio(ssl, socketBio);
    done = true;
    return true;
  }
};

// One handshake, read or write: try, and wait on the socket for as long as OpenSSL asks to.
// `attempt` returns OpenSSL's result and sets the bytes moved; a handshake completes without a
// count. A read (Receives) waits by receiving the next bytes for OpenSSL; the others wait for
// the socket, as a write and a read may run at once.
template <typename Attempt, bool WithCount, bool Receives>
class Operation {
 public:
  // receiveFirst: OpenSSL holds nothing to read, so its attempt would only find the socket
  // empty; the read receives first.
  Operation(boost::asio::ip::tcp::socket& sock, SSL* ssl, Replay& replay, SocketIo& io,
            Attempt attempt, bool receiveFirst = false)
      : sock_(sock),
        ssl_(ssl),
        replay_(replay),
        io_(io),
        attempt_(std::move(attempt)),
        receiveFirst_(receiveFirst) {}

  // A receive for OpenSSL ended. At the end of the stream OpenSSL reads the socket again and
  // sees the end itself.
  template <typename Self>
  void operator()(Self& self, boost::system::error_code ec, std::size_t n) {
    if (ec && ec != boost::asio::error::eof) {
      done(self, ec, 0);
      return;
    }
    io_.begin = 0;
    io_.end = n;
    io_.received += n;
    (*this)(self);
  }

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
    if (Receives && std::exchange(receiveFirst_, false)) {
      started_ = true;
      sock_.async_receive(io_.landing(), std::move(self));
      return;
    }
    std::size_t moved = 0;
    int r = 0;
    int err = SSL_ERROR_NONE;
    do {
      clearErrors();
      errno = 0;
      r = attempt_(ssl_, moved);
      if (r == 1) return finish(self, {}, moved);
      err = SSL_get_error(ssl_, r);
    } while (err == SSL_ERROR_WANT_READ && replay_.advance(ssl_));
    if (Receives && err == SSL_ERROR_WANT_READ && io_.begin == io_.end) {
      started_ = true;
      sock_.async_receive(io_.landing(), std::move(self));
      return;
    }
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
  Replay& replay_;
  SocketIo& io_;
  Attempt attempt_;
  bool receiveFirst_;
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
      : TlsSocket(std::move(sock), ctx, boost::asio::ssl::stream_base::client, {}) {}

  // Either end over a connected socket; a server reads `replay` (bytes already taken from the
  // socket, such as a recorded client hello) before the socket.
  TlsSocket(boost::asio::ip::tcp::socket sock, boost::asio::ssl::context& ctx,
            boost::asio::ssl::stream_base::handshake_type side, const std::string& replay)
      : sock_(std::move(sock)),
        io_(std::make_unique_for_overwrite<tls_detail::SocketIo>()),
        ssl_(SSL_new(ctx.native_handle())) {
    if (!ssl_) throw std::bad_alloc();
    boost::system::error_code ignored;
    sock_.non_blocking(true, ignored);
    io_->fd = static_cast<int>(sock_.native_handle());
    BIO* bio = tls_detail::SocketBio::make(io_.get());
    if (bio == nullptr) throw std::bad_alloc();
    if (replay.empty()) {
      SSL_set_bio(ssl_.get(), bio, bio);
    } else {
      BIO* copy = BIO_new(BIO_s_mem());
      if (copy == nullptr || BIO_write(copy, replay.data(), static_cast<int>(replay.size())) !=
                                 static_cast<int>(replay.size())) {
        BIO_free(copy);
        BIO_free(bio);
        throw std::bad_alloc();
      }
      BIO_set_mem_eof_return(copy, -1);  // used up means "wait", not "ended"
      SSL_set_bio(ssl_.get(), copy, bio);
      replay_ = tls_detail::Replay{bio, false};
    }
    SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Each read of the socket takes what has arrived, several records at a time, instead of a
    // record's header and then its body.
    SSL_set_read_ahead(ssl_.get(), 1);
    if (side == boost::asio::ssl::stream_base::client) {
      SSL_set_default_read_buffer_len(ssl_.get(), 64 * 1024);
      SSL_set_connect_state(ssl_.get());
    } else {
      SSL_set_accept_state(ssl_.get());
    }
  }
  TlsSocket(TlsSocket&&) noexcept = default;
  TlsSocket& operator=(TlsSocket&&) noexcept = default;

  SSL* native_handle() { return ssl_.get(); }
  // Bytes received from the socket so far, handshake included.
  std::uint64_t received() const { return io_->received; }
  executor_type get_executor() { return sock_.get_executor(); }
  lowest_layer_type& lowest_layer() { return sock_; }
  next_layer_type& next_layer() { return sock_; }

  template <typename Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type, Token&& token) {
    return start<false, false>([](SSL* s, std::size_t&) { return SSL_do_handshake(s); },
                               std::forward<Token>(token));
  }

  // Gives OpenSSL's record buffers back unless they hold bytes not yet taken or not yet sent;
  // the next read or write makes them again. Also while a read waits: it waits by receiving
  // into a place of its own.
  void releaseBuffers() { SSL_free_buffers(ssl_.get()); }

  // For a connection whose wait for its next request has gone on for a while: gives OpenSSL's
  // record buffers back and ends that wait (with operation_aborted; resting() then says why),
  // so that the next async_wait_readable waits without the landing buffer either. It costs the
  // wake-up one system call more, which only a quiet connection pays.
  void rest() {
    releaseBuffers();
    resting_ = true;
    boost::system::error_code ignored;
    sock_.cancel(ignored);
  }
  bool resting() const { return resting_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    const boost::asio::mutable_buffer b = first(buffers);
    const bool receiveFirst = b.size() > 0 && replay_.done && io_->begin == io_->end &&
                              SSL_is_init_finished(ssl_.get()) && !SSL_has_pending(ssl_.get());
    return start<true, true>(
        [b](SSL* s, std::size_t& n) {
          return b.size() == 0 ? 1 : SSL_read_ex(s, b.data(), b.size(), &n);
        },
        std::forward<Token>(token), receiveFirst);
  }

  // Completes once a read would find something: bytes from the peer, or the end or failure of
  // the connection (which the read after it reports). Waits as a read does, receiving into the
  // landing buffer, so that the caller holds no buffer of its own while the connection is quiet.
  // A connection that rests (see rest) waits for the socket alone, with no buffer at all.
  template <typename Token>
  auto async_wait_readable(Token&& token) {
    if (std::exchange(resting_, false) && io_->begin == io_->end) {
      io_->landed.reset();
      return sock_.async_wait(boost::asio::socket_base::wait_read, std::forward<Token>(token));
    }
    const bool receiveFirst = replay_.done && io_->begin == io_->end &&
                              SSL_is_init_finished(ssl_.get()) && !SSL_has_pending(ssl_.get());
    return start<false, true>([](SSL*, std::size_t&) { return 1; }, std::forward<Token>(token),
                              receiveFirst);
  }

  // One read without waiting, as a read that finds bytes at hand makes it: at most a record's
  // worth, with no system call beyond what the bytes need. ec is would_block when no whole
  // record has come yet (async_read_some then waits for the rest); any other ec is the end or
  // failure of the connection, which must not be taken for "nothing yet": the wait before it
  // has already taken the socket's readiness, so a read that waits after an end never wakes.
  std::size_t readNow(boost::asio::mutable_buffer b, boost::system::error_code& ec) {
    ec = {};
    std::size_t n = 0;
    tls_detail::clearErrors();
    errno = 0;
    int err = SSL_ERROR_NONE;
    do {
      if (SSL_read_ex(ssl_.get(), b.data(), b.size(), &n) == 1) return n;
      err = SSL_get_error(ssl_.get(), 0);
    } while (err == SSL_ERROR_WANT_READ && replay_.advance(ssl_.get()));
    const bool later = err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
    ec = later ? boost::asio::error::would_block : tls_detail::failure(err);
    tls_detail::clearErrors();
    return 0;
  }

  // Reads what can be read without waiting: decrypted records already here or arriving on the
  // socket, up to the buffer's size. 0 when nothing is there or the connection has ended or
  // failed (a read that follows reports which).
  std::size_t readAvailable(boost::asio::mutable_buffer b) {
    std::size_t got = 0;
    boost::system::error_code ec;
    while (got < b.size() && !ec) got += readNow(b + got, ec);
    return got;
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    const boost::asio::const_buffer b = nextWrite(buffers, waitingGather_);
    const bool more = boost::asio::buffer_size(buffers) > recordSize;
    return start<true, false>(
        [b, more, io = io_.get()](SSL* s, std::size_t& n) {
          return b.size() == 0 ? 1 : writeRecord(s, *io, b, more, n);
        },
        std::forward<Token>(token));
  }

  // Writes what the connection takes without waiting and returns how many bytes that was. When
  // some must wait, ec is would_block: write the rest (the same bytes from where this stopped)
  // with async_write_some. Any other ec is the connection's failure.
  template <typename ConstBuffers>
  std::size_t writeNow(const ConstBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    boost::beast::buffers_suffix<ConstBuffers> rest(buffers);
    std::size_t total = 0;
    thread_local std::unique_ptr<char[]> gather;
    for (;;) {
      const boost::asio::const_buffer b = nextWrite(rest, gather);
      if (b.size() == 0) return total;
      std::size_t n = 0;
      tls_detail::clearErrors();
      errno = 0;
      if (writeRecord(ssl_.get(), *io_, b, boost::asio::buffer_size(rest) > recordSize, n) != 1) {
        const int err = SSL_get_error(ssl_.get(), 0);
        ec = err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ
                 ? boost::asio::error::would_block
                 : tls_detail::failure(err);
        return total;
      }
      rest.consume(n);
      total += n;
    }
  }

  // Ends the connection beneath. OpenSSL keeps no hold on the socket afterwards: a later read
  // or write fails instead of reaching a socket that has reused the number.
  void close(boost::system::error_code& ec) {
    io_->fd = -1;
    io_->begin = io_->end = 0;
    sock_.close(ec);
  }

 private:
  // The most plaintext one record carries: each SSL_write_ex sends one record
  // (SSL_MODE_ENABLE_PARTIAL_WRITE).
  static constexpr std::size_t recordSize = SSL3_RT_MAX_PLAIN_LENGTH;

  // Sends one record of b; `more` when the write goes on past it. A body's 64 KiB piece then
  // leaves as one segment of four records instead of four segments, each of which woke the
  // reader: in three side-by-side runs of a large download the bridge's CPU per MiB was 0-19 %
  // lower (bench/RESULTS.md, "Large download").
  static int writeRecord(SSL* s, tls_detail::SocketIo& io, boost::asio::const_buffer b, bool more,
                         std::size_t& n) {
    io.more = more;
    const int r = SSL_write_ex(s, b.data(), b.size(), &n);
    io.more = false;
    return r;
  }

  // What the next record of a write carries: the first piece, or several small pieces (a header
  // and a short body) put together in `gather`, made on first need, so that they go out in one
  // send and the peer wakes once. A write that waits gathers the same bytes again into its own.
  template <typename ConstBuffers>
  static boost::asio::const_buffer nextWrite(const ConstBuffers& buffers,
                                             std::unique_ptr<char[]>& gather) {
    boost::asio::const_buffer b = first(buffers);
    if (b.size() < gatherSize && boost::asio::buffer_size(buffers) > b.size()) {
      if (!gather) gather = std::make_unique_for_overwrite<char[]>(gatherSize);
      const std::size_t n =
          boost::asio::buffer_copy(boost::asio::buffer(gather.get(), gatherSize), buffers);
      b = boost::asio::const_buffer(gather.get(), n);
    }
    return b;
  }

  template <typename Buffers>
  static auto first(const Buffers& buffers) {
    using Buffer = std::decay_t<decltype(*boost::asio::buffer_sequence_begin(buffers))>;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const Buffer b = *it;
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  template <bool WithCount, bool Receives, typename Attempt, typename Token>
  auto start(Attempt attempt, Token&& token, bool receiveFirst = false) {
    using Signature = std::conditional_t<WithCount, void(boost::system::error_code, std::size_t),
                                         void(boost::system::error_code)>;
    return boost::asio::async_compose<Token, Signature>(
        tls_detail::Operation<Attempt, WithCount, Receives>(sock_, ssl_.get(), replay_, *io_,
                                                            std::move(attempt), receiveFirst),
        token, sock_);
  }

  boost::asio::ip::tcp::socket sock_;
  // Where OpenSSL's BIOs find the socket; on the heap, so that it stays put when this moves,
  // and made before (and gone after) the SSL object that refers to it.
  std::unique_ptr<tls_detail::SocketIo> io_;
  OpenSslPtr<SSL, SSL_free> ssl_;
  tls_detail::Replay replay_;  // operations refer to it, like to sock_: no move while one runs
  // Where small pieces of a write that waits are put together, unchanged until it completes.
  // Writes that need no wait gather on their thread's own piece.
  static constexpr std::size_t gatherSize = 16384;
  std::unique_ptr<char[]> waitingGather_;
  bool resting_ = false;
};

}  // namespace fenra::bridge
