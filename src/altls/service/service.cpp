#include "altls/service/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "altls/bridge/auto_pieces.hpp"
#include "altls/bridge/repeat_filter.hpp"
#include "altls/pages/error_page.hpp"
#include "altls/pages/name_info.hpp"
#include "altls/pages/page_handler.hpp"
#include "altls/pages/preview.hpp"
#include "altls/pages/preview_folder.hpp"
#include "altls/pages/settings_page.hpp"
#include "altls/pages/sites_page.hpp"
#include "altls/pages/status_page.hpp"
#include "altls/sources/chain_first.hpp"
#include "common/files.hpp"
#include "common/platform_name.hpp"
#include "common/text.hpp"
#include "config/builtin.hpp"

namespace fenra::service {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

Error netError(const boost::system::error_code& ec) { return Error(ec.message()); }

// A listener on host:port ("0" for an ephemeral port); the host is an address or a name the
// system resolver knows.
Result<std::unique_ptr<tcp::acceptor>> bindTcp(const asio::any_io_executor& ex,
                                               const std::string& host, const std::string& port) {
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  auto addr = asio::ip::make_address(host, ec);
  unsigned long portNum = 0;
  try {
    std::size_t used = 0;
    portNum = std::stoul(port, &used);
    if (used != port.size() || portNum > 65535) return fail(Error("invalid port " + quote(port)));
  } catch (const std::exception&) {
    return fail(Error("invalid port " + quote(port)));
  }
  if (!ec) {
    endpoints.emplace_back(addr, static_cast<unsigned short>(portNum));
  } else {
    asio::io_context resolverCtx;
    tcp::resolver resolver(resolverCtx);
    auto found = resolver.resolve(host, port, ec);
    if (ec) return fail(netError(ec));
    for (const auto& e : found) endpoints.push_back(e.endpoint());
  }
  Error last("no address to listen on");
  for (const auto& ep : endpoints) {
    auto ln = std::make_unique<tcp::acceptor>(ex);
    ln->open(ep.protocol(), ec);
    if (!ec) ln->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) ln->bind(ep, ec);
    if (!ec) ln->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return ln;
    last = errorf("listen tcp %s: %v",
                  joinHostPort(ep.address().to_string(), std::to_string(ep.port())), netError(ec));
  }
  return fail(last);
}

void closeAll(std::initializer_list<std::unique_ptr<tcp::acceptor>*> lns) {
  for (auto* ln : lns) {
    if (*ln) {
      boost::system::error_code ignored;
      (*ln)->close(ignored);
      ln->reset();
    }
  }
}

// Plain-http requests for the local pages' hosts go to the pages, the rest to the bridge.
bridge::HttpHandler localRouter(std::map<std::string, bridge::HttpHandler> local,
                                bridge::HttpHandler rest) {
  return [local = std::move(local),
          rest = std::move(rest)](bridge::Exchange& ex) -> asio::awaitable<void> {
    const auto& req = ex.parser.get();
    auto host = req.find(http::field::host);
    if (host != req.end()) {
      if (auto page = local.find(hostOnly(host->value())); page != local.end()) {
        co_await page->second(ex);
        co_return;
      }
    }
    co_await rest(ex);
  };
}

}  // namespace

// One network thread. A browser's traffic leaves it mostly idle (it carries tens of thousands of
// small requests a second), and work that never changes threads answers sooner than a pool of
// threads passing each connection's steps between them: with two threads the slowest
// hundredth of requests took half as long again.
struct Service::Runtime {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  std::vector<std::thread> threads;
  Runtime() {
    bridge::markOneThread(ioc);
    threads.emplace_back([this] { ioc.run(); });
  }
  ~Runtime() {
    guard.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
  }
};

Service::Service() = default;

Service::~Service() {
  Stop();
  endConnections();
  if (runtime) {
    // Pooled connections belong to our own io_context: close them while it still exists, since
    // the chain reader (and a bridge someone kept) may outlive this service.
    ForgetOriginConnections();
    if (Chain) Chain->ForgetConnections();
  }
  // Pieces hand their bytes back to the executor their transfer runs on: none may be fetched
  // once it goes.
  eachBridge([](bridge::Bridge& b) { b.StopPieceThreads(); });
  runtime.reset();
}

