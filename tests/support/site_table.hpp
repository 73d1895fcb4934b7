// Pins and addresses given per host, as the chain would give them, for tests and benchmarks that
// are not about the chain itself.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "altls/sources/pin.hpp"

namespace fenra::test {

class SiteTable final : public sources::PinSource, public sources::AddrSource {
 public:
  void set(const std::string& host, std::vector<std::string> pins, std::string addr) {
    std::lock_guard lock(mu_);
    sites_[host] = {std::move(pins), std::move(addr)};
  }
  boost::asio::awaitable<Result<sources::PinSet>> PinsFor(const Context&,
                                                          std::string_view name) override {
    std::lock_guard lock(mu_);
    sources::PinSet set;
    if (auto it = sites_.find(std::string(name)); it != sites_.end()) {
      set.Digests = it->second.first;
    }
    co_return set;
  }
  sources::AddrSource* addresses() override { return this; }
  boost::asio::awaitable<Result<std::string>> AddrFor(const Context&,
                                                      std::string_view name) override {
    std::lock_guard lock(mu_);
    auto it = sites_.find(std::string(name));
    if (it == sites_.end()) co_return fail(errorf("%w: %s", Error(kinds::NotResolved), name));
    co_return it->second.second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<std::vector<std::string>, std::string>> sites_;
};

// One site's pin and address for every name asked, without a lock: for benchmarks, where the
// source must cost nothing beside the path measured.
class OneSite final : public sources::PinSource, public sources::AddrSource {
 public:
  OneSite(std::string pin, std::string addr) : pin_(std::move(pin)), addr_(std::move(addr)) {}
  boost::asio::awaitable<Result<sources::PinSet>> PinsFor(const Context&,
                                                          std::string_view) override {
    sources::PinSet s;
    s.Digests = {pin_};
    co_return s;
  }
  sources::AddrSource* addresses() override { return this; }
  boost::asio::awaitable<Result<std::string>> AddrFor(const Context&, std::string_view) override {
    co_return addr_;
  }

 private:
  std::string pin_, addr_;
};

}  // namespace fenra::test
