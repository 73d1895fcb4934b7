/*
 * Sends gathered buffers until all are taken or the socket fails or would block, returning the
 * bytes sent even when ec is set: if 6,000 of 10,000 fit, it returns 6,000 with would_block.
 */
#include "altls/bridge/any_stream.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace fenra::bridge {

std::size_t sendNow(int socket, const GatherBuffers& all, boost::system::error_code& ec) {
  ec = {};
  GatherBuffers buffers = all;
  std::size_t sent = 0;
  while (!buffers.empty()) {
    std::array<iovec, 16> iov{};
    for (std::size_t i = 0; i < buffers.count; ++i) {
      iov[i].iov_base = const_cast<void*>(buffers.bufs[i].data());
      iov[i].iov_len = buffers.bufs[i].size();
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = buffers.count;
    // MSG_DONTWAIT keeps even a blocking socket from waiting; MSG_NOSIGNAL turns a closed peer
    // into an error instead of SIGPIPE.
    const ssize_t n = ::sendmsg(socket, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      buffers.consume(static_cast<std::size_t>(n));
      sent += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      ec = errno == EAGAIN || errno == EWOULDBLOCK
               ? asio::error::would_block
               : boost::system::error_code(errno, boost::system::system_category());
      break;
    }
  }
  return sent;
}

}  // namespace fenra::bridge
