// Fetching in pieces through a network that cuts every connection, beside its ceiling, in one run:
//   - the ceiling: a pieced transfer opens a verified connection per piece, so it cannot go faster
//     than (piece size) x (verified connections per second); those are measured first, with
//     Bridge::Verify through the same cutting network, as many at a time as the transfer uses;
//   - a pieced download of the large file through the bridge (curl, plain http to the bridge),
//     with the bridge's resident memory over the transfer beside 2 x parallel pieces;
//   - time to the first byte of a small file, pieced (a new connection per piece) beside plain (a
//     kept connection), the median of several;
//   - the normal path with pieces off beside the automatic mode with the site unmarked;
//   - through a network that cuts after 16 KiB with the default pieces: with full handshakes and
//     with TLS session resumption on the network thread, and resumed on each count of piece
//     threads given: verified connections per second (the handshake ceiling), the pieced download
//     beside the plain fetch straight to the site, and the CPU time over it of the network
//     thread, the bridge's other threads (the piece threads), the relay, nginx and curl.
// The bridge runs in this process on one network thread, like the service; the site is nginx
// with TLS 1.3 and `workers` worker processes, the 16 KiB relay runs `relay threads` threads.
// Run it under taskset to keep all of them to a set of CPUs.
// Usage: pieces_bench [download MiB = 64] [cut after KiB = 80] [piece KiB = 64] [parallel = 8]
//                     [first-byte samples = 21] [parallel through the 16 KiB cut = 8]
//                     [piece bytes through the 16 KiB cut = 14000] [piece threads = 2,4]
//                     [nginx workers = 4] [relay threads = 4]
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "altls/bridge/auto_pieces.hpp"
#include "altls/bridge/bridge.hpp"
#include "altls/bridge/verified_dialer.hpp"
#include "common/io_threads.hpp"
#include "fixtures/origin_site.hpp"
#include "support/cut_relay.hpp"
#include "support/io_runner.hpp"
#include "support/proc_status.hpp"
#include "support/process.hpp"
#include "support/site_table.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace fenra;

namespace {

using test::OneSite;

// A bridge on a plain-http listener of the shared io_context.
class Served {
 public:
  Served(asio::io_context& ioc, std::shared_ptr<bridge::Bridge> b)
      : bridge(std::move(b)), acceptor_(ioc) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port = acceptor_.local_endpoint().port();
    done_ = asio::co_spawn(ioc, bridge::serveHTTP(acceptor_, bridge, ctx_), asio::use_future);
  }
  void stop(asio::io_context& ioc) {
    ctx_.cancel();
    asio::post(ioc, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
    done_.wait();
    bridge->ForgetIdle();
  }
  std::shared_ptr<bridge::Bridge> bridge;
  int port = 0;

 private:
  tcp::acceptor acceptor_;
  Context ctx_;
  std::future<Status> done_;
};

struct Curl {
  long code = 0;
  long long size = 0;
  double speed = 0;  // bytes per second
  double firstByte = 0;
};

Curl curl(int port, const std::string& path) {
  auto r = test::runProgram(
      {"curl", "-s", "-o", "/dev/null", "-w",
       "%{http_code} %{size_download} %{speed_download} "
       "%{time_starttransfer} %{time_connect}",
       "-H", "Host: pieces.alpha", "http://127.0.0.1:" + std::to_string(port) + path},
      {}, 600s);
  Curl c;
  double connect = 0;
  std::sscanf(r.output.c_str(), "%ld %lld %lf %lf %lf", &c.code, &c.size, &c.speed, &c.firstByte,
              &connect);
  c.firstByte -= connect;  // from the request, not from the connection to the bridge
  return c;
}

// CPU seconds the thread has used so far.
double threadCpuSeconds(std::thread& t) {
  clockid_t id{};
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0) return 0;
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 64;
  const long long cutKiB = argc > 2 ? std::atoll(argv[2]) : 80;
  const long long pieceKiB = argc > 3 ? std::atoll(argv[3]) : 64;
  const long long parallel = argc > 4 ? std::atoll(argv[4]) : 8;
  const int samples = argc > 5 ? std::atoi(argv[5]) : 21;
  const long long parallel16 = argc > 6 ? std::atoll(argv[6]) : bridge::DefaultPieces.Parallel;
  const long long size16 = argc > 7 ? std::atoll(argv[7]) : bridge::DefaultPieces.Size;
  std::vector<std::size_t> threadCounts;
  for (std::string list = argc > 8 ? argv[8] : "2,4"; !list.empty();) {
    const auto comma = list.find(',');
    threadCounts.push_back(static_cast<std::size_t>(std::stoul(list.substr(0, comma))));
    list = comma == std::string::npos ? "" : list.substr(comma + 1);
  }
  const int nginxWorkers = argc > 9 ? std::atoi(argv[9]) : 4;
  const int relayThreads = argc > 10 ? std::atoi(argv[10]) : 4;
  const long long size = mib << 20;

