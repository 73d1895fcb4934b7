/*
 * Checks the side of the bridge that speaks TLS to the browser: how a failed handshake is worded
 * and classed, which certificate a name gets and for how long, and how the server name is read
 * from the first bytes. The leaf tests share a fixture with a fresh local authority and a clock
 * moved by hand, so an hour of caching passes at once. There noteFor supplies the subject's text
 * and whether it is definitive, and certFor hands out the kept or newly made leaf. The peek tests
 * run over real loopback sockets, and each coroutine is run to its end before its result is
 * checked.
 */
#include "altls/bridge/tls_front.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <thread>

#include "altls/bridge/bridge.hpp"
#include "altls/bridge/origin_policy.hpp"
#include "common/async.hpp"
#include "common/crypto.hpp"
#include "support/client_hello.hpp"
#include "support/io_runner.hpp"
#include "support/temp_dir.hpp"

namespace fenra::bridge {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Each error is checked for its exact text and its kind. The wrapped "read: %w" row shows that the
// class is found through the error's chain, not from its outermost text. Hang-ups leave their
// cause out of the message, while the last two rows append it. A null kind means that no
// particular kind is required.
TEST(TLSFront, HandshakeFailureClasses) {
  struct Case {
    Error err;
    const Kind* kind;
    std::string message;
  } cases[] = {
      {errorf("%w: tls: tlsv1 alert unknown ca", Error(remoteError)), &kinds::Refused,
       "the browser refused this device's certificate for a.zarn (remote error: tls: tlsv1 alert "
       "unknown ca) — is the ZARN root installed and trusted in that browser?"},
      {Error(connEOF), &kinds::Closed,
       "the browser closed the connection before the TLS handshake finished (a.zarn)"},
      {errorf("read: %w", Error(connUnexpectedEOF)), &kinds::Closed,
       "the browser closed the connection before the TLS handshake finished (a.zarn)"},
      {Error(connClosed), &kinds::Closed,
       "the browser closed the connection before the TLS handshake finished (a.zarn)"},
      {Error::fromErrno("read", "", ECONNRESET), &kinds::Closed,
       "the browser closed the connection before the TLS handshake finished (a.zarn)"},
      {Error(kinds::Outside), &kinds::Outside,
       "the TLS handshake with the browser failed for a.zarn: altls: name is outside the "
       "permitted zones"},
      {Error("tls: no shared cipher"), nullptr,
       "the TLS handshake with the browser failed for a.zarn: tls: no shared cipher"},
  };
  for (const auto& c : cases) {
    auto got = handshakeFailure("a.zarn", c.err);
    EXPECT_EQ(got.message(), c.message);
    if (c.kind) {
      EXPECT_TRUE(got.is(*c.kind)) << c.message;
    }
    // Only a real refusal may carry this kind: its message tells the user to look at the installed
    // root, which would mislead in every other row.
    EXPECT_FALSE(c.kind != &kinds::Refused && got.is(kinds::Refused)) << c.message;
  }
}

sources::PinSet pinsOf(std::vector<std::string> d) {
  sources::PinSet p;
  p.Digests = std::move(d);
  return p;
}

// Returns an empty string for a subject without an organization: OpenSSL then reports -1 and the
// zeroed buffer stays as it was. Values longer than 255 bytes are cut to leave room for the
// terminator.
std::string orgOf(const X509* cert) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_organizationName, buf, sizeof buf);
  return buf;
}

struct LeafTable : ::testing::Test {
  test::IoRunner io;
  test::TempDir dir;
  std::shared_ptr<TLSFront> front = std::make_shared<TLSFront>();
  Instant now = std::chrono::system_clock::now();

  void SetUp() override {
    // These three zones bound what the authority signs, which is why example.com is turned away
    // further down.
    auto opened = authority::OpenLocalCA(dir.path(), {"zarn", "fenra", "zrn"});
    ASSERT_TRUE(opened) << opened.error().message();
    front->CA = *opened;
    // The clock is read through the fixture, so a test that adds to `now` changes what the front
    // sees on its next call.
    front->Now = [this] { return now; };
    front->Local["check.fenra"] = nullptr;
  }
};

// The notes that need no site (a verified or refused site's notes are checked against real
// origins in the integration tests).
TEST_F(LeafTable, NotesWithoutASite) {
  // This test sets no Bridge, so a site's name can get neither a verified nor a refused note, only
  // an empty one that is not definitive. The local page is decided without a bridge.
  auto [local, localDefinitive] = io.run(front->noteFor(Context(), "check.fenra"));
  EXPECT_EQ(local.Organization, "Fenra: a page of this computer");
  EXPECT_EQ(local.Units, std::vector<std::string>{"served by Fenra Browser"});
  EXPECT_TRUE(localDefinitive);
  auto [none, noneDefinitive] = io.run(front->noteFor(Context(), "site.zarn"));
  EXPECT_TRUE(none.Organization.empty());
  EXPECT_TRUE(none.Units.empty());
  EXPECT_FALSE(noneDefinitive);
}

