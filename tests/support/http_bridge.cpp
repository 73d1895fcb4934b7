/*
 * Serves a bridge on a loopback port and records what its callbacks report. The constructor fills
 * in the policy and the bridge, opens the listener and only then spawns the serving coroutine.
 * Callbacks and test-side readers share the counters and lists under one mutex. The destructor
 * ends serving before it drops the idle connections.
 */
#include "support/http_bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

namespace fenra::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

HttpBridge::HttpBridge(HttpBridgeOptions options) : io_(options.threads), acceptor_(io_.context()) {
  auto policy = std::make_shared<bridge::OriginPolicy>();
  // Without pins from the caller the policy shares the public site table, so sites a test adds
  // there are the ones the bridge looks up.
  policy->Pins = options.pins ? std::move(options.pins) : source;
  policy->Dialer = std::move(options.dialer);
  // The callbacks hold a bare this and take the lock, because they can run on the io_context's
  // threads while the test thread reads the results.
  policy->OnVerified = [this](const std::string& host, const sources::PinSet&) {
    std::lock_guard lock(mu_);
    ++verified_[host];
  };
  policy->OnError = [this](const std::string& host, const Error& err) {
    std::lock_guard lock(mu_);
    errors_.emplace_back(host, err);
  };
  bridge->Policy = policy;
  bridge->Origin = options.origin;
  bridge->Pieces = options.pieces;
  bridge->Marks = std::move(options.marks);
  bridge->OnAutoPieces = [this](const std::string& host, bridge::PieceState state) {
    std::lock_guard lock(mu_);
    marked_.emplace_back(host, state);
  };
  // Port 0 lets the kernel pick a free port, so tests can run side by side; the number is known
  // only after bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  serving_ = asio::co_spawn(io_.context(), bridge::serveHTTP(acceptor_, bridge, serveCtx_),
                            asio::use_future);
}

HttpBridge::~HttpBridge() {
  serveCtx_.cancel();
  std::promise<void> closed;
  // The acceptor is closed on the io_context, where the serving coroutine uses it, not from the
  // test's thread. Waiting for the promise also keeps that local alive until the handler has set
  // it.
  asio::post(io_.context(), [this, &closed] {
    boost::system::error_code ec;
    acceptor_.close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
  // wait() rather than get(), so an exception stored by the coroutine does not leave the
  // destructor.
  serving_.wait();
  bridge->ForgetIdle();
}

std::string HttpBridge::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

CurlReply HttpBridge::get(const std::string& host, const std::string& path,
                          std::vector<std::string> extra) {
  std::vector<std::string> args;
  if (!host.empty()) args = {"-H", "Host: " + host};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url(path));
  return curlFetch(args, 120);
}

int HttpBridge::verified(const std::string& host) {
  std::lock_guard lock(mu_);
  // operator[] adds a zero entry for a host not seen yet, so the answer is 0 and the method cannot
  // be const.
  return verified_[host];
}

std::vector<std::pair<std::string, Error>> HttpBridge::errors() {
  // The copy is made under the lock, so the caller can walk it while new errors come in.
  std::lock_guard lock(mu_);
  return errors_;
}

void HttpBridge::clearErrors() {
  std::lock_guard lock(mu_);
  errors_.clear();
}

std::vector<std::pair<std::string, bridge::PieceState>> HttpBridge::marked() {
  std::lock_guard lock(mu_);
  return marked_;
}

}  // namespace fenra::test
