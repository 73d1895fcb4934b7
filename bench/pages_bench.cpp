// The check page with a full journal (256 entries, verified and refused) beside the bridge's
// error page, in one run: CPU per render and renders per second on one core, then requests per
// second over HTTP from a running service (one keep-alive connection each: the check page at the
// status path of the proxy front, the error page from the plain-HTTP bridge for a name whose
// chain provider refuses the connection).
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "altls/bridge/diagnosis.hpp"
#include "altls/pages/status_page.hpp"
#include "altls/service/service.hpp"

namespace {

using namespace fenra;

std::shared_ptr<pages::checkJournal> fullJournal() {
  auto j = std::make_shared<pages::checkJournal>();
  sources::PinSet pins;
  pins.Digests = {std::string(64, 'a'), std::string(64, 'b')};
  for (std::size_t i = 0; i < pages::checkJournal::maxNames; ++i) {
    const std::string name = "site" + std::to_string(i) + ".zarn";
    if (i % 4 == 3) {
      j->refused(name, errorf("%w: %s presented key %s", Error(kinds::KeyMismatch), name,
                              std::string(64, 'c')));
    } else {
      j->verified(name, pins);
    }
  }
  return j;
}

void CheckPageFullJournal(benchmark::State& state) {
  pages::statusPage page;
  page.journal = fullJournal();
  page.zones = {"zarn", "fenra", "zrn"};
  page.chain = std::make_shared<sources::ChainPins>();
  page.chain->RPCURLs = {"https://a.sepolia.example/", "https://b.example/", "https://c.example/"};
  page.chain->Registry = "0x" + std::string(40, 'd');
  pages::PageRequest req;
  req.acceptLanguage = "de-DE,de;q=0.9,en;q=0.8";
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = page.serve(req);
    bytes += r.body.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(CheckPageFullJournal)->Unit(benchmark::kMicrosecond);

void ErrorPage(benchmark::State& state) {
  const Error err =
      errorf("%w: liar.zarn presented key %s", Error(kinds::KeyMismatch), std::string(64, 'c'));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto html = bridge::errorPageHTML(bridge::Diagnose("liar.zarn", err, false));
    bytes += html.size();
    benchmark::DoNotOptimize(html);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(ErrorPage)->Unit(benchmark::kMicrosecond);

// One started service for the HTTP benchmarks, its journal full.
service::Service& service() {
  static service::Service* svc = [] {
    auto* s = new service::Service;
    s->Direct = true;
    s->Zones = {"zarn", "fenra", "zrn"};
    s->Chain = std::make_shared<sources::ChainPins>();
    s->Chain->RPCURLs = {"http://127.0.0.1:1/"};
    s->Chain->Registry = "0x" + std::string(40, 'd');
    if (!s->Start()) std::abort();
    auto full = fullJournal();
    for (const auto& e : full->snapshot()) {
      if (e.Verified) {
        sources::PinSet pins;
        pins.Digests = e.Digests;
        s->journal()->verified(e.Name, pins);
      } else {
        s->journal()->refused(e.Name, Error(e.Problem));
      }
    }
    return s;
  }();
  return *svc;
}

// GETs on one keep-alive connection, one after another.
void getLoop(benchmark::State& state, unsigned short port, const std::string& host,
             const std::string& target, unsigned expected) {
  namespace http = boost::beast::http;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket sock(ioc);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  boost::beast::flat_buffer buf;
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host);
  std::size_t bytes = 0;
  for (auto _ : state) {
    http::write(sock, req);
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    if (res.result_int() != expected) {
      state.SkipWithError("unexpected status");
      break;
    }
    bytes += res.body().size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void CheckPageOverHTTP(benchmark::State& state) {
  auto& svc = service();
  const std::string url = svc.StatusURL();  // http://127.0.0.1:PORT/fenra/status/...
  const auto portAt = url.find(':', 7);
  const auto pathAt = url.find('/', portAt);
  const auto port =
      static_cast<unsigned short>(std::stoi(url.substr(portAt + 1, pathAt - portAt - 1)));
  getLoop(state, port, "127.0.0.1", url.substr(pathAt), 200);
}
BENCHMARK(CheckPageOverHTTP)->Unit(benchmark::kMicrosecond)->UseRealTime();

void ErrorPageOverHTTP(benchmark::State& state) {
  auto& svc = service();
  getLoop(state, static_cast<unsigned short>(svc.Ports().first), "liar.zarn", "/", 502);
}
BENCHMARK(ErrorPageOverHTTP)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
