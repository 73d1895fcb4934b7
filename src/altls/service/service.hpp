// The bridge as one object: configuration filled by its owner, then Start binds the loopback
// listeners, wires the fronts, the site bridge and the journal together and serves them in
// background tasks until Stop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "altls/authority/local_ca.hpp"
#include "altls/authority/trust_store.hpp"
#include "altls/bridge/bridge.hpp"
#include "altls/bridge/piece_settings.hpp"
#include "altls/bridge/proxy_front.hpp"
#include "altls/bridge/tls_front.hpp"
#include "altls/pages/check_journal.hpp"
#include "altls/pages/name_info.hpp"
#include "altls/pages/settings_hooks.hpp"
#include "altls/sources/chain_pins.hpp"
#include "altls/sources/resolver_pins.hpp"
#include "common/context.hpp"
#include "common/dial.hpp"
#include "common/error.hpp"

namespace fenra::service {

namespace asio = boost::asio;

// Applies the settings page's piece settings to the running bridge.
class Service : public pages::PieceControl {
 public:
  // Configuration, set before Start.
  std::string ResolverAddr;
  bool Direct = false;
  std::vector<std::string> Zones;
  // The proxy's preferred address; when it is taken the proxy takes any port of Listen, unless
  // ProxyListenExact, which makes Start fail instead (a saved PAC address must stay right).
  std::string ProxyListen;
  bool ProxyListenExact = false;
  bridge::Pieces Pieces = bridge::DefaultPieces;
  bool PiecesAuto = false;
  std::function<void(const std::string& host, bridge::PieceState)> OnAutoPieces;
  std::string PACFallback;
  std::string Listen;
  DialFn Dial;
  // The log's callbacks: one call per event (RepeatFilter), where the check page's journal
  // takes every report.
  std::function<void(const std::string& host, const Error&)> OnError;
  bridge::OriginAddrFn OriginAddr;
  std::shared_ptr<authority::LocalCA> CA;
  std::shared_ptr<authority::LocalCA> ProxyCA;
  std::optional<pages::BridgeSettings> Settings;
  bool CheckPage = false;
  bool Phone = false;
  bool ProxyAuth = false;
  bool NoCatalog = false;
  std::string PreviewBrowser;
  bool UpgradeHTTP = false;
  bool ZoneListStale = false;
  std::optional<authority::Stores> TrustStores;
  std::function<void(const std::string& what, const std::vector<authority::Result>&)> OnTrustChange;
  std::function<void(const std::string& host, const sources::PinSet&)> OnVerified;
  std::shared_ptr<sources::ChainPins> Chain;
  // Sites may be dialled at addresses of this computer and private networks (read by Start);
  // by default only when ZARN_ALLOW_LOCAL_ADDRESSES=1.
  bool AllowLocalAddresses = config::localAddressesAllowed();
  // Browser connections served at once over all the listeners; read by the first Start.
  std::size_t MaxConnections = bridge::defaultMaxConnections;
  // Where the serving tasks run; a pool of the service's own when absent.
  asio::any_io_executor Executor;

  Service();
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Status Start();
  void Stop();
  bool Running();
  std::pair<int, int> Ports();
  int ProxyPort();
  std::string StatusURL();
  std::pair<std::string, std::string> ProxyCredentials();
  std::shared_ptr<authority::LocalCA> ProxyAuthority() const;
  void SetPieces(bridge::Pieces pieces, bool autoPieces) override;
  void SetChain(std::vector<std::string> providers, int agree);
  void ForgetOriginConnections();
  void ForgetAutoPieces();
  std::vector<std::string> markNames(bridge::PieceState state);
  std::vector<std::string> AutoPiecedSites() override { return markNames(bridge::PiecedSite); }
  std::vector<std::string> BlockedSites() override { return markNames(bridge::BlockedSite); }
  std::vector<authority::Result> InstallTrust(const Context& ctx);
  std::vector<authority::Result> RemoveTrust(const Context& ctx);

  // What the bridge knows about a name or URL (the check page's facts, machine-readable).
  pages::NameReport NameInfo(std::string_view input);

  // The journal of the current (or last) run, for the local pages.
  std::shared_ptr<pages::checkJournal> journal();

