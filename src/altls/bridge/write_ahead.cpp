#include "altls/bridge/write_ahead.hpp"

#include <boost/asio/error.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <stop_token>
#include <thread>

namespace fenra::bridge {

// The one thread the writes are handed to, started with the first.
class AheadWorker {
 public:
  // Nullptr when the thread cannot be started.
  static AheadWorker* get() {
    static const std::unique_ptr<AheadWorker> worker = []() -> std::unique_ptr<AheadWorker> {
      try {
        return std::make_unique<AheadWorker>();
      } catch (const std::exception&) {
        return nullptr;
      }
    }();
    return worker.get();
  }

  AheadWorker() : thread_([this](std::stop_token stop) { loop(stop); }) {}

  // False when others' writes wait already: the network thread would wait for all of them.
  bool push(WriteAhead* w) {
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= maxWaiting) return false;
      queue_.push_back(w);
    }
    cv_.notify_one();
    return true;
  }

 private:
  // Writes already waiting for the worker beyond which a caller writes itself. Each is one
  // piece (a copy buffer of 64 KiB), a few tens of microseconds of encryption and sending.
  static constexpr std::size_t maxWaiting = 2;

  void loop(std::stop_token stop) {
    for (;;) {
      WriteAhead* w = nullptr;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
        w = queue_.front();
        queue_.pop_front();
      }
      w->run();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<WriteAhead*> queue_;
  std::jthread thread_;  // last: it starts once the rest is made, and stops first
};

WriteAhead::~WriteAhead() { wait(); }

bool WriteAhead::start(AnyStream& s, const GatherBuffers& g) {
  AheadWorker* worker = AheadWorker::get();
  if (worker == nullptr) return false;
  stream_ = &s;
  bufs_ = g;
  written_ = 0;
  ec_ = {};
  {
    std::lock_guard lock(mu_);
    done_ = false;
  }
  if (!worker->push(this)) {
    std::lock_guard lock(mu_);
    done_ = true;
    return false;
  }
  running_ = true;
  return true;
}

GatherBuffers WriteAhead::finish(boost::system::error_code& ec) {
  wait();
  running_ = false;
  GatherBuffers rest = bufs_;
  rest.consume(written_);
  ec = ec_ == boost::asio::error::would_block ? boost::system::error_code() : ec_;
  if (ec) rest = {};
  return rest;
}

void WriteAhead::run() {
  try {
    written_ = stream_->writeNow(bufs_, ec_);
  } catch (...) {  // writeNow reports failures as values; nothing may leave the worker
    ec_ = boost::asio::error::fault;
  }
  // Notified under the lock: once the owner sees done_, this is not touched again.
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_one();
}

void WriteAhead::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return done_; });
}

}  // namespace fenra::bridge