asio::any_io_executor Service::executor() {
  if (Executor) return Executor;
  if (!runtime) runtime = std::make_unique<Runtime>();
  return runtime->ioc.get_executor();
}

authority::Stores Service::stores() const {
  if (TrustStores) return *TrustStores;
  return authority::storesFor(platformName());
}

void Service::spawnServing(std::function<asio::awaitable<void>()> serve) {
  stopWaiters->add();
  asio::co_spawn(executor(), std::move(serve),
                 [waiters = stopWaiters](std::exception_ptr) { waiters->done(); });
}

std::map<std::string, bridge::HttpHandler> Service::localPages(
    const std::shared_ptr<pages::checkJournal>& journal, const std::string& proxyAddr,
    const std::optional<bridge::ProxyCreds>& creds) {
  auto status = std::make_shared<pages::statusPage>();
  status->journal = journal;
  status->chain = Chain;
  status->ca = ProxyCA ? ProxyCA : CA;
  status->zones = Zones;
  status->noCatalog = NoCatalog;
  status->phone = Phone;
  auto settings = std::make_shared<pages::settingsPage>();
  settings->hooks = Settings ? &*Settings : nullptr;
  settings->pieces = this;
  settings->chain = Chain;
  settings->phone = Phone;
  settings->token = pages::newNonce();
  std::map<std::string, bridge::HttpHandler> table = {
      {std::string(builtin::checkHost),
       pages::pageHandler([status, this](const pages::PageRequest& r) {
         // The name report for the toolbar button and the pages; everything else is the page.
         if (r.target == "/name" || r.target.starts_with("/name?")) {
           return pages::nameReportAnswer(r, [this](std::string_view n) { return NameInfo(n); });
         }
         return status->serve(r);
       })},
      {std::string(builtin::settingsHost),
       pages::pageHandler([settings](const pages::PageRequest& r) { return settings->serve(r); })},
  };
  // Without the catalogue the sites host is served like any other zarn name.
  if (NoCatalog) return table;
  auto sites = std::make_shared<pages::sitesPage>();
  sites->chain = Chain;
  sites->zones = Zones;
  if (!PreviewBrowser.empty() && ProxyCA) {
    // The folders of pictures whose process was killed before it could remove them.
    pages::removeLeftPreviews(files::tempDir());
    auto previewer = std::make_shared<pages::Previewer>();
    previewer->Browser = PreviewBrowser;
    previewer->Proxy = proxyAddr;
    if (creds) {
      previewer->ProxyUser = creds->User;
      previewer->ProxyPass = creds->Pass;
    }
    for (const auto& digest : ProxyCA->SPKIHashes()) {
      previewer->SPKI += (previewer->SPKI.empty() ? "" : ",") + digest;
    }
    sites->preview = [previewer](const Context& ctx,
                                 std::string name) -> asio::awaitable<Result<std::string>> {
      co_return co_await previewer->Shot(ctx, std::move(name));
    };
  }
  table.emplace(
      std::string(builtin::sitesHost),
      pages::asyncPageHandler([sites](const pages::PageRequest& r,
                                      const Context& ctx) -> asio::awaitable<pages::PageResponse> {
        co_return co_await sites->serve(r, ctx);
      }));
  return table;
}

Status Service::Start() {
  std::lock_guard lock(mu);
  if (running) return {};
  if (auto st = checkMode(); !st) return st;
  Wiring w;
  if (auto st = bindListeners(w); !st) return st;
  // Automatic piece marks exist only while the automatic mode is on with pieces enabled.
  keepMarks();
  // One bound on browser connections over every listener and every run: those a stop left open
  // still count in the next run.
  if (!conns) conns = std::make_shared<bridge::ConnLimit>(MaxConnections);
  buildPolicy(w);
  buildBridge(w);
  w.tls = tlsFront(w.policy, w.bridge, CA);
  if (Direct) {
    if (auto st = buildProxyFront(w); !st) return st;
  }
  adopt(w);
  removeSupersededRoot();
  serve(w);
  return {};
}

