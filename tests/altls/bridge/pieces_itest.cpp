// Fetching in pieces against real sites (nginx), a misbehaving origin of our own and a network
// of our own that cuts or stalls connections; curl is the browser.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "altls/bridge/auto_pieces.hpp"
#include "altls/bridge/bridge.hpp"
#include "altls/bridge/pieces.hpp"
#include "common/async.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "fixtures/origin_site.hpp"
#include "support/cut_relay.hpp"
#include "support/eventually.hpp"
#include "support/http_bridge.hpp"
#include "support/io_runner.hpp"
#include "support/proc_status.hpp"
#include "support/process.hpp"
#include "support/site_table.hpp"
#include "support/temp_dir.hpp"

namespace fenra::bridge {
namespace {

using namespace std::chrono_literals;
using test::openDescriptors;
using ::testing::HasSubstr;
using ::testing::Not;
using tcp = asio::ip::tcp;

using test::eventually;

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const auto v = rng();
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return out;
}

// The bridge on a plain-HTTP listener with the given piece settings.
class PieceHarness : public test::HttpBridge {
 public:
  explicit PieceHarness(Pieces pieces, std::shared_ptr<PieceMarks> marks = nullptr)
      : HttpBridge({.pins = nullptr,
                    .origin = {},
                    .pieces = pieces,
                    .marks = std::move(marks),
                    .threads = 2,
                    .dialer = nullptr}) {}

  // The pieced transport in use (on its own, or inside the automatic one).
  PiecedTransport& pieced() {
    auto rt = bridge->transport();
    if (auto* automatic = dynamic_cast<AutoTransport*>(rt.get())) return *automatic->pieced();
    return dynamic_cast<PiecedTransport&>(*rt);
  }
  // Verified connections made for pieces so far.
  int pieceConnections() { return static_cast<int>(pieced().connectionsMade()); }

  // The transport's own view of a GET: the status, the bytes read and the error that ended the
  // body, if any. Runs on a strand, as a browser connection does.
  struct Fetched {
    unsigned status = 0;
    std::string body;
    std::optional<Error> err;
  };
  Fetched fetch(const std::string& host, const std::string& path) {
    auto strand = asio::make_strand(io().context());
    auto work = [this, host, path]() -> asio::awaitable<Fetched> {
      Fetched out;
      OriginRequest req;
      req.host = host;
      req.head.method(http::verb::get);
      req.head.target(path);
      req.head.set(http::field::host, host);
      auto rt = bridge->transport();
      auto res = co_await rt->RoundTrip(req);
      if (!res) {
        out.err = res.error();
        co_return out;
      }
      out.status = (*res)->head.result_int();
      std::vector<char> buf(64 * 1024);
      for (;;) {
        auto n = co_await (*res)->read(req.ctx, asio::buffer(buf));
        if (!n) {
          out.err = n.error();
          break;
        }
        if (*n == 0) break;
        out.body.append(buf.data(), *n);
      }
      co_return out;
    };
    return asio::co_spawn(strand, work(), asio::use_future).get();
  }

  // A GET whose reader takes the first 64 KiB, then pauses: the verified connections made by the
  // end of the pause, and the whole body once it reads on.
  std::pair<int, std::string> fetchWithPause(const std::string& host, const std::string& path,
                                             std::chrono::milliseconds pause) {
    auto strand = asio::make_strand(io().context());
    auto work = [this, host, path, pause]() -> asio::awaitable<std::pair<int, std::string>> {
      OriginRequest req;
      req.host = host;
      req.head.method(http::verb::get);
      req.head.target(path);
      req.head.set(http::field::host, host);
      auto rt = bridge->transport();
      auto res = co_await rt->RoundTrip(req);
      std::pair<int, std::string> out{0, ""};
      if (!res) co_return out;
      std::vector<char> buf(64 * 1024);
      for (bool paused = false;;) {
        auto n = co_await (*res)->read(req.ctx, asio::buffer(buf));
        if (!n || *n == 0) break;
        out.second.append(buf.data(), *n);
        if (!paused && out.second.size() >= buf.size()) {
          paused = true;
          co_await sleepFor(req.ctx, pause);
          out.first = pieceConnections();
        }
      }
      co_return out;
    };
    return asio::co_spawn(strand, work(), asio::use_future).get();
  }

