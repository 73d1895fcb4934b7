// A few threads, each running an io_context of its own, for work that scales by spreading whole
// tasks over threads rather than by passing one task's steps between them: a task started on one
// of them keeps its sockets, timers and steps on that thread to its end.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace fenra {

class IoThreads {
 public:
  // n threads (at least one).
  explicit IoThreads(std::size_t n);
  // Stops (as stop does); the tasks not run to their end are destroyed with their io_contexts.
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // The executor of the next thread in turn. After stop, work given to it never runs.
  boost::asio::any_io_executor next();
  // Stops every thread where it is and waits for it to end. Never from one of these threads.
  void stop();
  std::size_t size() const { return loops_.size(); }

 private:
  struct Loop {
    boost::asio::io_context ioc{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
        ioc.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::mutex stopMu_;
  std::atomic<std::size_t> turn_{0};
};

}  // namespace fenra