// A pin source that never answers: it waits until its caller's context ends.
struct SilentPins final : sources::PinSource {
  // Never yields a pin set: the wait ends only with the context, and what follows is always a
  // failure.
  asio::awaitable<Result<sources::PinSet>> PinsFor(const Context& ctx, std::string_view) override {
    co_await waitDone(ctx);
    co_return fail(ctxErrOr(ctx, Error("no answer")));
  }
};

// A site's verification for its leaf belongs to the connection the leaf is for: a connection
// that ends ends it, instead of leaving it to run out its own 15 seconds.
TEST_F(LeafTable, AVerificationEndsWithItsConnection) {
  auto policy = std::make_shared<OriginPolicy>();
  policy->Pins = std::make_shared<SilentPins>();
  front->Bridge = std::make_shared<Bridge>();
  front->Bridge->Policy = policy;
  // The same context is given to noteFor and cancelled by the timer, standing in for a browser
  // that leaves after 50ms.
  const Context conn = Context().child();
  const auto start = Context::Clock::now();
  auto [note, definitive] = io.run([&]() -> asio::awaitable<NotedLeaf> {
    asio::steady_timer leave(co_await asio::this_coro::executor, 50ms);
    leave.async_wait([&](auto) { conn.cancel(); });
    co_return co_await front->noteFor(conn, "site.zarn");
  }());
  // Five seconds leaves a slow machine ample room after the 50ms, yet is well below the 15 seconds
  // the verification would otherwise take.
  EXPECT_LT(Context::Clock::now() - start, 5s);
  EXPECT_EQ(note.Organization, "Fenra: site NOT verified");
  EXPECT_FALSE(definitive);
}

// Only the first digest is shown, cut to 16 characters, with an ellipsis only if something was
// cut: 16 + 48 = 64 characters get one, a bare 16 do not. Further digests are just counted, so
// three give "(+2)", and an empty set leaves the phrase without a key.
TEST(TLSFront, VerifiedUnit) {
  const std::string tail(48, 'a');
  struct Case {
    std::vector<std::string> digests;
    std::string unit;
  } cases[] = {
      {{"0123456789abcdef" + tail}, "site matched on-chain key 0123456789abcdef…"},
      {{"0123456789abcdef" + tail, std::string(64, 'b'), std::string(64, 'c')},
       "site matched on-chain key 0123456789abcdef… (+2)"},
      {{"0123456789abcdef"}, "site matched on-chain key 0123456789abcdef"},
      {{}, "site matched on-chain key "},
  };
  for (const auto& c : cases) EXPECT_EQ(verifiedUnit(pinsOf(c.digests)), c.unit);
}

TEST_F(LeafTable, DefinitiveLeavesStayAnHourOthersAMinute) {
  auto page = io.run(front->certFor(Context(), "check.fenra"));
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(orgOf((*page)->leaf.get()), "Fenra: a page of this computer");
  auto site = io.run(front->certFor(Context(), "site.zarn"));
  ASSERT_TRUE(site);

  now += 59s;
  // Equal addresses mean the kept leaf was handed out again. `page` and `site` hold the first
  // leaves throughout, so a new one cannot turn up at an old address.
  EXPECT_EQ(io.run(front->certFor(Context(), "check.fenra"))->get(), page->get());
  EXPECT_EQ(io.run(front->certFor(Context(), "site.zarn"))->get(), site->get());
  now += 2s;  // past a minute: only the undecided leaf is made again
  auto site2 = io.run(front->certFor(Context(), "site.zarn"));
  EXPECT_NE(site2->get(), site->get());
  EXPECT_EQ(io.run(front->certFor(Context(), "check.fenra"))->get(), page->get());
  // 61 seconds and 58 minutes make 3541 seconds, still under the hour's 3600. The next step
  // reaches 3661, and the page's leaf is made anew though it was asked for two minutes before: its
  // age counts from its making, not from its last use.
  now += 58min;
  EXPECT_EQ(io.run(front->certFor(Context(), "check.fenra"))->get(), page->get());
  now += 2min;  // past an hour
  EXPECT_NE(io.run(front->certFor(Context(), "check.fenra"))->get(), page->get());

  auto empty = io.run(front->certFor(Context(), ""));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is(kinds::NoKey));
  // The authority's own refusal comes back unchanged.
  auto outside = io.run(front->certFor(Context(), "example.com"));
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().is(kinds::Outside)) << outside.error().message();
}

// The clock stands still here, so no leaf goes because of its age. The names all differ, so each
// fills a place; the one after the last place clears the table and is then kept alone, hence the
// count of 1.
TEST_F(LeafTable, DroppedWholeAtItsBound) {
  for (std::size_t i = 0; i < TLSFront::maxCerts; ++i) {
    ASSERT_TRUE(io.run(front->certFor(Context(), "n" + std::to_string(i) + ".zarn")));
  }
  EXPECT_EQ(front->cachedCerts(), TLSFront::maxCerts);
  ASSERT_TRUE(io.run(front->certFor(Context(), "one-more.zarn")));
  EXPECT_EQ(front->cachedCerts(), 1u);
}

