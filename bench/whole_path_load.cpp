// Load generator for bench/whole_path.py: HTTPS over HTTP/1.1 keep-alive, directly or through an
// HTTP proxy's CONNECT tunnel, which no stock tool (ab, wrk, h2load) does. Blocking sockets and
// one thread per connection: the figures it takes are the proxy's, so the client stays simple.
//
//   fenra-load get      --host H --target A:P [--proxy A:P] --ca F [--path /x]
//   fenra-load download --host H --target A:P [--proxy A:P] --ca F --path /big
//   fenra-load small    ... --conns 64 --seconds 5 --path /small
//   fenra-load idle     ... --conns 2000 --path /small   (prints "ready", holds until killed)
//
// Each mode prints one line of JSON.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode;
  std::string host;
  std::string target;
  std::string proxy;
  std::string ca;
  std::string path = "/";
  int conns = 1;
  double seconds = 5;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fenra-load: %s\n", what.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

int dial(const std::string& hostPort) {
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) die("address without port: " + hostPort);
  std::string host = hostPort.substr(0, colon), port = hostPort.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
    die("cannot resolve " + hostPort);
  }
  int fd = socket(res->ai_family, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    freeaddrinfo(res);
    die("cannot connect to " + hostPort + ": " + std::strerror(errno));
  }
  freeaddrinfo(res);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One HTTPS connection with its read buffer.
class Conn {
 public:
  Conn(const Options& o, SSL_CTX* ctx) {
    fd_ = dial(o.proxy.empty() ? o.target : o.proxy);
    if (!o.proxy.empty()) tunnel(o.host + ":443");
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, o.host.c_str());
    SSL_set1_host(ssl_, o.host.c_str());
    if (SSL_connect(ssl_) != 1) die("TLS handshake with " + o.host + " failed");
  }
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends a GET and reads the whole response; returns the body size. ttfbMs (when given) gets the
  // time from the request to the first response byte.
  size_t get(const std::string& host, const std::string& path, double* ttfbMs = nullptr) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    auto t0 = Clock::now();
    if (SSL_write(ssl_, req.data(), static_cast<int>(req.size())) <= 0) die("write failed");
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) die("connection closed before the response head");
      if (ttfbMs && *ttfbMs < 0) *ttfbMs = msSince(t0);
    }
    if (ttfbMs && *ttfbMs < 0) *ttfbMs = msSince(t0);
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    if (head.compare(0, 12, "HTTP/1.1 200") != 0) {
      die("unexpected response: " + head.substr(0, head.find('\r')));
    }
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    auto cl = lower.find("\r\ncontent-length:");
    if (cl == std::string::npos) die("response without Content-Length");
    size_t want = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
    size_t got = std::min(want, buf_.size());
    buf_.erase(0, got);
    char chunk[1 << 16];
    while (got < want) {
      int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0) die("connection closed inside the body");
      size_t take = std::min(want - got, static_cast<size_t>(n));
      got += take;
      if (take < static_cast<size_t>(n)) buf_.append(chunk + take, n - take);
    }
    return want;
  }

 private:
  void tunnel(const std::string& authority) {
    std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    if (write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size())) die("write");
    std::string head;
    char c;
    // Byte by byte so nothing of the TLS stream after the proxy's answer is consumed here.
    while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
      if (read(fd_, &c, 1) != 1) die("proxy closed during CONNECT");
      head.push_back(c);
    }
    if (head.compare(9, 3, "200") != 0) die("CONNECT refused: " + head.substr(0, head.find('\r')));
  }
  bool fill() {
    char chunk[16384];
    int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, n);
    return true;
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

Options parse(int argc, char** argv) {
  if (argc < 2) die("usage: fenra-load get|download|small|idle --host H --target A:P ...");
  Options o;
  o.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--host")
      o.host = v;
    else if (k == "--target")
      o.target = v;
    else if (k == "--proxy")
      o.proxy = v;
    else if (k == "--ca")
      o.ca = v;
    else if (k == "--path")
      o.path = v;
    else if (k == "--conns")
      o.conns = std::max(1, std::atoi(v.c_str()));
    else if (k == "--seconds")
      o.seconds = std::atof(v.c_str());
    else
      die("unknown option " + k);
  }
  if (o.host.empty() || (o.target.empty() && o.proxy.empty()) || o.ca.empty()) {
    die("--host, --target (or --proxy) and --ca are required");
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctxOwner(SSL_CTX_new(TLS_client_method()),
                                                                   &SSL_CTX_free);
  SSL_CTX* ctx = ctxOwner.get();
  if (ctx == nullptr) die("cannot make a TLS context");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx, o.ca.c_str(), nullptr) != 1) die("cannot load " + o.ca);

  if (o.mode == "get") {
    // From the first TCP byte: tunnel, handshake (a new leaf where the host is new) and the answer.
    auto t0 = Clock::now();
    Conn c(o, ctx);
    double setup = msSince(t0), ttfb = -1;
    size_t n = c.get(o.host, o.path, &ttfb);
    std::printf("{\"ttfb_ms\": %.3f, \"bytes\": %zu}\n", setup + ttfb, n);
  } else if (o.mode == "download") {
    Conn c(o, ctx);
    auto t0 = Clock::now();
    size_t n = c.get(o.host, o.path);
    double s = msSince(t0) / 1000;
    std::printf("{\"bytes\": %zu, \"seconds\": %.4f, \"mib_per_s\": %.2f}\n", n, s,
                n / s / (1 << 20));
  } else if (o.mode == "small") {
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < o.conns; ++i) conns.push_back(std::make_unique<Conn>(o, ctx));
    for (auto& c : conns) c->get(o.host, o.path);  // warm every tunnel end to end
    std::vector<std::vector<float>> lat(o.conns);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    auto t0 = Clock::now();
    for (int i = 0; i < o.conns; ++i) {
      threads.emplace_back([&, i] {
        while (!stop.load(std::memory_order_relaxed)) {
          auto r0 = Clock::now();
          conns[i]->get(o.host, o.path);
          lat[i].push_back(static_cast<float>(msSince(r0)));
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    stop = true;
    for (auto& t : threads) t.join();
    double s = msSince(t0) / 1000;
    std::vector<float> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) {
      return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(p * all.size()))];
    };
    std::printf("{\"requests\": %zu, \"rps\": %.1f, \"p50_ms\": %.3f, \"p99_ms\": %.3f}\n",
                all.size(), all.size() / s, pct(0.50), pct(0.99));
  } else if (o.mode == "idle") {
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < o.conns; ++i) {
      conns.push_back(std::make_unique<Conn>(o, ctx));
      conns.back()->get(o.host, o.path);
    }
    std::printf("{\"ready\": %d}\n", o.conns);
    std::fflush(stdout);
    pause();
  } else {
    die("unknown mode " + o.mode);
  }
  return 0;
}
