#include "support/cut_relay.hpp"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fenra::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct CutRelay::State {
  // The first also accepts; each connection runs on one of them, in turn.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::size_t turn = 0;
  std::optional<tcp::acceptor> acceptor;
  tcp::endpoint target;
  asio::io_context& nextLoop() { return *loops[turn++ % loops.size()]; }
  // The relay's threads wait on this while frozen.
  std::mutex mu;
  std::condition_variable thawed;
  bool frozen = false;
};

namespace {

struct Link {
  tcp::socket client;
  tcp::socket site;
  void close() {
    boost::system::error_code ignored;
    client.close(ignored);
    site.close(ignored);
  }
};

// Browser side to site: everything passes.
asio::awaitable<void> upstream(std::shared_ptr<Link> l) {
  std::vector<char> buf(16384);
  for (;;) {
    auto [rec, n] =
        co_await l->client.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    auto [wec, w] = co_await asio::async_write(l->site, asio::buffer(buf.data(), n),
                                               asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
  l->close();
}

// The site's bytes cut into TLS records (a five-byte header: type, version, length), of which
// only those that fit the budget whole pass.
class WholeRecords {
 public:
  explicit WholeRecords(std::uint64_t budget) : budget_(budget) {}
  bool over() const { return over_; }
  // Takes bytes from the site; the bytes that may pass now go to out.
  void feed(const char* data, std::size_t n, std::string& out) {
    pending_.append(data, n);
    std::size_t used = 0;
    while (!over_) {
      if (left_ > 0) {
        const std::size_t k = std::min<std::size_t>(left_, pending_.size() - used);
        out.append(pending_, used, k);
        used += k;
        left_ -= k;
        if (left_ > 0) break;
        continue;
      }
      if (pending_.size() - used < 5) break;
      const auto byte = [&](std::size_t i) {
        return static_cast<std::uint64_t>(static_cast<unsigned char>(pending_[used + i]));
      };
      const std::uint64_t len = 5 + ((byte(3) << 8) | byte(4));
      if (passed_ + len > budget_) {
        over_ = true;
        break;
      }
      passed_ += len;
      left_ = len;
    }
    pending_.erase(0, used);
  }

 private:
  std::uint64_t budget_;
  std::uint64_t passed_ = 0;  // bytes of the records let through so far
  std::uint64_t left_ = 0;    // bytes of the current record still to pass
  std::string pending_;       // read, not passed yet: a record header still incomplete
  bool over_ = false;
};

// Site to browser side, a record at a time: the records that fit the budget whole pass, then
// nothing more.
asio::awaitable<void> downstreamRecords(std::shared_ptr<Link> l, std::uint64_t budget,
                                        std::atomic<int>* hit) {
  std::vector<char> buf(16384);
  WholeRecords records(budget);
  std::string out;
  while (!records.over()) {
    auto [rec, n] =
        co_await l->site.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec) {
      l->close();
      co_return;
    }
    out.clear();
    records.feed(buf.data(), n, out);
    if (out.empty()) continue;
    auto [wec, w] = co_await asio::async_write(l->client, asio::buffer(out),
                                               asio::as_tuple(asio::use_awaitable));
    if (wec) {
      l->close();
      co_return;
    }
  }
  hit->fetch_add(1);
}

// Site to browser side: the budget passes, then the fault.
asio::awaitable<void> downstream(std::shared_ptr<Link> l, std::uint64_t budget, RelayFault fault,
                                 std::atomic<int>* hit) {
  std::vector<char> buf(16384);
  std::uint64_t passed = 0;
  for (;;) {
    std::size_t want = buf.size();
    if (budget > 0) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, budget - passed));
    if (want == 0) break;
    auto [rec, n] = co_await l->site.async_read_some(asio::buffer(buf.data(), want),
                                                     asio::as_tuple(asio::use_awaitable));
    if (rec) {
      l->close();
      co_return;
    }
    auto [wec, w] = co_await asio::async_write(l->client, asio::buffer(buf.data(), n),
                                               asio::as_tuple(asio::use_awaitable));
    if (wec) {
      l->close();
      co_return;
    }
    passed += n;
  }
  hit->fetch_add(1);
  if (fault == RelayFault::Cut) l->close();
  // A stalled connection stays as it is: upstream closes both when the browser side goes.
}