// A connected pair of loopback sockets: the browser's end and the front's end.
struct SocketPair {
  tcp::socket browser, front;
  // Port 0 lets the system choose a free one. The connect can finish before accept is called
  // because the kernel completes it for the listening socket, so one thread can do both in turn.
  explicit SocketPair(asio::io_context& ioc) : browser(ioc), front(ioc) {
    tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    browser.connect(acc.local_endpoint());
    front = acc.accept();
  }
};

// Takes the socket over, so the front's end lives no longer than this call. `prefix` stands for
// bytes already taken off the connection, and `limit` ends a read that would otherwise wait for
// more.
Result<PeekedHello> peek(test::IoRunner& io, tcp::socket sock, std::string prefix,
                         std::chrono::milliseconds limit = 5000ms) {
  static const HelloPeek peeker;
  prefixConn conn(std::move(sock), std::move(prefix));
  return io.run([&]() -> asio::awaitable<Result<PeekedHello>> {
    co_return co_await peeker.read(Context().withTimeout(limit), conn);
  }());
}

// The name must come back in the case it was sent. The "byte pieces" row cuts after bytes 1 and 5,
// inside the five-byte TLS record header and right at its end, so neither a partial header nor a
// header alone may be taken for a failure.
TEST(PeekSNI, ReadsTheNameAndAnswersNothing) {
  test::IoRunner io;
  const std::string hello = test::clientHelloBytes("Site.Zarn");
  struct Case {
    std::string label;
    std::string prefix;               // already read by the proxy
    std::vector<std::string> writes;  // what the browser sends, piece by piece
    std::string name;
  } cases[] = {
      {"whole", "", {hello}, "Site.Zarn"},
      {"byte pieces", "", {hello.substr(0, 1), hello.substr(1, 4), hello.substr(5)}, "Site.Zarn"},
      {"prefix first", hello.substr(0, 20), {hello.substr(20)}, "Site.Zarn"},
      {"all in prefix", hello, {}, "Site.Zarn"},
      {"more than the hello", "", {hello + "trailing"}, "Site.Zarn"},
  };
  for (const auto& c : cases) {
    SocketPair p(io.context());
    // The writes need their own thread because peek blocks this one, and the pauses let the pieces
    // arrive apart. The thread is joined before the first ASSERT, which may return from the test:
    // destroying a thread still joinable ends the program.
    std::thread writer([&] {
      for (const auto& w : c.writes) {
        asio::write(p.browser, asio::buffer(w));
        std::this_thread::sleep_for(10ms);
      }
    });
    auto got = peek(io, std::move(p.front), c.prefix);
    writer.join();
    ASSERT_TRUE(got) << c.label << ": " << got.error().message();
    EXPECT_EQ(got->serverName, c.name) << c.label;
    std::string sent = c.prefix;
    for (const auto& w : c.writes) sent += w;
    // Every byte read is handed back for the replay.
    EXPECT_EQ(got->recorded, sent.substr(0, got->recorded.size())) << c.label;
    // At least the whole hello must be recorded, but more is allowed: in the "trailing" row a read
    // may also pick up bytes behind it.
    EXPECT_GE(got->recorded.size(), hello.size()) << c.label;
    EXPECT_EQ(p.browser.available(), 0u) << c.label << ": the browser was answered";
  }
  SocketPair p(io.context());
  // A hello that names no server is read successfully and gives an empty name. It is certFor that
  // refuses the empty name.
  asio::write(p.browser, asio::buffer(test::clientHelloBytes("")));
  auto none = peek(io, std::move(p.front), "");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->serverName, "");
}

TEST(PeekSNI, FailsOnWhatIsNotAHello) {
  test::IoRunner io;
  const std::string hello = test::clientHelloBytes("site.zarn");
  struct Case {
    std::string label;
    std::string send;
    bool close;
    // Left empty where only the kind and the start of the message are checked, not how the reason
    // ends.
    std::string cause;
  } cases[] = {
      {"random bytes", randomBytes(600), false, ""},
      {"plain http", "GET / HTTP/1.1\r\nHost: site.zarn\r\n\r\n", false, ""},
      {"hang-up mid hello", hello.substr(0, 50), true, "EOF"},
      {"silence", "", false, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SocketPair p(io.context());
    if (!c.send.empty()) asio::write(p.browser, asio::buffer(c.send));
    // Only the sending direction is closed, so the front sees the end of input while the browser's
    // socket can still be checked for an answer.
    if (c.close) p.browser.shutdown(tcp::socket::shutdown_send);
    // The silent row has to wait out the whole limit, so it is 300ms here instead of the default
    // five seconds.
    auto got = peek(io, std::move(p.front), "", 300ms);
    ASSERT_FALSE(got) << c.label;
    EXPECT_TRUE(got.error().is(kinds::NoKey)) << c.label;
    EXPECT_TRUE(got.error().message().starts_with(
        "this zarn name has published no TLS key fingerprint: could not read the TLS client "
        "hello: "))
        << got.error().message();
    if (!c.cause.empty()) {
      EXPECT_TRUE(got.error().message().ends_with(c.cause)) << got.error().message();
    }
    EXPECT_EQ(p.browser.available(), 0u) << c.label;
  }
}

}  // namespace
}  // namespace fenra::bridge
