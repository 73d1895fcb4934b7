// A write to the browser handed to a thread of its own, so that a large body's encryption for the
// browser and the decryption of its next piece from the site run at the same time.
//
// On one network thread a download costs the bridge the site's decryption and the browser's
// encryption one after the other, about as much work as the site and the browser do together,
// so it went at 0.52-0.64 of the site reached directly (bench/download.py, side by side). With
// the browser's part of each piece on the worker while the network thread reads the next one,
// each thread does about one end's work: 0.98-1.05 where the machine had cores to spare, 0.55-0.75
// where every thread waited for a CPU as long as it ran (bench/RESULTS.md, "Large download").
//
// The worker only writes what the connection takes without waiting (writeNow): it never waits
// on a socket, so the wait for it is short and bounded, and the part that must wait for the
// browser is written by the caller afterwards, on its own thread, as any other write.
#pragma once

#include <boost/system/error_code.hpp>
#include <condition_variable>
#include <mutex>

#include "altls/bridge/any_stream.hpp"
#include "altls/bridge/gather_buffers.hpp"

namespace fenra::bridge {

class WriteAhead {
 public:
  WriteAhead() = default;
  // Waits for a write still on the worker: it refers to the stream and the buffers.
  ~WriteAhead();
  WriteAhead(const WriteAhead&) = delete;
  WriteAhead& operator=(const WriteAhead&) = delete;

  // Hands the write of g on s to the worker; s, g's bytes and this stay put until finish. False,
  // with nothing started, when the worker has others' writes waiting: the caller writes itself.
  // Nothing else may use s until finish: the worker uses its TLS connection meanwhile.
  bool start(AnyStream& s, const GatherBuffers& g);
  // Whether a write was started and not finished.
  bool running() const { return running_; }
  // Waits for the write started last and returns what of it is left to write: nothing when it
  // went out whole or failed (ec), the rest when it must wait for the connection (ec empty).
  GatherBuffers finish(boost::system::error_code& ec);

 private:
  friend class AheadWorker;
  void run();  // on the worker
  void wait();

  AnyStream* stream_ = nullptr;
  GatherBuffers bufs_;
  std::size_t written_ = 0;
  boost::system::error_code ec_;
  bool running_ = false;  // the owner's view
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = true;  // under mu_
};

}  // namespace fenra::bridge