  // A GET whose reader takes the first 64 KiB, waits, then goes away (drops the response).
  void fetchAndDrop(const std::string& host, const std::string& path,
                    std::chrono::milliseconds pause) {
    auto strand = asio::make_strand(io().context());
    auto work = [this, host, path, pause]() -> asio::awaitable<void> {
      OriginRequest req;
      req.host = host;
      req.head.method(http::verb::get);
      req.head.target(path);
      req.head.set(http::field::host, host);
      auto rt = bridge->transport();
      auto res = co_await rt->RoundTrip(req);
      if (!res) co_return;
      std::vector<char> buf(64 * 1024);
      std::size_t got = 0;
      while (got < buf.size()) {
        auto n = co_await (*res)->read(req.ctx, asio::buffer(buf.data() + got, buf.size() - got));
        if (!n || *n == 0) co_return;
        got += *n;
      }
      co_await sleepFor(req.ctx, pause);
    };
    asio::co_spawn(strand, work(), asio::use_future).get();
  }
};

// What a browser connection receives, and when: a GET through the bridge's plain listener read
// straight from the socket, each read with its time.
struct Arrival {
  std::chrono::steady_clock::time_point at;
  std::string bytes;
};
std::vector<Arrival> timedGet(int port, const std::string& host, const std::string& path,
                              std::chrono::seconds limit = 20s) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  const std::string req =
      "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  asio::write(sock, asio::buffer(req));
  std::vector<Arrival> out;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[16384];
  while (std::chrono::steady_clock::now() < end) {
    boost::system::error_code ec;
    const std::size_t n = sock.read_some(asio::buffer(buf), ec);
    if (n > 0) out.push_back({std::chrono::steady_clock::now(), std::string(buf, n)});
    if (ec) break;
  }
  return out;
}

long long msOf(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// When each occurrence of `label` followed by a number arrived, with that number.
std::vector<std::pair<long long, long long>> stamped(const std::vector<Arrival>& got,
                                                     const std::string& label) {
  std::vector<std::pair<long long, long long>> out;
  std::string text;
  std::size_t from = 0;
  for (const auto& a : got) {
    text += a.bytes;
    for (;;) {
      const auto at = text.find(label, from);
      if (at == std::string::npos) break;
      const auto digits = text.find_first_not_of("0123456789", at + label.size());
      if (digits == std::string::npos) break;  // the number may go on in the next read
      out.emplace_back(msOf(a.at), std::stoll(text.substr(at + label.size(), digits - at)));
      from = digits;
    }
  }
  return out;
}

constexpr Pieces pieces64k{65536, 2, std::chrono::nanoseconds{0}};

// Server lines of a site that speaks TLS 1.3 beside 1.2.
const std::string tls13 = "ssl_protocols TLSv1.2 TLSv1.3;\n";

TEST(PiecedFetch, WholeResponsesFromPiecesOnVerifiedConnectionsOfTheirOwn) {
  PieceHarness h(pieces64k);
  test::OriginSite site("files.alpha");
  h.source->set("files.alpha", {site.pin()}, site.address());
  const std::string big = randomBytes(200000, 1);
  site.put("big.bin", big);
  site.put("one.bin", big.substr(0, 65536));
  site.put("small.bin", "small");
  ASSERT_TRUE(files::makeDirs(site.docroot() + "/norange"));
  site.put("norange/whole.bin", big);

  struct Case {
    std::string path;
    std::vector<std::string> curlArgs;
    int status;
    std::string body;
    int connections;  // every piece on a new verified connection
    std::string headerHas;
    std::string headerLacks;
  };
  const std::vector<Case> cases = {
      // 0-65535, then 65536-131071, 131072-196607, 196608-199999.
      {"/big.bin", {}, 200, big, 4, "Content-Length: 200000", "Content-Range"},
      {"/one.bin", {}, 200, big.substr(0, 65536), 1, "Content-Length: 65536", "Content-Range"},
      {"/small.bin", {}, 200, "small", 1, "Content-Length: 5", "Content-Range"},
      // A site that ignores ranges, and one that cannot serve the first range: as they answer.
      {"/norange/whole.bin", {}, 200, big, 1, "Content-Length: 200000", "Content-Range"},
      {"/unsatisfiable", {}, 416, "", 1, "", ""},
      // What is not a plain GET goes to the site unchanged.
      {"/big.bin",
       {"-r", "10-19"},
       206,
       big.substr(10, 10),
       1,
       "Content-Range: bytes 10-19/200000",
       ""},
      {"/big.bin", {"-I"}, 200, "", 1, "Content-Length: 200000", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.curlArgs.empty() ? "" : " " + c.curlArgs.front()));
    const int before = h.pieceConnections();
    const int reportedBefore = h.verified("files.alpha");
    auto r = h.get("files.alpha", c.path, c.curlArgs);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 416 && c.curlArgs != std::vector<std::string>{"-I"}) {
      EXPECT_EQ(sha256Hex(r.body), sha256Hex(c.body));
    }
    EXPECT_EQ(h.pieceConnections() - before, c.connections);
    // One report of the site's key per transfer, however many pieces it took.
    EXPECT_EQ(h.verified("files.alpha") - reportedBefore, 1);
    if (!c.headerHas.empty()) {
      EXPECT_THAT(r.headers, HasSubstr(c.headerHas));
    }
    if (!c.headerLacks.empty()) {
      EXPECT_THAT(r.headers, Not(HasSubstr(c.headerLacks)));
    }
  }
}