Status Service::checkMode() const {
  // Every mode serves the error page, and the direct one the check page at the status path
  // whatever the other switches say.
  if (auto st = pages::loadTemplates(); !st) return st;
  if (!Direct) {
    if (ResolverAddr.empty()) {
      return fail(Error("altls: no resolver address — the zarn internet cannot verify anything"));
    }
    return {};
  }
  if (!Chain) return fail(Error("altls: the direct mode needs a chain reader"));
  if (Chain->Providers().first.empty() || Chain->Registry.empty()) {
    return fail(Error(
        "altls: the direct mode reads the chain itself, and no RPC or registry is configured"));
  }
  if (Dial || Chain->Dial) {
    return fail(
        Error("altls: the direct mode was given a tunnel dialer — refusing to guess "
              "which path was meant"));
  }
  if (Zones.empty()) return fail(Error("altls: the direct mode needs the zones its proxy serves"));
  return {};
}

Status Service::bindListeners(Wiring& w) {
  const std::string host = Listen.empty() ? "127.0.0.1" : Listen;
  auto ex = executor();
  auto h = bindTcp(ex, host, "0");
  if (!h) return fail(errorf("altls: bind the http bridge: %w", h.error()));
  w.http = std::move(*h);
  auto t = bindTcp(ex, host, "0");
  if (!t) return fail(errorf("altls: bind the passthrough listener: %w", t.error()));
  w.https = std::move(*t);
  if (!Direct) return {};
  // The proxy's preferred address when it is free, else any port of the listen host.
  if (std::string ph, pp; !ProxyListen.empty() && splitHostPort(ProxyListen, ph, pp)) {
    auto p = bindTcp(ex, ph, pp);
    if (!p && ProxyListenExact) {
      return fail(errorf("altls: bind the proxy front to %s: %w", ProxyListen, p.error()));
    }
    if (p) w.proxy = std::move(*p);
  } else if (ProxyListenExact) {
    return fail(Error("altls: the proxy address " + quote(ProxyListen) + " is not host:port"));
  }
  if (!w.proxy) {
    auto p = bindTcp(ex, host, "0");
    if (!p) return fail(errorf("altls: bind the proxy front: %w", p.error()));
    w.proxy = std::move(*p);
  }
  const auto bound = w.proxy->local_endpoint();
  w.proxyAddr = joinHostPort(bound.address().to_string(), std::to_string(bound.port()));
  if (previews()) {
    auto p = bindTcp(ex, bound.address().to_string(), "0");
    if (!p) return fail(errorf("altls: bind the previews' proxy: %w", p.error()));
    w.preview = std::move(*p);
    const auto at = w.preview->local_endpoint();
    w.previewAddr = joinHostPort(at.address().to_string(), std::to_string(at.port()));
  }
  return {};
}

// The chain itself in the direct mode; in the tunnel mode the resolver, with the chain's pins in
// front of it when a chain is configured too.
std::shared_ptr<sources::PinSource> Service::pinSource(Wiring& w) {
  if (Direct) return Chain;
  w.resolver = std::make_shared<sources::ResolverPins>();
  w.resolver->Addr = ResolverAddr;
  w.resolver->Dial = Dial;
  if (!Chain) return w.resolver;
  if (!Chain->Dial) Chain->Dial = Dial;
  auto first = std::make_shared<sources::ChainFirst>();
  first->Chain = Chain;
  first->Addr = w.resolver;
  return first;
}

