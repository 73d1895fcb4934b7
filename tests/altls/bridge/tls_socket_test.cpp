// Writes that go out at once as far as the connection takes them, and the rest asynchronously.
#include "altls/bridge/tls_socket.hpp"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <string>
#include <vector>

#include "altls/bridge/http_server.hpp"
#include "common/async.hpp"
#include "support/x509_forge.hpp"

namespace fenra::bridge {
namespace {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

TEST(AppendField, GrowsTheTextByTheFieldAlone) {
  // A text whose room is used up grows with every field, and one with room to spare does not.
  for (const std::size_t room : {std::size_t{0}, std::size_t{1000}}) {
    std::string out(100, 'x');
    out.shrink_to_fit();
    out.reserve(out.size() + room);
    std::string want = out;
    for (int i = 0; i < 20; ++i) {
      const std::string value(static_cast<std::size_t>(i * 7), 'v');
      appendField(out, "X-Field", value);
      want += "X-Field: " + value + "\r\n";
      ASSERT_EQ(out, want) << "field " << i << ", room " << room;
    }
  }
}

TEST(GatherBuffers, ConsumeDropsWholeAndPartPieces) {
  const std::string a = "abc", b = "defgh", c = "ij";
  struct Case {
    std::size_t n;
    std::string rest;
  };
  for (const Case& k : {Case{0, "abcdefghij"}, Case{2, "cdefghij"}, Case{3, "defghij"},
                        Case{4, "efghij"}, Case{8, "ij"}, Case{9, "j"}, Case{10, ""}}) {
    GatherBuffers g;
    for (const auto* s : {&a, &b, &c}) g.bufs[g.count++] = asio::buffer(*s);
    g.consume(k.n);
    std::string rest;
    for (const auto& piece : g) rest.append(static_cast<const char*>(piece.data()), piece.size());
    EXPECT_EQ(rest, k.rest) << "consumed " << k.n;
    EXPECT_EQ(g.empty(), k.rest.empty()) << "consumed " << k.n;
  }
}

// A connected pair of loopback sockets.
std::pair<tcp::socket, tcp::socket> socketPair(asio::io_context& io) {
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io), server(io);
  client.connect(acc.local_endpoint());
  acc.accept(server);
  for (auto* s : {&client, &server}) s->set_option(tcp::no_delay(true));
  return {std::move(client), std::move(server)};
}

struct TlsContexts {
  ssl::context server{ssl::context::tls_server};
  ssl::context client{ssl::context::tls_client};

