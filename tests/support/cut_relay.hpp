// A network that cuts connections: a TCP relay on a loopback port that passes every connection on
// to a target, and after a number of bytes from the target either cuts the connection (both
// sides closed) or stalls it (nothing more passes, the connection stays open until a side goes).
// A stall can also keep to whole TLS records, as a filter that drops every packet once a
// connection has had its share: a record that would go beyond the budget passes not at all, so
// on a kept connection the next answer may get no byte through.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fenra::test {

enum class RelayFault { Cut, Stall, StallWholeRecords };

class CutRelay {
 public:
  // budget: bytes from the target that pass on each connection; 0 passes everything. The relay
  // listens on ip:port (port 0: any free one), and runs on that many threads, each with its own
  // connections (for a benchmark whose one relay thread would be the limit).
  CutRelay(std::string target, RelayFault fault, std::uint64_t budget,
           const std::string& ip = "127.0.0.1", unsigned short port = 0, int threads = 1);
  ~CutRelay();
  CutRelay(const CutRelay&) = delete;
  CutRelay& operator=(const CutRelay&) = delete;

  // "ip:port".
  std::string address() const;
  // Connections accepted, and connections the fault has hit, so far.
  int accepted() const { return accepted_.load(); }
  int hit() const { return hit_.load(); }
  // Changes the budget of connections accepted from now on.
  void setBudget(std::uint64_t budget) { budget_.store(budget); }
  // Stops the relay as SIGSTOP stops a process: from its return on nothing is read, written or
  // accepted (the kernel still completes new TCP handshakes into the backlog), until the relay
  // goes.
  void freeze();
  // CPU seconds the relay's threads have used so far.
  double cpuSeconds();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::atomic<int> accepted_{0};
  std::atomic<int> hit_{0};
  std::atomic<std::uint64_t> budget_;
  RelayFault fault_;
  std::vector<std::thread> threads_;
};

}  // namespace fenra::test