TEST(PiecedFetch, GetsThroughANetworkThatCutsConnections) {
  test::OriginSite site("cut.alpha");
  const std::string file = randomBytes(4 << 20, 2);
  site.put("file.bin", file);
  // A piece, its header and the handshake pass; a whole file does not.
  test::CutRelay net(site.address(), test::RelayFault::Cut, 96 * 1024);

  {
    PieceHarness plain(Pieces{});
    plain.source->set("cut.alpha", {site.pin()}, net.address());
    auto r = plain.get("cut.alpha", "/file.bin");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.exitCode, 18);  // the transfer was cut short
    EXPECT_LT(r.body.size(), file.size());
  }
  PieceHarness h(Pieces{65536, 8, std::chrono::nanoseconds{0}});
  h.source->set("cut.alpha", {site.pin()}, net.address());
  const int hitBefore = net.hit();
  auto r = h.get("cut.alpha", "/file.bin");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(sha256Hex(r.body), sha256Hex(file));
  EXPECT_EQ(h.pieceConnections(), 64);
  EXPECT_EQ(h.verified("cut.alpha"), 1);
  EXPECT_EQ(net.hit(), hitBefore);
}

TEST(PiecedFetch, FetchesAtMostTwiceTheParallelCountAheadOfTheReader) {
  PieceHarness h(pieces64k);
  test::OriginSite site("ahead.alpha");
  const std::string file = randomBytes(4 << 20, 6);
  site.put("file.bin", file);
  h.source->set("ahead.alpha", {site.pin()}, site.address());
  const auto [atPause, body] = h.fetchWithPause("ahead.alpha", "/file.bin", 1s);
  // The first piece, then 2 x 2 ahead of the one being read, however long the reader waits.
  EXPECT_EQ(atPause, 1 + 4);
  EXPECT_EQ(sha256Hex(body), sha256Hex(file));
  EXPECT_EQ(h.pieceConnections(), 64);
  auto* pieced = dynamic_cast<PiecedTransport*>(h.bridge->transport().get());
  ASSERT_NE(pieced, nullptr);
  EXPECT_TRUE(eventually([&] { return pieced->running() == 0; }, 5s));
}

TEST(PiecedFetch, AReaderThatGoesAwayStopsEveryPieceAndMarksNothing) {
  auto marks = std::make_shared<PieceMarks>();
  PieceHarness h(pieces64k, marks);
  test::OriginSite site("away.alpha");
  site.put("file.bin", randomBytes(4 << 20, 7));
  h.source->set("away.alpha", {site.pin()}, site.address());
  marks->Set("away.alpha", PiecedSite);
  marks->Climbed("away.alpha", 2);  // level 2
  auto* automatic = dynamic_cast<AutoTransport*>(h.bridge->transport().get());
  ASSERT_NE(automatic, nullptr);
  h.fetchAndDrop("away.alpha", "/file.bin", 300ms);
  EXPECT_TRUE(eventually([&] { return automatic->pieced()->running() == 0; }, 5s));
  const int made = h.pieceConnections();
  EXPECT_LE(made, 1 + 2 * 2);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.pieceConnections(), made);  // nothing started after the reader went
  // A body closed before its end is neither a success nor a failure of pieces.
  EXPECT_EQ(marks->State("away.alpha"), PiecedSite);
  EXPECT_EQ(marks->Level("away.alpha", 8), 2);
  EXPECT_TRUE(h.marked().empty());
}

// The pieces of a transfer resume the TLS session of a connection whose key was checked instead
// of a full handshake each. A session is offered only under the pins its handshake was checked
// against: with other pins the key is checked again, and a key the new pins do not hold is
// refused, never resumed past.
TEST(PiecedFetch, PiecesResumeTheSessionOfACheckedKeyOnly) {
  PieceHarness h(Pieces{16384, 8, std::chrono::nanoseconds{0}});
  test::OriginSite site("resume.alpha", test::SiteCert::Chain, test::makeSiteKey(), tls13);
  const std::string file = randomBytes(1 << 20, 12);  // 64 pieces
  site.put("file.bin", file);
  const std::string other(64, 'b');
  struct Case {
    std::string what;
    std::vector<std::string> pins;
    int status;
    std::uint64_t full;
    std::uint64_t resumed;
  };
  const std::vector<Case> cases = {
      {"the first transfer", {site.pin()}, 200, 1, 63},
      {"the same pins", {site.pin()}, 200, 0, 64},
      {"another set that holds the key", {other, site.pin()}, 200, 1, 63},
      {"a set without the key", {other}, 502, 0, 0},
  };
  const auto& sessions = h.bridge->sessions();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    h.source->set("resume.alpha", c.pins, site.address());
    const auto full = sessions.fullHandshakes();
    const auto resumed = sessions.resumedHandshakes();
    auto r = h.get("resume.alpha", "/file.bin");
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(sha256Hex(r.body), sha256Hex(file));
    }
    EXPECT_EQ(sessions.fullHandshakes() - full, c.full);
    EXPECT_EQ(sessions.resumedHandshakes() - resumed, c.resumed);
  }
}