 private:
  struct Runtime;
  struct WaitGroup {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
    void add() {
      std::lock_guard lock(mu);
      ++count;
    }
    void done() {
      std::lock_guard lock(mu);
      if (--count == 0) cv.notify_all();
    }
    void wait() {
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return count == 0; });
    }
  };

  // What one Start binds and builds. The service takes it over only once all of it worked; a
  // start that fails on the way closes what it had bound.
  struct Wiring {
    std::unique_ptr<asio::ip::tcp::acceptor> http, https, proxy;
    std::string proxyAddr;  // where the proxy listener was bound, host:port
    std::shared_ptr<sources::ResolverPins> resolver;
    std::shared_ptr<pages::checkJournal> journal;
    std::shared_ptr<const bridge::OriginPolicy> policy;
    std::shared_ptr<bridge::Bridge> bridge;
    bridge::ServerLimits limits;
    std::shared_ptr<bridge::TLSFront> tls;
    std::shared_ptr<bridge::ProxyFront> proxyFront;
    // The previews' own proxy listener, bridge and policy: the journal marks what they open.
    std::unique_ptr<asio::ip::tcp::acceptor> preview;
    std::string previewAddr;
    std::shared_ptr<const bridge::OriginPolicy> previewPolicy;
    std::shared_ptr<bridge::Bridge> previewBridge;
    std::shared_ptr<bridge::ProxyFront> previewFront;
    std::optional<bridge::ProxyCreds> creds;
    std::string statusPath;
    bool checkServed = false;
  };

  // The steps of Start, in their order.
  Status checkMode() const;
  Status bindListeners(Wiring& w);
  std::shared_ptr<sources::PinSource> pinSource(Wiring& w);
  void buildPolicy(Wiring& w);
  void buildBridge(Wiring& w) const;
  std::shared_ptr<bridge::Bridge> siteBridge(
      std::shared_ptr<const bridge::OriginPolicy> policy) const;
  std::shared_ptr<bridge::TLSFront> tlsFront(std::shared_ptr<const bridge::OriginPolicy> policy,
                                             std::shared_ptr<bridge::Bridge> site,
                                             std::shared_ptr<authority::LocalCA> ca) const;
  Status buildProxyFront(Wiring& w);
  // Whether the sites page takes pictures (through a proxy listener of their own).
  bool previews() const;
  void buildPreviewFront(Wiring& w, const bridge::ProxyFront& front) const;
  void adopt(Wiring& w);
  void removeSupersededRoot();
  void serve(const Wiring& w);

  authority::Stores stores() const;
  asio::any_io_executor executor();
  void spawnServing(std::function<asio::awaitable<void>()> serve);
  // Ends the connections every run left open and waits a moment for them to go.
  void endConnections();
  // Keeps, creates or drops the piece marks for the current piece settings; under mu.
  void keepMarks();
  // Calls fn with the site bridge and the previews' bridge, each that exists, outside mu.
  void eachBridge(const std::function<void(bridge::Bridge&)>& fn);
  // The local pages by their reserved hosts; previews go through the proxy at proxyAddr, with
  // its credentials when it demands them.
  std::map<std::string, bridge::HttpHandler> localPages(
      const std::shared_ptr<pages::checkJournal>& journal, const std::string& proxyAddr,
      const std::optional<bridge::ProxyCreds>& creds);

  // Fields that nothing reads yet, kept for the contract of the service:
  //   pins  the resolver source of the tunnel mode, set by Start and cleared by Stop.
  std::shared_ptr<bridge::PieceMarks> marks;
  std::mutex mu;
  std::unique_ptr<asio::ip::tcp::acceptor> httpLn;
  std::unique_ptr<asio::ip::tcp::acceptor> httpsLn;
  std::unique_ptr<asio::ip::tcp::acceptor> proxyLn;
  std::unique_ptr<asio::ip::tcp::acceptor> previewLn;
  int proxyPort = 0;
  std::shared_ptr<pages::checkJournal> journal_;
  bool checkServed = false;
  std::optional<bridge::ProxyCreds> proxyCreds;
  std::shared_ptr<bridge::Bridge> bridge;
  std::shared_ptr<bridge::Bridge> previewBridge;
  std::string statusPath;
  std::shared_ptr<sources::ResolverPins> pins;
  int httpPort = 0;
  int httpsPort = 0;
  bool running = false;
  std::shared_ptr<WaitGroup> stopWaiters = std::make_shared<WaitGroup>();
  // The current run's accepting, which Stop ends.
  std::optional<Context> accepting;
  // The browser connections of every run, which only the service's end ends, and their count.
  Context connections = Context::background().child();
  std::shared_ptr<bridge::ConnLimit> conns;
  static constexpr std::chrono::milliseconds connectionsEndWithin{2000};
  std::unique_ptr<Runtime> runtime;
};

}  // namespace fenra::service
