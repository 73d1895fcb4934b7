// Waiting for a state that another thread or process reaches and no event announces.
#pragma once

#include <chrono>
#include <thread>

namespace fenra::test {

// Asks cond again every `every` until it holds or `limit` has passed; whether it held.
template <typename Cond>
bool eventually(Cond&& cond, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

}  // namespace fenra::test
