// A JSON-RPC relay in front of one real provider: it passes every HTTP request on (each client
// connection on a connection of its own), records each request's body in the order they came,
// and can hold the requests back until released, so that a test sees which calls a lookup sent
// before any answer could have come back.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fenra::test {

class RpcRelay {
 public:
  // target: "http://127.0.0.1:PORT" (plain http on the loopback interface).
  explicit RpcRelay(const std::string& target);
  ~RpcRelay();
  RpcRelay(const RpcRelay&) = delete;
  RpcRelay& operator=(const RpcRelay&) = delete;

  // "http://127.0.0.1:PORT" of the relay.
  std::string url() const;
  // From now on requests wait at the relay (recorded as they arrive) until release.
  void hold();
  void release();
  // The bodies of the requests received so far, in order of arrival.
  std::vector<std::string> bodies() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace fenra::test
