// A bridge served on a plain-HTTP listener of 127.0.0.1, what it reports recorded, and curl as
// the browser: the bridge's tests that are not about the fronts in front of it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "altls/bridge/bridge.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "support/io_runner.hpp"
#include "support/process.hpp"
#include "support/site_table.hpp"

namespace fenra::test {

struct HttpBridgeOptions {
  // Where the pins come from; the harness's site table when null.
  std::shared_ptr<sources::PinSource> pins;
  bridge::PlainTransportOptions origin;
  bridge::Pieces pieces;
  std::shared_ptr<bridge::PieceMarks> marks;
  int threads = 2;
  // Makes the TCP connections to sites; plain TCP when null.
  std::shared_ptr<bridge::Dialer> dialer;
};

class HttpBridge {
 public:
  // The bridge is set up from the options before serving starts: the serving threads read its
  // fields without a lock.
  explicit HttpBridge(HttpBridgeOptions options = {});
  // Pooled connections and the listener belong to the io_context: they go before it does.
  ~HttpBridge();
  HttpBridge(const HttpBridge&) = delete;
  HttpBridge& operator=(const HttpBridge&) = delete;

  std::string url(const std::string& path) const;
  int port() const { return port_; }
  // curl as the browser; host goes in the Host header unless empty.
  CurlReply get(const std::string& host, const std::string& path,
                std::vector<std::string> extra = {});

  int verified(const std::string& host);
  std::vector<std::pair<std::string, Error>> errors();
  void clearErrors();
  std::vector<std::pair<std::string, bridge::PieceState>> marked();
  IoRunner& io() { return io_; }

 private:
  IoRunner io_;

 public:
  std::shared_ptr<SiteTable> source = std::make_shared<SiteTable>();
  // Declared after the io_context: a pin reader the bridge alone holds goes before it, with its
  // connections.
  std::shared_ptr<bridge::Bridge> bridge = std::make_shared<bridge::Bridge>();

 private:
  std::future<Status> serving_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Context serveCtx_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, int> verified_;
  std::vector<std::pair<std::string, Error>> errors_;
  std::vector<std::pair<std::string, bridge::PieceState>> marked_;
};

}  // namespace fenra::test