  TlsContexts() {
    const auto key = test::newKey();
    const auto cert =
        test::makeCert(test::CertSpec::leaf("stream.test").valid(-60, 3600), key.get());
    SSL_CTX_use_certificate(server.native_handle(), cert.get());
    SSL_CTX_use_PrivateKey(server.native_handle(), key.get());
    client.set_verify_mode(ssl::verify_none);
  }
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Both ends of a TLS connection over socketPair, handshake made.
std::pair<std::unique_ptr<StreamOf<TlsSocket>>, std::unique_ptr<StreamOf<TlsSocket>>> tlsPair(
    asio::io_context& io, TlsContexts& ctxs) {
  auto [c, s] = socketPair(io);
  auto client = std::make_unique<StreamOf<TlsSocket>>(std::move(c), ctxs.client);
  auto server = std::make_unique<StreamOf<TlsSocket>>(std::move(s), ctxs.server,
                                                      ssl::stream_base::server, std::string());
  auto hc = client->stream().async_handshake(ssl::stream_base::client, asio::use_future);
  auto hs = server->stream().async_handshake(ssl::stream_base::server, asio::use_future);
  io.restart();
  io.run();
  hc.get();
  hs.get();
  return {std::move(client), std::move(server)};
}

// Writes `data` with writeGather while the other end reads it all; returns what arrived.
std::string writeThrough(asio::io_context& io, AnyStream& writer, AnyStream& reader,
                         const std::string& data) {
  std::string got(data.size(), '\0');
  auto reading = asio::async_read(reader, asio::buffer(got), asio::use_future);
  const Context ctx;
  GatherBuffers g;
  // A small piece first, then the large one: pieces are put together and split across records.
  g.bufs[g.count++] = asio::buffer(data.data(), 100);
  g.bufs[g.count++] = asio::buffer(data.data() + 100, data.size() - 100);
  auto writing =
      asio::co_spawn(io, writeGather(writer, ctx, g, [&](auto start) { return bound(ctx, start); }),
                     asio::use_future);
  io.restart();
  io.run();
  EXPECT_FALSE(writing.get());
  EXPECT_EQ(reading.get(), data.size());
  return got;
}

TEST(WriteNow, TakesWhatTheConnectionTakesAndTheRestFollowsIntact) {
  asio::io_context io;
  // More than the socket buffers of both ends hold while nothing reads.
  const std::string data = pattern(32 << 20);
  {
    // Plain sockets: nothing reads yet, so only part goes at once.
    auto [c, s] = socketPair(io);
    StreamOf<tcp::socket> writer(std::move(c)), reader(std::move(s));
    GatherBuffers g;
    g.bufs[g.count++] = asio::buffer(data);
    boost::system::error_code ec;
    g.consume(writer.writeNow(g, ec));
    EXPECT_EQ(ec, asio::error::would_block);
    ASSERT_FALSE(g.empty());
    const std::size_t first = data.size() - asio::buffer_size(g);
    EXPECT_GT(first, 0u);
    std::string got(data.size(), '\0');
    auto reading = asio::async_read(reader, asio::buffer(got), asio::use_future);
    auto writing = asio::async_write(writer, g, asio::use_future);
    io.run();
    EXPECT_EQ(writing.get(), data.size() - first);
    reading.get();
    EXPECT_TRUE(got == data);
  }
  {
    auto [c, s] = socketPair(io);
    StreamOf<tcp::socket> writer(std::move(c)), reader(std::move(s));
    EXPECT_TRUE(writeThrough(io, writer, reader, data) == data);
  }
  {
    // TLS: a record OpenSSL could not send at once is finished by the asynchronous write.
    TlsContexts ctxs;
    auto [client, server] = tlsPair(io, ctxs);
    boost::system::error_code ec;
    const std::size_t first = client->stream().writeNow(asio::buffer(data), ec);
    EXPECT_EQ(ec, asio::error::would_block);
    EXPECT_LT(first, data.size());
    std::string got(data.size(), '\0');
    auto reading = asio::async_read(*server, asio::buffer(got), asio::use_future);
    auto writing = asio::async_write(
        client->stream(), asio::buffer(data.data() + first, data.size() - first), asio::use_future);
    io.restart();
    io.run();
    EXPECT_EQ(writing.get(), data.size() - first);
    reading.get();
    EXPECT_TRUE(got == data);
    EXPECT_TRUE(writeThrough(io, *server, *client, data) == data);
  }
  {
    // TLS in small pieces, put together into records: the record that could not go at once is
    // finished from the same bytes, though another connection's write has put its own pieces
    // together on this thread in between.
    TlsContexts ctxs;
    auto [client, server] = tlsPair(io, ctxs);
    auto [other, otherPeer] = tlsPair(io, ctxs);
    const std::string half = data.substr(0, data.size() / 2);
    std::vector<asio::const_buffer> pieces;
    for (std::size_t at = 0; at < half.size(); at += 3000) {
      pieces.push_back(
          asio::buffer(half.data() + at, std::min<std::size_t>(3000, half.size() - at)));
    }
    boost::system::error_code ec;
    const std::size_t first = client->stream().writeNow(pieces, ec);
    EXPECT_EQ(ec, asio::error::would_block);
    ASSERT_LT(first, half.size());
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n", body(5000, 'z');
    const std::array<asio::const_buffer, 2> otherPieces{asio::buffer(head), asio::buffer(body)};
    EXPECT_EQ(other->stream().writeNow(otherPieces, ec), head.size() + body.size());
    EXPECT_FALSE(ec);
    beast::buffers_suffix<std::vector<asio::const_buffer>> rest(pieces);
    rest.consume(first);
    std::string got(half.size(), '\0'), otherGot(head.size() + body.size(), '\0');
    auto reading = asio::async_read(*server, asio::buffer(got), asio::use_future);
    auto otherReading = asio::async_read(*otherPeer, asio::buffer(otherGot), asio::use_future);
    auto writing = asio::async_write(client->stream(), rest, asio::use_future);
    io.restart();
    io.run();
    EXPECT_EQ(writing.get(), half.size() - first);
    reading.get();
    otherReading.get();
    EXPECT_TRUE(got == half);
    EXPECT_EQ(otherGot, head + body);
  }
}

TEST(TlsSocket, ClosedConnectionNeverWritesToASocketReusingItsNumber) {
  asio::io_context io;
  TlsContexts ctxs;
  auto [client, server] = tlsPair(io, ctxs);
  const int number = client->stream().lowest_layer().native_handle();
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  client->close();
  // The next socket made takes the lowest free number: the one just closed.
  tcp::socket c2(io), s2(io);
  c2.connect(acc.local_endpoint());
  acc.accept(s2);
  ASSERT_EQ(c2.native_handle(), number);
  boost::system::error_code ec;
  const std::string hello = "hello";
  EXPECT_EQ(client->stream().writeNow(asio::buffer(hello), ec), 0u);
  EXPECT_TRUE(ec) << "a write after close succeeded";
  // Neither end of the new connection received anything.
  for (auto* s : {&c2, &s2}) {
    pollfd p{s->native_handle(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 50), 0);
  }
}

// Records of one write may wait in the kernel to go out with the next (MSG_MORE), but the write's
// last never does: once a write is over, nothing of it is still unsent while the peer has room.
TEST(TlsSocket, AFinishedWriteLeavesNothingUnsent) {
  asio::io_context io;
  TlsContexts ctxs;
  auto [client, server] = tlsPair(io, ctxs);
  const int fd = client->stream().lowest_layer().native_handle();
  auto unsent = [fd] {
    int n = -1;
    EXPECT_EQ(::ioctl(fd, SIOCOUTQNSD, &n), 0);
    return n;
  };
  auto drain = [&](std::size_t n) {
    std::string got(n, '\0');
    auto reading = asio::async_read(server->stream(), asio::buffer(got), asio::use_future);
    io.restart();
    io.run();
    reading.get();
    return got;
  };
  // Around the size of one record (16 KiB of plaintext), in one piece and in two.
  for (const std::size_t size : {1, 16383, 16384, 16385, 32768, 40000}) {
    for (const bool split : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (split ? " bytes in two pieces" : " bytes"));
      const std::string data = pattern(size);
      GatherBuffers g;
      const std::size_t head = split ? std::min<std::size_t>(size, 200) : size;
      g.add(asio::buffer(data.data(), head));
      if (head < size) g.add(asio::buffer(data.data() + head, size - head));
      boost::system::error_code ec;
      EXPECT_EQ(client->writeNow(g, ec), size);
      EXPECT_FALSE(ec);
      EXPECT_EQ(unsent(), 0);
      EXPECT_TRUE(drain(size) == data);
      // The same through the asynchronous write.
      auto writing = asio::async_write(client->stream(), g, asio::use_future);
      io.restart();
      io.run();
      EXPECT_EQ(writing.get(), size);
      EXPECT_EQ(unsent(), 0);
      EXPECT_TRUE(drain(size) == data);
    }
  }
}

TEST(TlsSocket, ReleasedBuffersLoseNothing) {
  asio::io_context io;
  TlsContexts ctxs;
  auto [client, server] = tlsPair(io, ctxs);
  const std::string data = pattern(40000);  // several records
  boost::system::error_code ec;
  ASSERT_EQ(client->stream().writeNow(asio::buffer(data), ec), data.size());
  // The server takes a little; OpenSSL holds the rest of what arrived, which a release keeps.
  std::string got(100, '\0');
  auto first = asio::async_read(server->stream(), asio::buffer(got), asio::use_future);
  io.restart();
  io.run();
  first.get();
  server->stream().releaseBuffers();
  std::string rest(data.size() - got.size(), '\0');
  auto second = asio::async_read(server->stream(), asio::buffer(rest), asio::use_future);
  io.restart();
  io.run();
  second.get();
  EXPECT_TRUE(got + rest == data);

  // Released while a read waits for the peer, and again after: reads and writes go on.
  std::string answer(5, '\0');
  auto waiting = asio::async_read(server->stream(), asio::buffer(answer), asio::use_future);
  asio::post(io, [&] {
    server->stream().releaseBuffers();
    client->stream().releaseBuffers();
    const std::string hello = "hello";
    boost::system::error_code wec;
    EXPECT_EQ(client->stream().writeNow(asio::buffer(hello), wec), hello.size());
    EXPECT_FALSE(wec);
  });
  io.restart();
  io.run();
  waiting.get();
  EXPECT_EQ(answer, "hello");
  server->stream().releaseBuffers();
  EXPECT_TRUE(writeThrough(io, *server, *client, data) == data);
}

}  // namespace
}  // namespace fenra::bridge