  test::OriginSite site("pieces.alpha", test::SiteCert::Chain, test::makeSiteKey(),
                        "ssl_protocols TLSv1.2 TLSv1.3;\n", nginxWorkers);
  site.putZeros("big.bin", size);
  site.put("small.txt", std::string(1024, 's'));
  test::CutRelay net(site.address(), test::RelayFault::Cut,
                     static_cast<std::uint64_t>(cutKiB) << 10);

  asio::io_context ioc{1};
  auto guard = asio::make_work_guard(ioc);
  std::thread network([&] { ioc.run(); });

  auto makeBridge = [&](bridge::Pieces p, const std::string& addr) {
    auto b = std::make_shared<bridge::Bridge>();
    auto policy = std::make_shared<bridge::OriginPolicy>();
    // The sites here are on loopback addresses.
    policy->AllowLocalAddresses = true;
    policy->Pins = std::make_shared<OneSite>(site.pin(), addr);
    b->Policy = policy;
    b->Pieces = p;
    return b;
  };
  const bridge::Pieces pieces{pieceKiB << 10, parallel, std::chrono::nanoseconds{0}};
  Served pieced(ioc, makeBridge(pieces, net.address()));
  // Through the same network: a kept connection carries the small answers well within its budget.
  Served plain(ioc, makeBridge(bridge::Pieces{}, net.address()));

