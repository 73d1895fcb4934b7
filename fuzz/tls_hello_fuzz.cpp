// The browser's first bytes on the TLS front are hostile input: whatever they are, the peek must
// end with the name or a refusal, never a crash, having read no more than the browser sent and
// kept at most what it read.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "altls/bridge/hello_peek.hpp"
#include "altls/bridge/prefix_conn.hpp"
#include "common/context.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace fenra;
using namespace fenra::bridge;

void require(bool ok) {
  if (!ok) std::abort();
}

struct Loopback {
  asio::io_context ioc;
  tcp::acceptor acc{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};

  // The front's end of a connection whose browser already sent everything and left: the bytes
  // come through the connection's prefix, and a peek that wants more meets the end of stream.
  // A signal (libFuzzer's own timers) may interrupt the set-up: such an input is skipped, not
  // counted as a finding.
  std::optional<tcp::socket> frontEnd() {
    boost::system::error_code ec;
    tcp::socket browser(ioc);
    browser.connect(acc.local_endpoint(), ec);
    if (ec) return std::nullopt;
    tcp::socket front = acc.accept(ec);
    if (ec) return std::nullopt;
    browser.close(ec);
    return front;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Loopback loop;
  static const HelloPeek peek;
  const std::string input(reinterpret_cast<const char*>(data), size);
  auto front = loop.frontEnd();
  if (!front) return 0;
  prefixConn conn(std::move(*front), input);
  auto done = asio::co_spawn(
      loop.ioc,
      [&]() -> asio::awaitable<Result<PeekedHello>> {
        co_return co_await peek.read(Context().withTimeout(std::chrono::seconds(5)), conn);
      },
      asio::use_future);
  loop.ioc.restart();
  loop.ioc.run();
  const auto got = done.get();
  if (got) {
    require(std::string_view(input).starts_with(got->recorded));
    require(got->serverName.size() < got->recorded.size());
  } else {
    require(got.error().is(kinds::NoKey));
  }
  return 0;
}