// One accepted connection, on its loop: the site's side, then both directions.
asio::awaitable<void> link(std::shared_ptr<Link> l, tcp::endpoint target, std::uint64_t budget,
                           RelayFault fault, std::atomic<int>* hit) {
  auto [cec] = co_await l->site.async_connect(target, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    l->close();
    co_return;
  }
  // Every byte goes on at once, as a router passes packets: no waiting to fill segments.
  boost::system::error_code ignored;
  l->client.set_option(tcp::no_delay(true), ignored);
  l->site.set_option(tcp::no_delay(true), ignored);
  const auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, upstream(l), asio::detached);
  if (fault == RelayFault::StallWholeRecords) {
    asio::co_spawn(ex, downstreamRecords(l, budget, hit), asio::detached);
  } else {
    asio::co_spawn(ex, downstream(l, budget, fault, hit), asio::detached);
  }
}

asio::awaitable<void> accept(CutRelay::State* st, const std::atomic<std::uint64_t>* budget,
                             RelayFault fault, std::atomic<int>* accepted, std::atomic<int>* hit) {
  for (;;) {
    auto& loop = st->nextLoop();
    tcp::socket client(loop);
    auto [ec] = co_await st->acceptor->async_accept(client, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    accepted->fetch_add(1);
    auto l = std::make_shared<Link>(Link{std::move(client), tcp::socket(loop)});
    asio::co_spawn(loop, link(l, st->target, budget->load(), fault, hit), asio::detached);
  }
}

tcp::endpoint parseEndpoint(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("no port in " + address);
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return {asio::ip::make_address(host),
          static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))};
}

}  // namespace

CutRelay::CutRelay(std::string target, RelayFault fault, std::uint64_t budget,
                   const std::string& ip, unsigned short port, int threads)
    : state_(std::make_shared<State>()), budget_(budget), fault_(fault) {
  for (int i = 0; i < std::max(threads, 1); ++i) {
    state_->loops.push_back(std::make_unique<asio::io_context>(1));
  }
  state_->target = parseEndpoint(target);
  tcp::endpoint ep(asio::ip::make_address(ip), port);
  auto& acceptor = state_->acceptor.emplace(*state_->loops.front());
  acceptor.open(ep.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen(asio::socket_base::max_listen_connections);
  asio::co_spawn(*state_->loops.front(), accept(state_.get(), &budget_, fault_, &accepted_, &hit_),
                 asio::detached);
  for (auto& loop : state_->loops) {
    threads_.emplace_back([&ioc = *loop] {
      auto work = asio::make_work_guard(ioc);
      ioc.run();
    });
  }
}

void CutRelay::freeze() {
  {
    std::lock_guard lock(state_->mu);
    state_->frozen = true;
  }
  std::vector<std::promise<void>> stopped(state_->loops.size());
  for (std::size_t i = 0; i < stopped.size(); ++i) {
    asio::post(*state_->loops[i], [st = state_.get(), done = &stopped[i]] {
      std::unique_lock lock(st->mu);
      done->set_value();
      st->thawed.wait(lock, [st] { return !st->frozen; });
    });
  }
  for (auto& s : stopped) s.get_future().wait();
}

double CutRelay::cpuSeconds() {
  double sum = 0;
  for (auto& t : threads_) {
    clockid_t id{};
    timespec ts{};
    if (pthread_getcpuclockid(t.native_handle(), &id) == 0 && clock_gettime(id, &ts) == 0) {
      sum += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
  }
  return sum;
}

CutRelay::~CutRelay() {
  {
    std::lock_guard lock(state_->mu);
    state_->frozen = false;
  }
  state_->thawed.notify_all();
  for (auto& loop : state_->loops) loop->stop();
  for (auto& t : threads_) t.join();
}

std::string CutRelay::address() const {
  const auto ep = state_->acceptor->local_endpoint();
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace fenra::test