// How the site itself counts the bridge's handshakes (nginx's $ssl_session_reused, per request):
// over TLS 1.3 a transfer's pieces after the first resume its session (1 full handshake, 63
// resumed), and so does a site connection made again after the pool let the last one go. A TLS
// 1.2 session is never resumed: that would reuse its key, without a new key exchange.
TEST(PiecedFetch, SiteConnectionsResumeOnlyWithANewKeyShareAsTheSiteCountsThem) {
  struct Case {
    std::string what;
    std::string serverLines;
    std::string protocol;
    int piecesResumed;
    std::string againResumed;  // the site connection made again: "r" resumed, "." full
  };
  const std::vector<Case> cases = {
      {"TLS 1.3", tls13, "TLSv1.3", 63, "r"},
      {"TLS 1.2", "", "TLSv1.2", 0, "."},
  };
  const std::string file = randomBytes(1 << 20, 13);  // 64 pieces
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::OriginSite site("count.alpha", test::SiteCert::Chain, test::makeSiteKey(), c.serverLines);
    site.put("file.bin", file);
    site.put("small.txt", "small");
    {
      PieceHarness pieced(Pieces{16384, 8, std::chrono::nanoseconds{0}});
      pieced.source->set("count.alpha", {site.pin()}, site.address());
      auto r = pieced.get("count.alpha", "/file.bin");
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(sha256Hex(r.body), sha256Hex(file));
    }
    PieceHarness plain(Pieces{});
    plain.source->set("count.alpha", {site.pin()}, site.address());
    EXPECT_EQ(plain.get("count.alpha", "/small.txt").body, "small");
    plain.bridge->ForgetIdle();
    EXPECT_EQ(plain.get("count.alpha", "/small.txt").body, "small");

    // "<connection> <its request> <protocol> <r or .> <uri>" per request.
    std::map<std::string, std::vector<std::string>> reused;
    std::istringstream log(files::readFile(site.accessLog()).value_or(""));
    for (std::string line; std::getline(log, line);) {
      std::istringstream f(line);
      std::string conn, nth, protocol, r, uri;
      f >> conn >> nth >> protocol >> r >> uri;
      EXPECT_EQ(protocol, c.protocol) << line;
      reused[uri].push_back(r);
    }
    const auto& pieces = reused["/file.bin"];
    EXPECT_EQ(pieces.size(), 64u);
    EXPECT_EQ(std::count(pieces.begin(), pieces.end(), "r"), c.piecesResumed);
    EXPECT_EQ(reused["/small.txt"], (std::vector<std::string>{".", c.againResumed}));
  }
}