void Service::buildPolicy(Wiring& w) {
  auto policy = std::make_shared<bridge::OriginPolicy>();
  policy->Pins = pinSource(w);
  policy->OriginAddr = OriginAddr;
  // Sites are dialled through the tunnel when there is one, over plain TCP otherwise.
  if (!Direct && Dial) policy->Dialer = std::make_shared<bridge::dialFunc>(Dial);
  policy->Zones = Zones;
  policy->AllowLocalAddresses = AllowLocalAddresses;
  w.journal = std::make_shared<pages::checkJournal>();
  // The journal takes every report; the callbacks (the log) one per event. What the previews'
  // browser opens goes to the journal marked as theirs, on a copy of the policy of its own.
  auto repeats = std::make_shared<bridge::RepeatFilter>();
  auto report = [&](bridge::OriginPolicy& to, bool preview) {
    to.OnVerified = [journal = w.journal, cb = OnVerified, repeats, preview](
                        const std::string& name, const sources::PinSet& matched) {
      journal->verified(name, matched, preview);
      if (cb && repeats->first(name, "verified " + matched.String())) cb(name, matched);
    };
    to.OnError = [journal = w.journal, cb = OnError, repeats, preview](const std::string& name,
                                                                       const Error& err) {
      journal->refused(name, err, preview);
      // A request cut short (by the browser or the service's end) is an event of its own.
      const bool cut = err.is(kinds::Cancelled) || err.is(kinds::Stopping);
      if (cb && (cut || repeats->first(name, "refused " + err.message()))) cb(name, err);
    };
  };
  if (w.preview) {
    auto forPreviews = std::make_shared<bridge::OriginPolicy>(*policy);
    report(*forPreviews, true);
    w.previewPolicy = std::move(forPreviews);
  }
  report(*policy, false);
  w.policy = std::move(policy);
}

void Service::buildBridge(Wiring& w) const {
  w.bridge = siteBridge(w.policy);
  if (w.previewPolicy) w.previewBridge = siteBridge(w.previewPolicy);
  w.limits.conns = conns;
}

std::shared_ptr<bridge::Bridge> Service::siteBridge(
    std::shared_ptr<const bridge::OriginPolicy> policy) const {
  auto b = std::make_shared<bridge::Bridge>();
  b->Policy = std::move(policy);
  b->ZoneListStale = ZoneListStale;
  b->Pieces = Pieces;
  b->Marks = marks;
  b->OnAutoPieces = OnAutoPieces;
  b->Ahead = connections;
  // The pages' look and languages; the check page is linked only where it is served.
  const std::string check = Direct && CheckPage && ProxyCA ? std::string(builtin::checkHost) : "";
  b->ErrorPage = [check](const bridge::Diagnosis& d, std::string_view host,
                         std::string_view languages) {
    return pages::errorPage(d, host, languages, check);
  };
  return b;
}

std::shared_ptr<bridge::TLSFront> Service::tlsFront(
    std::shared_ptr<const bridge::OriginPolicy> policy, std::shared_ptr<bridge::Bridge> site,
    std::shared_ptr<authority::LocalCA> ca) const {
  auto f = std::make_shared<bridge::TLSFront>();
  f->Policy = std::move(policy);
  f->CA = std::move(ca);
  f->Bridge = std::move(site);
  f->Limits.conns = conns;
  return f;
}

bool Service::previews() const {
  return Direct && !NoCatalog && !PreviewBrowser.empty() && ProxyCA;
}

// The same proxy as the browser's, but every site it opens is reported as a preview's. It serves
// no PAC, no check page and no local page: the previews' browser is given it by address.
void Service::buildPreviewFront(Wiring& w, const bridge::ProxyFront& front) const {
  auto f = std::make_shared<bridge::ProxyFront>(front);
  f->TLS = tlsFront(w.previewPolicy, w.previewBridge, ProxyCA);
  f->HTTP = w.previewBridge->Handler();
  f->PAC.clear();
  w.previewFront = std::move(f);
}

Status Service::buildProxyFront(Wiring& w) {
  auto front = std::make_shared<bridge::ProxyFront>();
  front->Zones = Zones;
  const auto proxyTLS = ProxyCA ? tlsFront(w.policy, w.bridge, ProxyCA) : w.tls;
  front->TLS = proxyTLS;
  front->HTTP = w.bridge->Handler();
  front->PAC = bridge::PAC(Zones, w.proxyAddr, PACFallback);
  front->UpgradeHTTP = UpgradeHTTP;
  if (ProxyAuth) {
    auto c = bridge::NewProxyCreds();
    if (!c) return fail(errorf("altls: no randomness for the proxy password: %w", c.error()));
    w.creds = *c;
    front->Auth = w.creds;
  }
  if (w.preview) buildPreviewFront(w, *front);
  w.statusPath = pages::newStatusPath();
  auto local = localPages(w.journal, w.preview ? w.previewAddr : w.proxyAddr, w.creds);
  front->Status = local.at(std::string(builtin::checkHost));
  front->StatusPath = w.statusPath;
  // The reserved hosts are answered here only with an authority of the browser's own: one
  // that other browsers may trust must not vouch for pages that change settings.
  if (CheckPage && ProxyCA) {
    w.checkServed = true;
    proxyTLS->Local = local;
    front->HTTP = localRouter(std::move(local), std::move(front->HTTP));
  }
  w.proxyFront = std::move(front);
  return {};
}

