/*
 * Passes HTTP requests from loopback clients to one target, with coroutines that all run on the
 * object's single thread. accept() starts a serve() for each client, which opens its own upstream
 * connection and then carries one request and one response at a time. The test's thread and the
 * relay's meet in State, where the mutex guards the recorded bodies and the hold flag. Destruction
 * stops the context and joins the thread before State can go, since the coroutines hold plain
 * pointers to it.
 */
#include "support/rpc_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <mutex>
#include <stdexcept>

namespace fenra::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

struct RpcRelay::State {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  tcp::endpoint target;
  mutable std::mutex mu;
  std::vector<std::string> bodies;  // guarded by mu
  bool held = false;                // guarded by mu
};

namespace {

// Locks for one look only. A lock kept across the wait in serve() would shut out release().
bool isHeld(RpcRelay::State& st) {
  std::lock_guard lock(st.mu);
  return st.held;
}

asio::awaitable<void> serve(RpcRelay::State* st, tcp::socket client) {
  tcp::socket upstream(st->ioc);
  auto [cec] = co_await upstream.async_connect(st->target, as_tuple(use_awaitable));
  // Returning destroys both sockets, so the client sees a closed connection and not an HTTP error.
  if (cec) co_return;
  // Both buffers outlive a round, because a read may take in the first bytes of the next message.
  boost::beast::flat_buffer fromClient;
  boost::beast::flat_buffer fromUpstream;
  for (;;) {
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(client, fromClient, req, as_tuple(use_awaitable));
    if (rec) co_return;
    {
      std::lock_guard lock(st->mu);
      // Stored before the hold is looked at, so a test can see a request that is still waiting.
      st->bodies.push_back(req.body());
    }
    // A test relay: looking every few milliseconds is quick enough and needs no wake-up.
    asio::steady_timer pause(st->ioc);
    while (isHeld(*st)) {
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(as_tuple(use_awaitable));
    }
    auto [wec, wn] = co_await http::async_write(upstream, req, as_tuple(use_awaitable));
    if (wec) co_return;
    http::response<http::string_body> res;
    auto [uec, un] =
        co_await http::async_read(upstream, fromUpstream, res, as_tuple(use_awaitable));
    if (uec) co_return;
    // Both sides must want to go on. If either asks for a close, the response is still delivered
    // and then both connections end.
    const bool again = res.keep_alive() && req.keep_alive();
    auto [cwec, cwn] = co_await http::async_write(client, res, as_tuple(use_awaitable));
    if (cwec || !again) co_return;
  }
}

asio::awaitable<void> accept(RpcRelay::State* st) {
  for (;;) {
    tcp::socket client(st->ioc);
    auto [ec] = co_await st->acceptor.async_accept(client, as_tuple(use_awaitable));
    if (ec) co_return;
    asio::co_spawn(st->ioc, serve(st, std::move(client)), asio::detached);
  }
}

}  // namespace

RpcRelay::RpcRelay(const std::string& target) : state_(std::make_shared<State>()) {
  const std::string prefix = "http://";
  const auto colon = target.rfind(':');
  if (!target.starts_with(prefix) || colon == std::string::npos || colon < prefix.size()) {
    throw std::runtime_error("not an http://host:port URL: " + target);
  }
  state_->target = {asio::ip::make_address(target.substr(prefix.size(), colon - prefix.size())),
                    static_cast<unsigned short>(std::stoi(target.substr(colon + 1)))};
  // Port 0 lets the kernel choose a free one, which url() reads back from the acceptor.
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  // Spawned before the thread starts, because run() returns at once when it has no work.
  asio::co_spawn(state_->ioc, accept(state_.get()), asio::detached);
  thread_ = std::thread([st = state_.get()] { st->ioc.run(); });
}

RpcRelay::~RpcRelay() {
  // Makes run() return with work still pending, so a held request does not block the join.
  state_->ioc.stop();
  thread_.join();
}

std::string RpcRelay::url() const {
  return "http://127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port());
}

void RpcRelay::hold() {
  std::lock_guard lock(state_->mu);
  state_->held = true;
}

void RpcRelay::release() {
  std::lock_guard lock(state_->mu);
  state_->held = false;
}

std::vector<std::string> RpcRelay::bodies() const {
  std::lock_guard lock(state_->mu);
  return state_->bodies;
}

}  // namespace fenra::test