// A transfer's first piece is fetched on the browser connection's thread, the others on the
// bridge's piece threads, each whole (its dial and handshake with it) on one of them, and the
// browser gets every byte in order.
TEST(PiecedFetch, LaterPiecesAreFetchedOnThePieceThreads) {
  struct ThreadsOfDials final : Dialer {
    std::mutex mu;
    std::vector<std::thread::id> ids;
    TcpDialer tcp;
    asio::awaitable<Result<tcp::socket>> DialContext(const Context& ctx, std::string network,
                                                     std::string address) override {
      {
        std::lock_guard lock(mu);
        ids.push_back(std::this_thread::get_id());
      }
      co_return co_await tcp.DialContext(ctx, std::move(network), std::move(address));
    }
  };
  auto dials = std::make_shared<ThreadsOfDials>();
  test::HttpBridge h({.pins = nullptr,
                      .origin = {},
                      .pieces = Pieces{16384, 8, std::chrono::nanoseconds{0}},
                      .marks = nullptr,
                      .threads = 1,
                      .dialer = dials});
  test::OriginSite site("threads.alpha", test::SiteCert::Chain, test::makeSiteKey(), tls13);
  const std::string file = randomBytes(1 << 20, 14);  // 64 pieces
  site.put("file.bin", file);
  h.source->set("threads.alpha", {site.pin()}, site.address());
  auto r = h.get("threads.alpha", "/file.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(sha256Hex(r.body), sha256Hex(file));
  std::lock_guard lock(dials->mu);
  ASSERT_EQ(dials->ids.size(), 64u);
  const std::set<std::thread::id> later(dials->ids.begin() + 1, dials->ids.end());
  EXPECT_EQ(later.size(), defaultPieceThreads);
  EXPECT_FALSE(later.contains(dials->ids.front()));
}

// A transfer that the site or the chain no longer backs fails after it has begun: the browser's
// transfer is cut short, never completed with other bytes.
TEST(PiecedFetch, ChangesDuringATransferCutIt) {
  PieceHarness h(Pieces{65536, 1, std::chrono::nanoseconds{0}});
  test::OriginSite site("change.alpha");
  test::OriginSite other("other.alpha");
  const std::string file = randomBytes(24 << 20, 3);
  site.put("a.bin", file);
  site.put("b.bin", file);
  h.source->set("change.alpha", {site.pin()}, site.address());

  struct Case {
    std::string path;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      // nginx's validator changes with the file: If-Range makes it answer 200 with all of it.
      {"/a.bin",
       [&] {
         std::string changed = file;
         changed[0] ^= 1;
         site.put("a.bin", changed);
         // A time stamp of its own, whatever second this is.
         const std::string path = site.docroot() + "/a.bin";
         struct timespec times[2] = {{::time(nullptr) + 100, 0}, {::time(nullptr) + 100, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      // The address now leads to a site whose key is not pinned.
      {"/b.bin", [&] { h.source->set("change.alpha", {site.pin()}, other.address()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    test::TempDir dir;
    const int before = h.pieceConnections();
    // A slow browser keeps the transfer going while the change is made.
    test::ChildProcess slow(
        {"curl", "-s", "-o", "/dev/null", "--limit-rate", "2M", "-w",
         "%{http_code} %{size_download}", "-H", "Host: change.alpha", h.url(c.path)},
        {.env = {}, .outputFile = dir.path() + "/out", .workDir = ""});
    ASSERT_TRUE(eventually([&] { return h.pieceConnections() >= before + 2; }));
    c.change();
    const auto exit = slow.wait(60s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(*exit, 18);
    const auto out = slow.output();
    EXPECT_EQ(out.substr(0, 4), "200 ");
    EXPECT_LT(std::stoll(out.substr(4)), static_cast<long long>(file.size()));
    h.source->set("change.alpha", {site.pin()}, site.address());
    site.put("a.bin", file);
  }
}

TEST(PiecedFaults, BadPieceAnswersFailTheTransferAndLeaveNothingRunning) {
  PieceHarness h(pieces64k);
  test::FaultOrigin fault;
  h.source->set("fault.alpha", {fault.pin()}, fault.address());
  const std::string file = test::pieceBytesOf(0, test::pieceFileSize);
  // Warm up, so that lazily made things are not counted as left open.
  ASSERT_EQ(sha256Hex(h.get("fault.alpha", "/pieces/ok").body), sha256Hex(file));
  std::this_thread::sleep_for(200ms);
  const std::size_t fdsBefore = openDescriptors();

  struct Case {
    std::string fault;
    int status;    // what the browser was told
    int curlExit;  // 0 for a whole answer (the error page), 18 for a transfer cut short
    std::string message;
  };
  const std::vector<Case> cases = {
      {"star", 502, 0,
       "fetching in pieces failed: the site answered a piece we cannot continue (\"bytes "
       "0-65535/*\")"},
      {"huge", 502, 0, "we cannot continue (\"bytes 0-65535/99999999999999999999999\")"},
      {"first-long", 200, 18,
       "fetching in pieces failed: the first piece carried 65537 bytes of "
       "65536"},
      {"first-short", 200, 18,
       "fetching in pieces failed: the first piece carried 65535 bytes of "
       "65536"},
      // Bytes of another version are never delivered as part of this one.
      {"etag", 200, 18,
       "fetching in pieces failed: bytes 65536-131071 are of another version (ETag "
       "\"\\\"v2\\\"\""},
      {"wrong-range", 200, 18,
       "fetching in pieces failed: asked for 65536-131071/200000, got \"bytes "
       "65537-131072/200000\""},
      {"long", 200, 18, "fetching in pieces failed: bytes 65536-131071 carried 65537"},
      {"short", 200, 18, "fetching in pieces failed: bytes 65536-131071 carried 65535"},
      {"total", 200, 18, "asked for 65536-131071/200000, got \"bytes 65536-131071/200001\""},
      {"garbage", 200, 18, "got \"bytes 1x-2y/zz\""},
      {"mid-200", 200, 18,
       "fetching in pieces failed: bytes 65536-131071 answered 200 (the file may have changed)"},
      {"endless", 200, 18, "answered 416"},
  };
  auto* pieced = dynamic_cast<PiecedTransport*>(h.bridge->transport().get());
  ASSERT_NE(pieced, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const int asked = fault.requests();
    auto r = h.get("fault.alpha", "/pieces/" + c.fault);
    // The other pieces are asked for only once the first has arrived whole.
    if (c.fault.starts_with("first-")) {
      EXPECT_EQ(fault.requests() - asked, 1);
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.exitCode, c.curlExit);
    if (c.status == 200) {
      EXPECT_LT(r.body.size(), file.size());
      EXPECT_EQ(r.body, file.substr(0, r.body.size()));  // what arrived is the file's beginning
    }
    auto f = h.fetch("fault.alpha", "/pieces/" + c.fault);
    ASSERT_TRUE(f.err.has_value());
    EXPECT_TRUE(f.err->is(kinds::Pieces)) << f.err->message();
    EXPECT_THAT(f.err->message(), HasSubstr(c.message));
    EXPECT_TRUE(eventually([&] { return pieced->running() == 0; }, 5s)) << pieced->running();
  }
  h.bridge->ForgetIdle();
  std::size_t fdsAfter = 0;
  eventually([&] {
    fdsAfter = openDescriptors();
    return fdsAfter == fdsBefore;
  });
  EXPECT_EQ(fdsAfter, fdsBefore);
}

using Marked = std::vector<std::pair<std::string, PieceState>>;

TEST(AutoPieces, AStalledSiteIsFetchedInPiecesWithRisingParallelism) {
  auto marks = std::make_shared<PieceMarks>();
  PieceHarness h(Pieces{65536, 8, std::chrono::nanoseconds{0}}, marks);
  test::OriginSite site("stall.alpha");
  const std::string file = randomBytes(2 << 20, 4);
  site.put("file.bin", file);
  site.put("small.txt", "small");
  // The handshake, the header and the probe's 64 KiB pass; then nothing more.
  test::CutRelay net(site.address(), test::RelayFault::Stall, 160 * 1024);
  h.source->set("stall.alpha", {site.pin()}, net.address());

  // Small answers, HEAD and POST requests pass as they are and mark nothing.
  EXPECT_EQ(h.get("stall.alpha", "/small.txt").body, "small");
  EXPECT_EQ(h.get("stall.alpha", "/file.bin", {"-I"}).status, 200);
  EXPECT_EQ(h.get("stall.alpha", "/file.bin", {"-d", "x"}).status, 405);
  EXPECT_TRUE(h.marked().empty());

  // The watch notices the stall after six seconds, marks the site, and the rest of the same
  // transfer comes in pieces from where it stopped: the browser gets the whole file at once.
  const auto started = std::chrono::steady_clock::now();
  auto stalled = h.get("stall.alpha", "/file.bin");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(stalled.status, 200);
  EXPECT_EQ(stalled.exitCode, 0);
  EXPECT_EQ(sha256Hex(stalled.body), sha256Hex(file));
  EXPECT_GE(took, 6s);
  EXPECT_LT(took, 12s);
  EXPECT_EQ(h.marked(), (Marked{{"stall.alpha", PiecedSite}}));
  EXPECT_EQ(marks->Names(PiecedSite), (std::vector<std::string>{"stall.alpha"}));

  // From then on in pieces, twice as many at a time after each whole transfer (the one that was
  // continued in pieces at one at a time counts as the first).
  std::vector<std::int64_t> levels;
  for (int i = 0; i < 5; ++i) {
    levels.push_back(marks->Level("stall.alpha", 8));
    const int before = h.pieceConnections();
    auto r = h.get("stall.alpha", "/file.bin");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(sha256Hex(r.body), sha256Hex(file));
    EXPECT_EQ(h.pieceConnections() - before, 32);
  }
  EXPECT_EQ(levels, (std::vector<std::int64_t>{2, 4, 8, 8, 8}));
  EXPECT_EQ(h.marked().size(), 1u);
  EXPECT_EQ(marks->State("stall.alpha"), PiecedSite);
}

TEST(AutoPieces, ASiteWherePiecesFailTooIsBlocked) {
  auto marks = std::make_shared<PieceMarks>();
  PieceHarness h(Pieces{65536, 8, std::chrono::nanoseconds{0}}, marks);
  test::OriginSite site("blocked.alpha");
  const std::string file = randomBytes(1 << 20, 5);
  site.put("file.bin", file);
  // Not even one piece gets through.
  test::CutRelay net(site.address(), test::RelayFault::Cut, 24 * 1024);
  h.source->set("blocked.alpha", {site.pin()}, net.address());

  // A transfer the network cuts is continued in pieces, which fail too (not even one piece gets
  // through): the browser's transfer is cut, the site first marked for pieces, then blocked.
  auto first = h.get("blocked.alpha", "/file.bin");
  EXPECT_EQ(first.exitCode, 18);
  EXPECT_EQ(h.marked(), (Marked{{"blocked.alpha", PiecedSite}, {"blocked.alpha", BlockedSite}}));
  EXPECT_EQ(marks->Names(BlockedSite), (std::vector<std::string>{"blocked.alpha"}));
  EXPECT_TRUE(marks->Names(PiecedSite).empty());
  // A piece that was on its way when the first was cut may still be dialling: let it end, so
  // its connection is not counted as the next fetch's.
  auto* automatic = dynamic_cast<AutoTransport*>(h.bridge->transport().get());
  ASSERT_NE(automatic, nullptr);
  EXPECT_TRUE(eventually([&] { return automatic->pieced()->running() == 0; }, 5s));
  // Blocked: fetched normally, not watched, no further marks.
  const int before = h.verified("blocked.alpha");
  auto third = h.get("blocked.alpha", "/file.bin");
  EXPECT_EQ(third.exitCode, 18);
  EXPECT_EQ(h.verified("blocked.alpha") - before, 1);
  EXPECT_EQ(h.marked().size(), 2u);
  EXPECT_EQ(first.body, file.substr(0, first.body.size()));
}

TEST(AutoPieces, AStalledStartIsContinuedInPiecesInTheSameRequest) {
  auto marks = std::make_shared<PieceMarks>();
  PieceHarness h(Pieces{65536, 8, std::chrono::nanoseconds{0}}, marks);
  test::FaultOrigin fault;
  h.source->set("slow.alpha", {fault.pin()}, fault.address());
  auto r = h.get("slow.alpha", "/pieces/slow-start");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(sha256Hex(r.body), sha256Hex(test::pieceBytesOf(0, test::pieceFileSize)));
  EXPECT_EQ(h.marked(), (Marked{{"slow.alpha", PiecedSite}}));
  EXPECT_EQ(marks->Level("slow.alpha", 8), 2);  // the pieced transfer reached its end
  // The pieces began where the site's own answer stopped, and asked for its version.
  EXPECT_THAT(fault.seen(), ::testing::Contains("/pieces/slow-start bytes=1000-66535 \"v1\""));
}

// In the automatic mode bytes reach the browser as they arrive: nothing is held back to decide
// whether the network cuts the site.
TEST(AutoPieces, StreamsArriveAsTheSiteSendsThem) {
  auto marks = std::make_shared<PieceMarks>();
  PieceHarness h(DefaultPieces, marks);
  test::FaultOrigin fault;
  h.source->set("fault.alpha", {fault.pin()}, fault.address());

  // Server-sent events, 300 ms apart: each within a fraction of a second of being sent.
  const auto events = stamped(timedGet(h.port(), "fault.alpha", "/sse"), "data: ");
  ASSERT_EQ(events.size(), 5u);
  for (const auto& [arrived, sent] : events) EXPECT_LT(arrived - sent, 250) << sent;

  // A page the site sends in two parts: the first is there before the second is sent, and the
  // self-link of the second is still reported once the page has passed.
  const auto page = timedGet(h.port(), "fault.alpha", "/progressive", 10s);
  const auto second = stamped(page, "<p>second ");
  ASSERT_EQ(second.size(), 1u);
  long long firstAt = -1;
  std::string text;
  for (const auto& a : page) {
    text += a.bytes;
    if (firstAt < 0 && text.find("<p>first</p>") != std::string::npos) firstAt = msOf(a.at);
  }
  ASSERT_GE(firstAt, 0);
  EXPECT_LT(firstAt, second[0].second);
  EXPECT_TRUE(eventually([&] {
    for (const auto& [host, err] : h.errors()) {
      if (err.is(kinds::AbsoluteLinks)) return true;
    }
    return false;
  }));
  EXPECT_TRUE(h.marked().empty());
}

// A stream, or an answer whose rest pieces could not fetch (no length, no ranges), may be quiet
// as long as it likes: it arrives whole, from one request, and its site stays unmarked.
TEST(AutoPieces, QuietAnswersArriveWholeFromOneRequest) {
  auto marks = std::make_shared<PieceMarks>();
  PieceHarness h(DefaultPieces, marks);
  test::FaultOrigin fault;
  h.source->set("fault.alpha", {fault.pin()}, fault.address());
  struct Case {
    std::string path;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/quiet/sse", "data: one\n\ndata: two\n\n"},
      {"/quiet/long", test::quietBody()},
      {"/quiet/chunked", test::quietBody()},
  };
  std::vector<std::future<test::CurlReply>> replies;
  for (const auto& c : cases) {
    replies.push_back(std::async(std::launch::async, [&h, path = c.path] {
      return h.get("fault.alpha", path, {"--max-time", "30"});
    }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    const auto r = replies[i].get();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, cases[i].body);
    EXPECT_THAT(fault.seen(), ::testing::Contains(cases[i].path + "  ").Times(1));
  }
  EXPECT_EQ(fault.requests(), 3);
  EXPECT_TRUE(h.marked().empty());
  EXPECT_TRUE(marks->Names(PiecedSite).empty());
  EXPECT_TRUE(h.errors().empty());
}

// What a filtering network does: cut every connection after its first 16 KiB, or let nothing
// more through while the connection stays open. The site's first TLS record (its answer's
// header and 16 KiB of body) never arrives whole, yet the browser gets the file on its first
// try, fetched again in pieces.
TEST(AutoPieces, ANetworkThatCutsTheAnswerIsPiecedOnTheFirstTry) {
  test::OriginSite site("filtered.alpha");
  const std::string file = randomBytes(8 << 20, 9);
  site.put("file.bin", file);
  for (const auto fault : {test::RelayFault::Cut, test::RelayFault::Stall}) {
    SCOPED_TRACE(fault == test::RelayFault::Cut ? "cut" : "silent");
    auto marks = std::make_shared<PieceMarks>();
    PieceHarness h(DefaultPieces, marks);
    test::CutRelay net(site.address(), fault, 16 * 1024);
    h.source->set("filtered.alpha", {site.pin()}, net.address());
    auto r = h.get("filtered.alpha", "/file.bin", {"--max-time", "120"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(sha256Hex(r.body), sha256Hex(file));
    EXPECT_EQ(h.marked(), (Marked{{"filtered.alpha", PiecedSite}}));
    EXPECT_TRUE(h.errors().empty());
  }
}

// An answer of which no byte comes. Through a network that lets each connection have 24 KiB in
// whole TLS records, a kept connection that used most of its share on a first answer gets
// nothing of the next one; after the stall gap the same request goes out in pieces on new
// connections, beside the silent one, and the browser gets the whole file on its first try. A
// site that merely takes 8 s over its answer is silent too, but its own answer comes before the
// pieces' and the site stays unmarked.
TEST(AutoPieces, AnAnswerThatNeverBeginsIsRacedByPieces) {
  {
    auto marks = std::make_shared<PieceMarks>();
    PieceHarness h(DefaultPieces, marks);
    test::OriginSite site("quota.alpha");
    const std::string file = randomBytes(1 << 20, 11);
    site.put("small.bin", file.substr(0, 6000));
    site.put("file.bin", file);
    test::CutRelay net(site.address(), test::RelayFault::StallWholeRecords, 20 * 1024);
    h.source->set("quota.alpha", {site.pin()}, net.address());
    auto* automatic = dynamic_cast<AutoTransport*>(h.bridge->transport().get());
    ASSERT_NE(automatic, nullptr);
    auto* plain = dynamic_cast<PlainTransport*>(automatic->plain());
    ASSERT_NE(plain, nullptr);

    EXPECT_EQ(h.get("quota.alpha", "/small.bin").body, file.substr(0, 6000));
    ASSERT_TRUE(eventually([&] { return plain->idleCount() == 1; }));
    const auto started = std::chrono::steady_clock::now();
    auto r = h.get("quota.alpha", "/file.bin", {"--max-time", "40"});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(sha256Hex(r.body), sha256Hex(file));
    EXPECT_GE(took, 6s);
    EXPECT_LT(took, 20s);
    EXPECT_EQ(plain->connectionsMade(), 1u);  // the kept one answered nothing
    EXPECT_GE(net.hit(), 1);
    EXPECT_EQ(h.marked(), (Marked{{"quota.alpha", PiecedSite}}));
    EXPECT_TRUE(h.errors().empty());
  }
  {
    auto marks = std::make_shared<PieceMarks>();
    PieceHarness h(DefaultPieces, marks);
    test::FaultOrigin slow;
    h.source->set("slow.alpha", {slow.pin()}, slow.address());
    const auto started = std::chrono::steady_clock::now();
    auto r = h.get("slow.alpha", "/think", {"--max-time", "40"});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "thought");
    EXPECT_LT(took, 12s);
    EXPECT_TRUE(h.marked().empty());
  }
}

// A site whose first answer is slow and whose second is quick: the second request, asked beside
// the silent first, answers first, and the browser gets it. That is the site's own answer (a HEAD
// is never pieced; a GET of a file that is no range answer is passed on whole), so nothing says
// the network held the first back, and the site stays unmarked.
TEST(AutoPieces, ASecondRequestThatOvertakesASlowSiteMarksNothing) {
  struct Case {
    std::string what;
    std::vector<std::string> curl;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"HEAD", {"--head"}, ""},
      {"GET", {}, "thought"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto marks = std::make_shared<PieceMarks>();
    PieceHarness h(DefaultPieces, marks);
    test::FaultOrigin slow;
    h.source->set("slow.alpha", {slow.pin()}, slow.address());
    auto args = c.curl;
    args.insert(args.end(), {"--max-time", "40"});
    const auto started = std::chrono::steady_clock::now();
    auto r = h.get("slow.alpha", "/think-once", args);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.status, 200);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);  // (curl writes a HEAD's head there)
    }
    EXPECT_GE(took, 6s);
    EXPECT_LT(took, 15s);  // the second answer, not the first's 20 s
    EXPECT_EQ(slow.requests(), 2);
    EXPECT_TRUE(h.marked().empty());
    EXPECT_EQ(marks->State("slow.alpha"), UnmarkedSite);
  }
}

// A connection cut before the answer is pieced at once; a site that refuses the connection or
// fails its key check is no cut network, and is left unmarked.
TEST(AutoPieces, OnlyACutIsRetriedInPieces) {
  test::FaultOrigin fault;
  test::FaultOrigin impostor;
  struct Case {
    std::string name;
    std::string pin;
    std::string address;
    int status;
    Marked marked;
  };
  const std::vector<Case> cases = {
      {"reset.alpha", fault.pin(), fault.address(), 200, {{"reset.alpha", PiecedSite}}},
      {"impostor.alpha", fault.pin(), impostor.address(), 502, {}},
      {"refused.alpha", fault.pin(), test::freeLoopbackAddress() + ":443", 502, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto marks = std::make_shared<PieceMarks>();
    PieceHarness h(DefaultPieces, marks);
    h.source->set(c.name, {c.pin}, c.address);
    auto r = h.get(c.name, "/reset-head");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(sha256Hex(r.body), sha256Hex(test::pieceBytesOf(0, test::pieceFileSize)));
    }
    EXPECT_EQ(h.marked(), c.marked);
  }
}

}  // namespace
}  // namespace fenra::bridge
