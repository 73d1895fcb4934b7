/*
 * Runs one io_context per thread and hands out their executors in rotation. Each loop's work guard
 * keeps run() from returning while idle, so threads last until stop.
 */
#include "common/io_threads.hpp"

#include <algorithm>

namespace fenra {

IoThreads::IoThreads(std::size_t n) {
  for (std::size_t i = 0; i < std::max<std::size_t>(n, 1); ++i) {
    auto loop = std::make_unique<Loop>();
    loop->thread = std::thread([l = loop.get()] { l->ioc.run(); });
    loops_.push_back(std::move(loop));
  }
}

IoThreads::~IoThreads() { stop(); }

void IoThreads::stop() {
  std::lock_guard lock(stopMu_);
  for (auto& l : loops_) {
    l->guard.reset();
    l->ioc.stop();
  }
  for (auto& l : loops_) {
    // Joined threads are skipped, so the destructor may call stop again after an explicit one.
    if (l->thread.joinable()) l->thread.join();
  }
}

boost::asio::any_io_executor IoThreads::next() {
  const std::size_t i = turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[i]->ioc.get_executor();
}

}  // namespace fenra
