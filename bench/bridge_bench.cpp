// The bridge against nginx as a TLS reverse proxy, side by side in one run, both in front of the
// same nginx TLS origin on a loopback address:
//   - a 1 GiB download through each (curl, plain http to the proxy, https to the origin),
//     with each proxy's CPU time per GiB and peak resident memory while it passes;
//   - small requests on keep-alive connections: requests per second, p50 and p99 latency.
// Usage: bridge_bench [download MiB = 1024] [seconds per load run = 5] [connections = 4]
//                     [bridge threads = 1, like the service's one network thread]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "altls/bridge/bridge.hpp"
#include "common/files.hpp"
#include "fixtures/origin_site.hpp"
#include "support/io_runner.hpp"
#include "support/nginx.hpp"
#include "support/ports.hpp"
#include "support/proc_status.hpp"
#include "support/process.hpp"
#include "support/site_table.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace fenra;

namespace {

using test::OneSite;

// CPU time (user + system) a process, or one thread of this process, has used so far, in seconds.
double cpuSeconds(pid_t pid, pid_t tid = 0) {
  std::ifstream in(tid != 0 ? "/proc/self/task/" + std::to_string(tid) + "/stat"
                            : "/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends with the last ')': utime and stime are the 12th
  // and 13th of them.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i >= 12) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double download(int port, const std::string& host, long long size) {
  auto r = test::runProgram(
      {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download} %{speed_download}",
       "-H", "Host: " + host, "http://127.0.0.1:" + std::to_string(port) + "/big.bin"},
      {}, 600s);
  long code = 0;
  long long got = 0;
  double speed = 0;
  std::sscanf(r.output.c_str(), "%ld %lld %lf", &code, &got, &speed);
  if (code != 200 || got != size) {
    std::cerr << "download failed: " << r.output << "\n";
    return 0;
  }
  return speed / (1024.0 * 1024.0);
}

struct Load {
  double rps = 0;
  double p50us = 0;
  double p99us = 0;
  long errors = 0;
};

// conns blocking keep-alive clients, each sending GET /small.txt one after another.
Load load(int port, const std::string& host, int conns, std::chrono::seconds duration) {
  std::vector<std::vector<double>> lat(conns);
  std::atomic<long> errors{0};
  std::vector<std::thread> threads;
  const auto end = std::chrono::steady_clock::now() + duration;
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back([&, c] {
      asio::io_context ioc;
      beast::tcp_stream s(ioc);
      boost::system::error_code ec;
      s.socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      if (ec) {
        ++errors;
        return;
      }
      s.socket().set_option(tcp::no_delay(true));
      http::request<http::empty_body> req{http::verb::get, "/small.txt", 11};
      req.set(http::field::host, host);
      beast::flat_buffer buf;
      while (std::chrono::steady_clock::now() < end) {
        const auto t0 = std::chrono::steady_clock::now();
        http::write(s, req, ec);
        http::response<http::string_body> res;
        if (!ec) http::read(s, buf, res, ec);
        if (ec || res.result_int() != 200) {
          ++errors;
          return;
        }
        lat[c].push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Load out;
  out.errors = errors;
  if (all.empty()) return out;
  out.rps = static_cast<double>(all.size()) / static_cast<double>(duration.count());
  out.p50us = all[all.size() / 2];
  out.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return out;
}

// nginx as a plain-http listener that proxies to the origin over TLS, keeping upstream
// connections alive like the bridge does.
class NginxProxy {
 public:
  NginxProxy(const std::string& originAddr, const std::string& host) {
    const std::string& d = dir_.path();
    port_ = test::freeLoopbackPort();
    (void)files::writeFile(
        d + "/nginx.conf",
        test::nginxConfHead(d, 1024) +
            "  access_log off;\n"
            "  keepalive_requests 1000000;\n"
            "  upstream origin { server " +
            originAddr +
            "; keepalive 4; }\n"
            "  server {\n    listen 127.0.0.1:" +
            std::to_string(port_) +
            ";\n"
            "    location / {\n      proxy_pass https://origin;\n"
            "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
            "      proxy_set_header Host " +
            host +
            ";\n"
            "      proxy_ssl_server_name on;\n      proxy_ssl_name " +
            host +
            ";\n"
            "      proxy_max_temp_file_size 0;\n    }\n  }\n}\n");
    std::string why;
    nginx_ = test::startNginx(
        d, [this](test::ChildProcess& p) { return p.waitForPort(port_); }, why);
    if (!nginx_) throw std::runtime_error("nginx proxy did not start: " + why);
  }
  int port() const { return port_; }
  pid_t pid() const { return nginx_->pid(); }

 private:
  test::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<test::ChildProcess> nginx_;
};

}  // namespace

int main(int argc, char** argv) {
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const auto seconds = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 5);
  const int conns = argc > 3 ? std::atoi(argv[3]) : 4;
  const int threads = argc > 4 ? std::atoi(argv[4]) : 1;
  const long long size = mib << 20;
  const std::string host = "bench.alpha";

  test::OriginSite origin(host);
  origin.putZeros("big.bin", size);
  origin.put("small.txt", std::string(100, 's'));

  // The bridge, in this process, on its network threads.
  test::IoRunner io(threads);
  auto bridge = std::make_shared<bridge::Bridge>();
  auto policy = std::make_shared<bridge::OriginPolicy>();
  // The sites here are on loopback addresses.
  policy->AllowLocalAddresses = true;
  policy->Pins = std::make_shared<OneSite>(origin.pin(), origin.address());
  bridge->Policy = policy;
  tcp::acceptor acceptor(io.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int bridgePort = acceptor.local_endpoint().port();
  Context serveCtx;
  auto serving =
      asio::co_spawn(io.context(), bridge::serveHTTP(acceptor, bridge, serveCtx), asio::use_future);
  NginxProxy nginx(origin.address(), host);

  std::printf("download of %lld MiB (MiB/s; peak RSS of the proxy, KiB)\n", mib);
  double bestBridge = 0, bestNginx = 0;
  long bridgePeak = 0, nginxPeak = 0;
  const long bridgeBase = test::statusKiB("VmRSS");
  // The origin's first read of its new file runs at disk speed: once before anything is timed.
  download(nginx.port(), host, size);
  // The proxies' own CPU time per GiB is steadier than their speed, which on a small machine
  // depends on how the origin, the proxy and curl share its processors.
  double bridgeCpu = 0, nginxCpu = 0;
  // The bridge's network threads; the rest of this process is the benchmark.
  std::vector<pid_t> ioThreads;
  {
    std::mutex mu;
    std::promise<void> seen;
    int left = threads;
    for (int i = 0; i < threads; ++i) {
      asio::post(io.context(), [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // one task per thread
        std::lock_guard lock(mu);
        ioThreads.push_back(static_cast<pid_t>(::gettid()));
        if (--left == 0) seen.set_value();
      });
    }
    seen.get_future().wait();
  }
  auto bridgeCpuNow = [&] {
    double sum = 0;
    for (pid_t t : ioThreads) sum += cpuSeconds(0, t);
    return sum;
  };
  for (int round = 0; round < 3; ++round) {
    test::RssWatch wb(0);
    double cpu0 = bridgeCpuNow();
    const double b = download(bridgePort, host, size);
    bridgeCpu += bridgeCpuNow() - cpu0;
    bridgePeak = std::max(bridgePeak, wb.finish());
    test::RssWatch wn(nginx.pid());
    cpu0 = cpuSeconds(nginx.pid());
    const double n = download(nginx.port(), host, size);
    nginxCpu += cpuSeconds(nginx.pid()) - cpu0;
    nginxPeak = std::max(nginxPeak, wn.finish());
    std::printf("  round %d: bridge %.1f, nginx %.1f\n", round + 1, b, n);
    bestBridge = std::max(bestBridge, b);
    bestNginx = std::max(bestNginx, n);
  }
  std::printf("  best: bridge %.1f MiB/s, nginx %.1f MiB/s, ratio %.2f\n", bestBridge, bestNginx,
              bestNginx > 0 ? bestBridge / bestNginx : 0);
  const double gib = 3.0 * static_cast<double>(size) / (1024.0 * 1024.0 * 1024.0);
  std::printf("  CPU per GiB: bridge %.2f s, nginx %.2f s, ratio %.2f\n", bridgeCpu / gib,
              nginxCpu / gib, nginxCpu > 0 ? bridgeCpu / nginxCpu : 0);
  std::printf("  peak RSS: bridge process %ld KiB (%ld before), nginx proxy %ld KiB\n", bridgePeak,
              bridgeBase, nginxPeak);

  std::printf("small requests, %d keep-alive connections, %lds each\n", conns,
              static_cast<long>(seconds.count()));
  for (int round = 0; round < 2; ++round) {
    const Load b = load(bridgePort, host, conns, seconds);
    const Load n = load(nginx.port(), host, conns, seconds);
    std::printf(
        "  round %d: bridge %.0f rps p50 %.0fus p99 %.0fus (errors %ld) | nginx %.0f rps p50 "
        "%.0fus "
        "p99 %.0fus (errors %ld) | rps ratio %.2f, p99 ratio %.2f\n",
        round + 1, b.rps, b.p50us, b.p99us, b.errors, n.rps, n.p50us, n.p99us, n.errors,
        n.rps > 0 ? b.rps / n.rps : 0, n.p99us > 0 ? b.p99us / n.p99us : 0);
  }
  serveCtx.cancel();
  asio::post(io.context(), [&] { acceptor.close(); });
  serving.wait();
  bridge->ForgetIdle();
  return 0;
}
