// The buffers of one gathering write, and writing them: at once as far as the connection takes
// them, the rest with an asynchronous write.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "common/async.hpp"
#include "common/context.hpp"

namespace fenra::bridge {

namespace asio = boost::asio;

// Up to 16 buffers of one gathering write, held by value so an operation can keep them.
struct GatherBuffers {
  std::array<asio::const_buffer, 16> bufs;
  std::size_t count = 0;
  const asio::const_buffer* begin() const { return bufs.data(); }
  const asio::const_buffer* end() const { return bufs.data() + count; }
  bool empty() const { return count == 0; }
  void add(asio::const_buffer b) { bufs[count++] = b; }
  // Drops the first n bytes.
  void consume(std::size_t n) {
    std::size_t gone = 0;
    while (gone < count && n >= bufs[gone].size()) n -= bufs[gone++].size();
    if (gone > 0) {
      std::copy(bufs.begin() + gone, bufs.begin() + count, bufs.begin());
      count -= gone;
    }
    if (count > 0) bufs[0] += n;
  }
};

// Writes all of `buffers` on a stream that can write without waiting (an AnyStream, a
// TlsSocket), unless ctx has ended: at once as far as the connection takes them, the rest with
// an asynchronous write that `run` binds to a context (run takes the operation's start, like
// bound() or Waits::run).
template <typename Stream, typename Run>
asio::awaitable<boost::system::error_code> writeGather(Stream& s, const Context& ctx,
                                                       GatherBuffers buffers, Run run) {
  if (ctx.done()) co_return asio::error::operation_aborted;
  boost::system::error_code ec;
  buffers.consume(s.writeNow(buffers, ec));
  if (ec != asio::error::would_block || buffers.empty()) co_return ec;
  auto [wec, n] = co_await run([&](auto tok) { return asio::async_write(s, buffers, tok); });
  co_return wec;
}

// writeGather with the asynchronous rest bound to ctx itself.
template <typename Stream>
asio::awaitable<boost::system::error_code> writeGather(Stream& s, const Context& ctx,
                                                       GatherBuffers buffers) {
  co_return co_await writeGather(s, ctx, buffers, [&ctx](auto start) { return bound(ctx, start); });
}

}  // namespace fenra::bridge