  // Verified connections per second through the cutting network, `parallel` at a time.
  const int verifies = 400;
  std::atomic<int> next{0}, failed{0};
  auto worker = [&](std::shared_ptr<bridge::Bridge> b) -> asio::awaitable<void> {
    while (next.fetch_add(1) < verifies) {
      auto r = co_await b->Verify(Context(), "pieces.alpha");
      if (!r) failed.fetch_add(1);
    }
  };
  const auto v0 = std::chrono::steady_clock::now();
  std::vector<std::future<void>> workers;
  for (long long i = 0; i < parallel; ++i) {
    workers.push_back(asio::co_spawn(ioc, worker(pieced.bridge), asio::use_future));
  }
  for (auto& w : workers) w.get();
  const double verifySeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - v0).count();
  const double perSecond = verifies / verifySeconds;
  const double ceilingMiBs = perSecond * static_cast<double>(pieces.Size) / (1 << 20);

  // One verified connection alone: what a piece adds to the time to the first byte.
  std::vector<double> alone;
  for (int i = 0; i < samples; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = asio::co_spawn(ioc, pieced.bridge->Verify(Context(), "pieces.alpha"), asio::use_future)
                 .get();
    if (r) {
      alone.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  }

  // The pieced download, and the memory it takes.
  const long rssBefore = test::statusKiB("VmRSS");
  test::RssWatch watch(0, std::chrono::milliseconds(10));
  const Curl down = curl(pieced.port, "/big.bin");
  const long rssPeak = watch.finish();
  const double downMiBs = down.speed / (1 << 20);
  const bool whole = down.code == 200 && down.size == size;

  // Time to the first byte: plain on its kept connection, pieced on new ones.
  curl(plain.port, "/small.txt");  // warms the plain bridge's kept connection
  std::vector<double> plainFirst, freshFirst, piecedFirst;
  for (int i = 0; i < samples; ++i) {
    plainFirst.push_back(curl(plain.port, "/small.txt").firstByte * 1000);
    piecedFirst.push_back(curl(pieced.port, "/small.txt").firstByte * 1000);
    plain.bridge->ForgetIdle();
    freshFirst.push_back(curl(plain.port, "/small.txt").firstByte * 1000);
  }

  // The normal path, straight to the site, with pieces off and in the automatic mode with the
  // site not marked (every GET probed and watched): large downloads and small requests, taken in
  // turns.
  Served off(ioc, makeBridge(bridge::Pieces{}, site.address()));
  auto automatic = makeBridge(bridge::DefaultPieces, site.address());
  automatic->Marks = std::make_shared<bridge::PieceMarks>();
  Served autoServed(ioc, automatic);
  std::vector<double> offSpeed, autoSpeed, offFirst, autoFirst;
  for (int i = 0; i < 3; ++i) {
    offSpeed.push_back(curl(off.port, "/big.bin").speed / (1 << 20));
    autoSpeed.push_back(curl(autoServed.port, "/big.bin").speed / (1 << 20));
  }
  for (int i = 0; i < samples; ++i) {
    offFirst.push_back(curl(off.port, "/small.txt").firstByte * 1000);
    autoFirst.push_back(curl(autoServed.port, "/small.txt").firstByte * 1000);
  }
  const bool unmarked = automatic->Marks->Names(bridge::PiecedSite).empty();

  // Through a network that cuts every connection after 16 KiB, what the automatic mode exists
  // for, with the default piece size: the verified connections made per second (as the later
  // pieces make them, as many at a time, on the threads the pieces use), the pieced download,
  // and where the CPU time goes over it.
  test::CutRelay cut16(site.address(), test::RelayFault::Cut, 16 << 10, "127.0.0.1", 0,
                       relayThreads);
  auto defaults = bridge::DefaultPieces;
  defaults.Parallel = parallel16;
  defaults.Size = size16;
  defaults = defaults.Normalized();
  struct Cut16 {
    std::string name;
    bool resume = true;
    std::size_t threads = 0;  // piece threads; 0: the network thread
    double perSecond = 0;
    int failed = 0;
    double downMiBs = 0;
    bool whole = false;
    // CPU seconds per second of the transfer
    double network = 0, others = 0, relay = 0, origin = 0, client = 0;
    std::uint64_t ceilingResumed = 0, resumed = 0, full = 0;  // handshakes
  };
  auto seconds = [](clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  auto childSeconds = [] {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  auto cut16Run = [&](Cut16 out) {
    auto b = makeBridge(defaults, cut16.address());
    b->ResumeSessions = out.resume;
    b->PieceThreads = out.threads;
    auto cache = out.resume ? std::make_shared<bridge::SessionCache>() : nullptr;
    // Each a piece of one byte on a verified connection of its own, as the later pieces are made:
    // a TLS 1.3 session comes after the handshake, with the first bytes of the answer.
    bridge::PlainTransportOptions once;
    once.keepAlive = false;
    once.maxIdlePerHost = 0;
    once.maxHeldPerHost = 0;
    bridge::PlainTransport onePieces(
        bridge::VerifiedDialer(b->Policy, bridge::PieceConn::later, cache), once);
    auto oneByte = [&]() -> asio::awaitable<bool> {
      bridge::OriginRequest req;
      req.host = "pieces.alpha";
      req.head.method(bridge::http::verb::get);
      req.head.target("/big.bin");
      req.head.set(bridge::http::field::host, "pieces.alpha");
      req.head.set(bridge::http::field::range, "bytes=0-0");
      auto res = co_await onePieces.RoundTrip(req);
      if (!res || (*res)->head.result_int() != 206) co_return false;
      char byte[2];
      for (;;) {
        auto n = co_await (*res)->read(req.ctx, asio::buffer(byte));
        if (!n) co_return false;
        if (*n == 0) co_return true;
      }
    };
    // The first leaves a session, as a transfer's first piece does.
    (void)asio::co_spawn(ioc, oneByte(), asio::use_future).get();
    std::optional<IoThreads> pool;
    if (out.threads > 0) pool.emplace(out.threads);
    std::atomic<int> left{verifies};
    std::atomic<int> bad{0};
    auto dialler = [&]() -> asio::awaitable<void> {
      while (left.fetch_sub(1) > 0) {
        if (!co_await oneByte()) bad.fetch_add(1);
      }
    };
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::future<void>> ds;
    for (long long i = 0; i < defaults.Parallel; ++i) {
      ds.push_back(
          asio::co_spawn(pool ? pool->next() : ioc.get_executor(), dialler(), asio::use_future));
    }
    for (auto& d : ds) d.get();
    pool.reset();
    out.perSecond =
        verifies / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    out.failed = bad.load();
    out.ceilingResumed = cache ? cache->resumedHandshakes() : 0;
    Served s(ioc, b);
    const auto resumed0 = b->sessions().resumedHandshakes();
    const auto full0 = b->sessions().fullHandshakes();
    const double net0 = threadCpuSeconds(network), all0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double relay0 = cut16.cpuSeconds(), origin0 = test::cpuSecondsWithChildren(site.pid());
    const double client0 = childSeconds();
    const auto w0 = std::chrono::steady_clock::now();
    const Curl c = curl(s.port, "/big.bin");
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    out.network = (threadCpuSeconds(network) - net0) / wall;
    out.relay = (cut16.cpuSeconds() - relay0) / wall;
    out.others = (seconds(CLOCK_PROCESS_CPUTIME_ID) - all0) / wall - out.network - out.relay;
    out.origin = (test::cpuSecondsWithChildren(site.pid()) - origin0) / wall;
    out.client = (childSeconds() - client0) / wall;
    out.downMiBs = c.speed / (1 << 20);
    out.whole = c.code == 200 && c.size == size;
    out.resumed = b->sessions().resumedHandshakes() - resumed0;
    out.full = b->sessions().fullHandshakes() - full0;
    s.stop(ioc);
    b->StopPieceThreads();
    return out;
  };
  std::vector<Cut16> runs;
  runs.push_back(cut16Run({.name = "full handshakes, network thread", .resume = false}));
  runs.push_back(cut16Run({.name = "resumed, network thread"}));
  for (const auto n : threadCounts) {
    if (n == 0) continue;
    runs.push_back(
        cut16Run({.name = "resumed, " + std::to_string(n) + " piece threads", .threads = n}));
  }

  off.stop(ioc);
  autoServed.stop(ioc);
  pieced.stop(ioc);
  plain.stop(ioc);
  guard.reset();
  ioc.stop();
  network.join();

  const double boundKiB =
      2.0 * static_cast<double>(parallel) * static_cast<double>(pieces.Size) / 1024;
  std::printf("# Fetching in pieces\n\n");
  std::printf(
      "- network: every connection cut after %lld KiB; pieces of %lld KiB, %lld at a time\n",
      cutKiB, pieceKiB, parallel);
  std::printf("- verified connections through it: %.1f/s (%d of %d failed)\n", perSecond,
              failed.load(), verifies);
  std::printf("- pieced download of %lld MiB: %s, %lld connections cut by the network\n\n", mib,
              whole ? "complete" : "FAILED", static_cast<long long>(net.hit()));
  std::printf("| figure | pieced | reference | ratio |\n|---|---|---|---|\n");
  std::printf(
      "| download (MiB/s) vs ceiling = piece size x verified connections/s | %.2f | %.2f | %.2f "
      "|\n",
      downMiBs, ceilingMiBs, ceilingMiBs > 0 ? downMiBs / ceilingMiBs : 0);
  std::printf("| RSS growth over the transfer (KiB) vs 2 x parallel pieces | %ld | %.0f | %.2f |\n",
              rssPeak - rssBefore, boundKiB, (rssPeak - rssBefore) / boundKiB);
  std::printf(
      "| first byte of 1 KiB (ms), pieced vs plain on a kept connection | %.2f | %.2f | %.2f |\n",
      median(piecedFirst), median(plainFirst),
      median(plainFirst) > 0 ? median(piecedFirst) / median(plainFirst) : 0);
  std::printf(
      "| first byte (ms), pieced vs plain on a new verified connection (one piece round "
      "trip) | %.2f | %.2f | %.2f |\n",
      median(piecedFirst), median(freshFirst),
      median(freshFirst) > 0 ? median(piecedFirst) / median(freshFirst) : 0);
  std::printf("\nOne verified connection alone (Bridge::Verify, one at a time): %.2f ms.\n",
              median(alone));
  std::printf("\nThe normal path straight to the site (%s):\n\n",
              unmarked ? "the site stayed unmarked" : "THE SITE WAS MARKED");
  std::printf("| figure | automatic mode | pieces off | ratio |\n|---|---|---|---|\n");
  std::printf("| download of %lld MiB (MiB/s, median of 3) | %.2f | %.2f | %.2f |\n", mib,
              median(autoSpeed), median(offSpeed),
              median(offSpeed) > 0 ? median(autoSpeed) / median(offSpeed) : 0);
  std::printf("| first byte of 1 KiB on a kept connection (ms) | %.2f | %.2f | %.2f |\n",
              median(autoFirst), median(offFirst),
              median(offFirst) > 0 ? median(autoFirst) / median(offFirst) : 0);
  const double plainMiBs = median(offSpeed);
  std::printf(
      "\nThrough a network that cuts every connection after 16 KiB (a relay of %d threads; pieces "
      "of %lld bytes, %lld at a time; nginx with %d workers, TLS 1.3), beside the plain fetch of "
      "the same file straight to the site (%.2f MiB/s):\n\n",
      relayThreads, static_cast<long long>(defaults.Size),
      static_cast<long long>(defaults.Parallel), nginxWorkers, plainMiBs);
  std::printf("| figure |");
  for (const auto& r : runs) std::printf(" %s |", r.name.c_str());
  std::printf("\n|---|");
  for (std::size_t i = 0; i < runs.size(); ++i) std::printf("---|");
  std::printf("\n");
  auto row = [&](const char* label, auto value) {
    std::printf("| %s |", label);
    for (const auto& r : runs) std::printf(" %s |", value(r).c_str());
    std::printf("\n");
  };
  auto fixed = [](double v, int digits) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return std::string(buf);
  };
  row("one-byte pieces/s, each a verified connection (the pieces' threads)",
      [&](const Cut16& r) { return fixed(r.perSecond, 0); });
  row("ceiling = piece size x connections/s (MiB/s)", [&](const Cut16& r) {
    return fixed(r.perSecond * static_cast<double>(defaults.Size) / (1 << 20), 1);
  });
  row("pieced download (MiB/s)",
      [&](const Cut16& r) { return fixed(r.downMiBs, 1) + (r.whole ? "" : " (FAILED)"); });
  row("pieced / plain fetch",
      [&](const Cut16& r) { return fixed(plainMiBs > 0 ? r.downMiBs / plainMiBs : 0, 3); });
  row("CPU-s/s: network thread", [&](const Cut16& r) { return fixed(r.network, 2); });
  row("CPU-s/s: the bridge's other threads (piece threads)",
      [&](const Cut16& r) { return fixed(r.others, 2); });
  row("CPU-s/s: relay", [&](const Cut16& r) { return fixed(r.relay, 2); });
  row("CPU-s/s: nginx", [&](const Cut16& r) { return fixed(r.origin, 2); });
  row("CPU-s/s: curl", [&](const Cut16& r) { return fixed(r.client, 2); });
  row("CPU-s/s: all", [&](const Cut16& r) {
    return fixed(r.network + r.others + r.relay + r.origin + r.client, 2);
  });
  row("one-byte pieces that failed; resumed", [&](const Cut16& r) {
    return std::to_string(r.failed) + ", " + std::to_string(r.ceilingResumed) + " of " +
           std::to_string(verifies);
  });
  row("the transfer's handshakes: full / resumed",
      [&](const Cut16& r) { return std::to_string(r.full) + " / " + std::to_string(r.resumed); });
  bool all = whole;
  for (const auto& r : runs) all = all && r.whole;
  return all ? 0 : 1;
}
