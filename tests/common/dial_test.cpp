#include "common/dial.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/io_runner.hpp"

namespace fenra {
namespace {

using namespace std::chrono_literals;

TEST(SystemLookup, AnswersNamesAndLiterals) {
  test::IoRunner io;
  auto local = io.run(systemLookup(Context(), "localhost", true));
  ASSERT_TRUE(local) << local.error().message();
  ASSERT_FALSE(local->empty());
  for (const auto& a : *local) EXPECT_TRUE(a.is_v4()) << a.to_string();

  auto literal = io.run(systemLookup(Context(), "192.0.2.1", true));
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->front().to_string(), "192.0.2.1");
  EXPECT_FALSE(io.run(systemLookup(Context(), "2001:db8::1", true)));

  auto missing = io.run(systemLookup(Context(), "no-such-host.invalid", true));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("lookup no-such-host.invalid: "));
}

// The dial's error, if any (a socket cannot cross a future).
std::optional<Error> dialError(test::IoRunner& io, Context ctx, std::string host, std::string port,
                               Reach reach = Reach::anywhere) {
  return io.run([](Context c, std::string h, std::string p,
                   Reach r) -> boost::asio::awaitable<std::optional<Error>> {
    auto sock = co_await dialTcp(c, h, p, r);
    if (sock) co_return std::nullopt;
    co_return sock.error();
  }(ctx, host, port, reach));
}

TEST(DialTcp, RefusedAndCancelledConnectionsSayWhere) {
  test::IoRunner io;
  auto refused = dialError(io, Context(), "127.0.0.1", "1");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->message().starts_with("dial tcp 127.0.0.1:1: ")) << refused->message();
  auto badPort = dialError(io, Context(), "127.0.0.1", "http");
  ASSERT_TRUE(badPort);
  EXPECT_EQ(badPort->message(), "dial tcp 127.0.0.1:http: invalid port \"http\"");
  const Context done = Context().child();
  done.cancel();
  auto cancelled = dialError(io, done, "127.0.0.1", "1");
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is(kinds::ContextCanceled)) << cancelled->message();
}

// Limited to public addresses, a dial refuses a local one before connecting, whether it was
// given as a literal or came from the system resolver for a name.
TEST(DialTcp, PublicOnlyRefusesLocalAddressesWithoutConnecting) {
  test::IoRunner io;
  boost::asio::io_context own;
  boost::asio::ip::tcp::acceptor listening(own, {boost::asio::ip::make_address("127.0.0.1"), 0});
  listening.non_blocking(true);
  const std::string port = std::to_string(listening.local_endpoint().port());
  for (const char* host : {"127.0.0.1", "localhost", "::ffff:127.0.0.1"}) {
    auto refused = dialError(io, Context(), host, port, Reach::publicOnly);
    ASSERT_TRUE(refused) << host;
    EXPECT_TRUE(refused->is(kinds::LocalAddress)) << refused->message();
  }
  boost::asio::ip::tcp::socket peer(own);
  boost::system::error_code ec;
  listening.accept(peer, ec);
  EXPECT_EQ(ec, boost::asio::error::would_block);
  // The same dial with every address allowed connects.
  EXPECT_FALSE(dialError(io, Context(), "127.0.0.1", port, Reach::anywhere));
}

}  // namespace
}  // namespace fenra

namespace fenra {
namespace {

TEST(SystemLookup, AbandonedLookupOutlivesTheIoContext) {
  // The waiter gives up at once and the io_context goes away while the resolver threads are
  // still asking; when they finish they must not touch anything that went with it.
  for (int i = 0; i < 20; ++i) {
    test::IoRunner io;
    const Context gone = Context().child();
    gone.cancel();
    auto r = io.run(systemLookup(gone, "abandoned-" + std::to_string(i) + ".invalid", true));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kinds::ContextCanceled)) << r.error().message();
  }
  // Give the resolver threads time to finish after their io_contexts are gone.
  std::this_thread::sleep_for(std::chrono::seconds(2));
}

}  // namespace
}  // namespace fenra