void Service::adopt(Wiring& w) {
  httpLn = std::move(w.http);
  httpsLn = std::move(w.https);
  proxyLn = std::move(w.proxy);
  previewLn = std::move(w.preview);
  proxyPort = proxyLn ? proxyLn->local_endpoint().port() : 0;
  httpPort = httpLn->local_endpoint().port();
  httpsPort = httpsLn->local_endpoint().port();
  journal_ = w.journal;
  pins = w.resolver;
  bridge = w.bridge;
  previewBridge = w.previewBridge;
  proxyCreds = w.creds;
  statusPath = w.statusPath;
  checkServed = w.checkServed;
  running = true;
}

// The browser's own authority shares the folder with the trusted one, and is the only one there
// when the trusted mode is off, as it is right after a replaced root: its superseded roots are
// taken out all the same, and those left from an earlier run whose removal did not finish.
void Service::removeSupersededRoot() {
  const auto& ca = CA ? CA : ProxyCA;
  if (!ca) return;
  auto results = authority::RemoveSuperseded(Context::background(), stores(), *ca);
  if (!results.empty() && OnTrustChange) OnTrustChange("removed the superseded root", results);
}

void Service::serve(const Wiring& w) {
  accepting = Context::background().child();
  const bridge::ServeScope scope(*accepting, connections);
  tcp::acceptor* httpL = httpLn.get();
  tcp::acceptor* httpsL = httpsLn.get();
  spawnServing([httpL, b = w.bridge, limits = w.limits, scope]() -> asio::awaitable<void> {
    (void)co_await bridge::serveListener(*httpL, b->Handler(), limits, scope);
  });
  spawnServing([httpsL, tls = w.tls, scope]() -> asio::awaitable<void> {
    (void)co_await tls->Serve(*httpsL, scope);
  });
  if (proxyLn) {
    tcp::acceptor* proxyL = proxyLn.get();
    spawnServing(
        [proxyL, front = w.proxyFront, limits = w.limits, scope]() -> asio::awaitable<void> {
          (void)co_await bridge::serveListener(*proxyL, bridge::proxyHandler(front), limits, scope);
        });
  }
  if (previewLn) {
    tcp::acceptor* previewL = previewLn.get();
    spawnServing([previewL, front = w.previewFront, limits = w.limits,
                  scope]() -> asio::awaitable<void> {
      (void)co_await bridge::serveListener(*previewL, bridge::proxyHandler(front), limits, scope);
    });
  }
}

void Service::Stop() {
  std::unique_ptr<tcp::acceptor> h, t, p, v;
  std::optional<Context> ctx;
  {
    std::lock_guard lock(mu);
    if (!running) return;
    running = false;
    h = std::move(httpLn);
    t = std::move(httpsLn);
    p = std::move(proxyLn);
    v = std::move(previewLn);
    proxyCreds.reset();
    pins.reset();
    proxyPort = 0;
    httpPort = 0;
    httpsPort = 0;
    ctx = std::exchange(accepting, std::nullopt);
  }
  // Only accepting ends: the browser's open connections go on to their own end, served by the
  // bridge of this run. The listeners are closed once no task uses them any more.
  if (ctx) ctx->cancel(Error(kinds::Stopping));
  stopWaiters->wait();
  closeAll({&h, &t, &p, &v});
}

void Service::endConnections() {
  // Cut, each connection reports the request it was serving as cut by the stop; a connection
  // that does not end in time is dropped with the runtime.
  connections.cancel(Error(kinds::Stopping));
  if (conns) conns->waitClosed(connectionsEndWithin);
}

bool Service::Running() {
  std::lock_guard lock(mu);
  return running;
}

std::pair<int, int> Service::Ports() {
  std::lock_guard lock(mu);
  return {httpPort, httpsPort};
}

