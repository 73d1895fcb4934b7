// Watching a browser connection for going away while the site is asked.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <memory>

#include "altls/bridge/any_stream.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace fenra::bridge {

// Bytes of a following request kept while the browser is watched for going away.
inline constexpr std::size_t maxStash = 64 * 1024;

// Watches the browser connection while the site is asked, so that a browser that goes away
// cancels the request. It first waits for the connection to become readable, which costs no
// read; an end or error then means the browser has gone, and bytes (a following request) are
// read into the session's buffer, after which the watch goes on reading. Plain operations with
// handlers rather than a second coroutine, which would cost more than a quick request itself.
// The handlers run on the session's executor, like the coroutine that starts and stops the
// watch.
class BrowserWatch final : public std::enable_shared_from_this<BrowserWatch> {
 public:
  BrowserWatch(AnyStream& stream, beast::flat_buffer& buffer, Context reqCtx,
               asio::any_io_executor ex)
      : stream_(stream), buffer_(buffer), reqCtx_(std::move(reqCtx)), ex_(std::move(ex)) {}

  void start() {
    if (stopping_) return;
    running_ = true;
    stream_.waitReadable(asio::bind_cancellation_slot(
        stop_.slot(),
        asio::bind_executor(ex_, [self = shared_from_this()](boost::system::error_code ec) {
          self->readable(ec);
        })));
  }

  // Ends the wait or read (when one runs) and waits for it to be over.
  asio::awaitable<void> stop() {
    stopping_ = true;
    if (!running_) co_return;
    stop_.emit(asio::cancellation_type::terminal);
    if (!running_) co_return;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          waiter_ = std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler));
        },
        asio::use_awaitable);
  }

  // Whether the browser connection failed while the site was asked.
  bool browserGone() const { return gone_; }

 private:
  void readable(boost::system::error_code ec) {
    running_ = false;
    if (ec != asio::error::operation_aborted && !stopping_) {
      if (ec || stream_.peerGone()) {
        browserWent();
      } else if (kept_ < maxStash && buffer_.max_size() - buffer_.size() >= readChunk) {
        // With a full stash the request goes on unwatched.
        read();
      }
    }
    wake();
  }

  void read() {
    running_ = true;
    stream_.async_read_some(
        buffer_.prepare(readChunk),
        asio::bind_cancellation_slot(
            stop_.slot(), asio::bind_executor(ex_, [self = shared_from_this()](
                                                       boost::system::error_code ec,
                                                       std::size_t n) { self->finished(ec, n); })));
  }

  void finished(boost::system::error_code ec, std::size_t n) {
    running_ = false;
    if (ec) {
      if (ec != asio::error::operation_aborted && !stopping_) browserWent();
    } else {
      buffer_.commit(n);
      kept_ += n;
      start();
    }
    wake();
  }

  void browserWent() {
    gone_ = true;
    reqCtx_.cancel(Error(kinds::Cancelled));
  }

  void wake() {
    if (!running_ && waiter_) {
      auto w = std::move(waiter_);
      w->resume();
    }
  }

  static constexpr std::size_t readChunk = 4096;
  AnyStream& stream_;
  // Nothing else reads into the session's buffer while the site is asked.
  beast::flat_buffer& buffer_;
  Context reqCtx_;
  asio::any_io_executor ex_;
  std::size_t kept_ = 0;
  asio::cancellation_signal stop_;
  // The coroutine waiting in stop(), held by its own type.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume() = 0;
  };
  template <typename H>
  struct WaiterOf final : Waiter {
    explicit WaiterOf(H h) : handler(std::move(h)) {}
    void resume() override { std::move(handler)(); }
    H handler;
  };
  std::unique_ptr<Waiter> waiter_;
  bool running_ = false;
  bool stopping_ = false;
  bool gone_ = false;
};

// A browser watch that starts once the site has taken watchAfter without answering.
struct LazyWatch {
  AnyStream& stream;
  beast::flat_buffer& buffer;
  Context reqCtx;
  asio::any_io_executor ex;
  std::shared_ptr<BrowserWatch> watch;

  void operator()() {
    watch = std::make_shared<BrowserWatch>(stream, buffer, reqCtx, ex);
    watch->start();
  }
};
inline constexpr auto watchAfter = std::chrono::milliseconds(100);

}  // namespace fenra::bridge