int Service::ProxyPort() {
  std::lock_guard lock(mu);
  return proxyPort;
}

std::string Service::StatusURL() {
  std::lock_guard lock(mu);
  if (!proxyLn || statusPath.empty()) return {};
  const auto ep = proxyLn->local_endpoint();
  return "http://" + joinHostPort(ep.address().to_string(), std::to_string(ep.port())) + statusPath;
}

std::pair<std::string, std::string> Service::ProxyCredentials() {
  std::lock_guard lock(mu);
  if (!running || !proxyCreds) return {};
  return {proxyCreds->User, proxyCreds->Pass};
}

std::shared_ptr<authority::LocalCA> Service::ProxyAuthority() const {
  return ProxyCA ? ProxyCA : CA;
}

void Service::SetPieces(bridge::Pieces pieces, bool autoPieces) {
  std::shared_ptr<bridge::Bridge> b, forPreviews;
  std::shared_ptr<bridge::PieceMarks> m;
  {
    std::lock_guard lock(mu);
    Pieces = pieces;
    PiecesAuto = autoPieces;
    keepMarks();
    b = bridge;
    forPreviews = previewBridge;
    m = marks;
  }
  if (b) b->SetPieces(pieces, m);
  if (forPreviews) forPreviews->SetPieces(pieces, m);
}

void Service::SetChain(std::vector<std::string> providers, int agree) {
  if (Chain) Chain->SetProviders(std::move(providers), agree);
}

void Service::eachBridge(const std::function<void(bridge::Bridge&)>& fn) {
  std::shared_ptr<bridge::Bridge> b, forPreviews;
  {
    std::lock_guard lock(mu);
    b = bridge;
    forPreviews = previewBridge;
  }
  if (b) fn(*b);
  if (forPreviews) fn(*forPreviews);
}

void Service::ForgetOriginConnections() {
  eachBridge([](bridge::Bridge& b) { b.ForgetIdle(); });
}

void Service::ForgetAutoPieces() {
  std::shared_ptr<bridge::PieceMarks> m;
  {
    std::lock_guard lock(mu);
    m = marks;
  }
  if (m) m->Forget();
}

std::vector<std::string> Service::markNames(bridge::PieceState state) {
  std::shared_ptr<bridge::PieceMarks> m;
  {
    std::lock_guard lock(mu);
    m = marks;
  }
  if (!m) return {};
  return m->Names(state);
}

void Service::keepMarks() {
  if (!(PiecesAuto && Pieces.Normalized().On())) {
    marks.reset();
  } else if (!marks) {
    marks = std::make_shared<bridge::PieceMarks>();
  }
}

pages::NameReport Service::NameInfo(std::string_view input) {
  pages::NameSources from;
  {
    std::lock_guard lock(mu);
    from.pagesServed = checkServed && running;
    from.journal = journal_;
  }
  from.zones = Zones;
  from.noCatalog = NoCatalog;
  from.chain = Chain;
  from.authority = ProxyAuthority();
  return pages::nameInfo(input, from);
}

std::shared_ptr<pages::checkJournal> Service::journal() {
  std::lock_guard lock(mu);
  return journal_;
}

std::vector<authority::Result> Service::InstallTrust(const Context& ctx) {
  if (!CA)
    return {authority::Result{"all", false, false, "there is no local authority to install"}};
  auto report = authority::InstallForCA(ctx, stores(), CA);
  auto results = std::move(report.results);
  if (report.err) {
    results.push_back(authority::Result{
        "state", false, false, "installed, but recording it failed: " + report.err->message()});
  }
  if (OnTrustChange) OnTrustChange("installed the root", results);
  return results;
}

std::vector<authority::Result> Service::RemoveTrust(const Context& ctx) {
  if (!CA) return {authority::Result{"all", false, false, "there is no local authority to remove"}};
  auto results = authority::RemoveEveryRoot(ctx, stores(), *CA);
  if (auto st = CA->MarkRemoved(); !st) {
    results.push_back(authority::Result{
        "state", false, false, "removed, but recording it failed: " + st.error().message()});
  }
  if (OnTrustChange) OnTrustChange("removed the root", results);
  return results;
}

}  // namespace fenra::service
