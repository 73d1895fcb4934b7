/*
 * Turns the saved consent, the configuration and a list of options into a running service whose
 * events become log lines. StartZarnDirect folds the options into one directOpts, stops early
 * without consent, and lets small helpers fill separate parts of a new Service before starting it.
 * The PAC address and the start-up lines follow the start, because the port is asked of the
 * started service. StartFenraBrowserBridge takes the same path with its own set of options, then
 * adds the key digests of the browser's authority.
 */
#include "clientflow/start.hpp"

#include <algorithm>

#include "altls/authority/activate.hpp"
#include "clientflow/consent.hpp"
#include "clientflow/direct.hpp"
#include "clientflow/trust.hpp"
#include "common/platform_name.hpp"
#include "common/text.hpp"
#include "config/builtin.hpp"

namespace fenra::clientflow {

DirectOption WithOwnBrowserCA() {
  return [](directOpts& o) { o.ownBrowserCA = true; };
}
DirectOption WithHTTPSUpgrade() {
  return [](directOpts& o) { o.upgradeHTTP = true; };
}
DirectOption WithCheckPage() {
  return [](directOpts& o) { o.checkPage = true; };
}
// The closure owns the path and copies it out when applied, so the option stays valid after the
// caller's string is gone and can be applied more than once.
DirectOption WithPreviewBrowser(std::string path) {
  return [path = std::move(path)](directOpts& o) { o.previewBrowser = path; };
}

// An address given here wins over directOpts::listen, since listenSettings looks at proxyAddr
// first.
DirectOption WithProxyAddress(std::string hostPort) {
  return [hostPort = std::move(hostPort)](directOpts& o) { o.proxyAddr = hostPort; };
}

// Providers and registry are taken from the configuration as a pair. With providers configured but
// no registry, and nothing saved, the result is the default providers and registry, though still
// with the configured ZarnChainMinAgree.
std::shared_ptr<sources::ChainPins> directChain(const config::Client& cfg) {
  auto chain = std::make_shared<sources::ChainPins>();
  if (!cfg.ZarnChainRPCs.empty() && !cfg.ZarnZoneRegistry.empty()) {
    chain->RPCURLs = cfg.ZarnChainRPCs;
    chain->Registry = cfg.ZarnZoneRegistry;
    chain->Agreement = cfg.ZarnChainMinAgree;
  } else if (const DirectChain saved = LoadDirectChain(cfg.StateDir); saved.ok) {
    // The agreement saved beside this list goes with it, so ZarnChainMinAgree is not consulted
    // here. saved.ok already means the list is not empty.
    chain->RPCURLs = saved.providers;
    chain->Registry = builtin::defaultRegistry();
    chain->Agreement = saved.agree;
  } else {
    chain->RPCURLs = builtin::defaultProviders();
    chain->Registry = builtin::defaultRegistry();
    chain->Agreement = cfg.ZarnChainMinAgree;
  }
  return chain;
}

namespace {

// Past this many, the built-in zone list is taken to be out of date: the error page of a name
// without a key then says the app needs an update (a zone this build does not know) rather than
// blaming the site. The launcher and fenra-bridge pass 0, having no way yet to learn the count.
constexpr int zoneListStaleAfter = 3;

struct DirectLog {
  std::function<void(const std::string&)> info, warn;
};

// An empty LogFn becomes a no-op, because calling an empty std::function throws. Both closures
// hold their own copy of log, so they can be kept by callbacks that outlive this call.
DirectLog directLog(LogFn log) {
  if (!log) log = [](bool, const std::string&) {};
  return {[log](const std::string& line) { log(false, line); },
          [log](const std::string& line) { log(true, line); }};
}

// Options run in list order, so the later of two that set the same field wins. Empty ones are
// skipped.
directOpts applied(const std::vector<DirectOption>& options) {
  directOpts o;
  for (const auto& opt : options) {
    if (opt) opt(o);
  }
  return o;
}

// Where the listeners go: an exact proxy address, a host of the caller's, or the loopback host
// with the preferred proxy port (another one when it is taken).
void listenSettings(service::Service& svc, const directOpts& o) {
  if (!o.proxyAddr.empty()) {
    // An address that does not split fails the start in the service, with its text.
    std::string host, port;
    svc.Listen = splitHostPort(o.proxyAddr, host, port) ? host : std::string(builtin::proxyHost);
    svc.ProxyListen = o.proxyAddr;
    svc.ProxyListenExact = true;
  } else if (!o.listen.empty()) {
    // Only the host is set on this path; ProxyListen and ProxyListenExact keep the values a new
    // Service has.
    svc.Listen = o.listen;
  } else {
    svc.Listen = std::string(builtin::proxyHost);
    svc.ProxyListen = joinHostPort(builtin::proxyHost, std::to_string(builtin::proxyPort));
  }
}

// Both values come from the same folder. With mode "off" the pieces are zero and PiecesAuto is
// false; with nothing stored the mode reads "auto" and the default pieces apply.
void pieceSettings(service::Service& svc, const config::Client& cfg) {
  svc.Pieces = piecesFor(cfg.StateDir);
  svc.PiecesAuto = LoadPiecesMode(cfg.StateDir) == "auto";
}

void authorities(service::Service& svc, const directOpts& o, const config::Client& cfg,
                 const DirectLog& log) {
  const std::vector<std::string> zones = builtin::zoneList();
  // The trusted mode is asked first: it may replace an authority whose zones changed.
  svc.CA = authority::TrustedCA(cfg.StateDir, zones, platformName(), log.warn);
  if (o.ownBrowserCA) svc.ProxyCA = authority::OwnBrowserCA(cfg.StateDir, zones, log.warn);
}

// The settings page's hooks: the saved settings files of the state folder.
pages::BridgeSettings settingsHooks(const config::Client& cfg) {
  // The adaptors hold their own copies of cfg, so the hooks keep working after the caller's
  // reference is gone.
  pages::BridgeSettings s;
  s.Load = piecesLoader(cfg);
  s.Save = [save = piecesSaver(cfg)](const std::string& mode, const bridge::Pieces& p) {
    return save(mode, p);
  };
  s.Note = [](const std::string& lang) { return PiecesNote(lang); };
  s.LoadChain = [load = chainLoader(cfg)] {
    const DirectChain c = load();
    // The ok flag travels with the list: when nothing is saved, chainLoader supplies the default
    // providers with ok false, which tells them apart from a saved choice.
    return pages::BridgeSettings::SavedChain{c.providers, c.agree, c.ok};
  };
  s.SaveChain = chainSaver(cfg);
  s.DefaultRPCs = builtin::defaultProviders();
  // The same rule as directChain's: the environment's providers count with its registry.
  if (!cfg.ZarnChainRPCs.empty() && !cfg.ZarnZoneRegistry.empty()) s.EnvRPCs = cfg.ZarnChainRPCs;
  return s;
}

void switches(service::Service& svc, const directOpts& o, int staleness,
              const std::string& pacFallback) {
  svc.Direct = true;
  svc.Zones = builtin::zoneList();
  svc.PACFallback = pacFallback;
  svc.UpgradeHTTP = o.upgradeHTTP;
  svc.CheckPage = o.checkPage;
  svc.NoCatalog = o.noCatalog;
  svc.ProxyAuth = o.proxyAuth;
  svc.Phone = o.phone;
  svc.PreviewBrowser = o.previewBrowser;
  // The comparison is strict: a staleness of 3 still counts as current, 4 as stale.
  svc.ZoneListStale = staleness > zoneListStaleAfter;
}

// The bridge's events as log lines.
void logCallbacks(service::Service& svc, const directOpts& o, const DirectLog& log) {
  // These callbacks capture copies, never references to o or log, because the service keeps them
  // after StartZarnDirect has returned.
  svc.OnVerified = [info = log.info](const std::string& name, const sources::PinSet& pins) {
    info(format("%s verified against the chain — key %s", name, pins.String()));
  };
  svc.OnError = [warn = log.warn, quiet = o.quietBrowserLeg](const std::string& name,
                                                             const Error& err) {
    // Only errors that isBrowserLeg recognises are dropped, and only when the option asks for it.
    if (quiet && isBrowserLeg(err)) return;
    warn(format("%s refused: %v", name.empty() ? std::string("(unknown site)") : name, err));
  };
  svc.OnAutoPieces = [log](const std::string& name, bridge::PieceState state) {
    if (state == bridge::PiecedSite) {
      log.info(name + ": this network cut the connection short — fetching it in pieces");
    } else if (state == bridge::BlockedSite) {
      log.warn(name +
               ": pieces did not get through either — this network is blocking it, and the app "
               "has stopped trying so as not to make it worse");
    }
  };
  svc.OnTrustChange = [info = log.info](const std::string& what,
                                        const std::vector<authority::Result>& results) {
    for (const auto& line : formatTrustResults(what, results)) info(line);
  };
}

// Call this after Start: the proxy may have taken another port than the preferred one, and
// ProxyPort is what tells.
std::string pacAddress(service::Service& svc) {
  return "http://" + joinHostPort(svc.Listen, std::to_string(svc.ProxyPort())) + "/proxy.pac";
}

void logStarted(const service::Service& svc, const std::string& pac, const DirectLog& log) {
  const auto [providers, agreement] = svc.Chain->Providers();
  const int providerCount = static_cast<int>(providers.size());
  // An agreement of 0 or less is shown as 2, and the number never exceeds the providers there are:
  // 0 with three providers logs "2 of 3", 0 with one logs "1 of 1", and 5 with three logs "3 of
  // 3".
  const int agree = std::min(agreement > 0 ? agreement : 2, providerCount);
  log.info(
      format("Fenra-Internet without the VPN: on — %d of %d chain providers must agree; PAC "
             "at %s",
             agree, providerCount, pac));
  if (svc.Pieces.Size > 0) {
    log.info(format("fetching in pieces, %s: %d bytes, %d at a time, %v apart",
                    svc.PiecesAuto ? "only for sites this network freezes" : "on for every site",
                    svc.Pieces.Size, svc.Pieces.Parallel, svc.Pieces.Delay));
  }
}

}  // namespace

Result<DirectBridge> StartZarnDirect(int staleness, const std::string& pacFallback, LogFn log,
                                     const std::vector<DirectOption>& options,
                                     const config::Client& cfg) {
  const directOpts o = applied(options);
  // Without consent this succeeds with a null service, so callers must test service before using
  // it. Nothing has been built or written by then.
  if (!DirectOn(cfg.StateDir)) return DirectBridge{};
  const DirectLog lines = directLog(std::move(log));
  auto svc = std::make_shared<service::Service>();
  listenSettings(*svc, o);
  pieceSettings(*svc, cfg);
  svc->Chain = directChain(cfg);
  authorities(*svc, o, cfg, lines);
  if (o.checkPage) svc->Settings = settingsHooks(cfg);
  switches(*svc, o, staleness, pacFallback);
  // The callbacks are in place before Start, so events from the first connection on are logged.
  logCallbacks(*svc, o, lines);
  if (auto st = svc->Start(); !st) return fail(st.error());
  const std::string pac = pacAddress(*svc);
  logStarted(*svc, pac, lines);
  return DirectBridge{svc, pac};
}

Result<BrowserBridge> StartFenraBrowserBridge(const std::string& previewBrowser, LogFn log,
                                              const config::Client& cfg) {
  // Here missing consent is an error, whereas StartZarnDirect reports it as an empty bridge.
  if (!DirectOn(cfg.StateDir)) {
    return fail(Error("Fenra-Internet without the VPN is not switched on"));
  }
  std::vector<DirectOption> options{WithOwnBrowserCA(), WithHTTPSUpgrade(), WithCheckPage()};
  if (!previewBrowser.empty()) options.push_back(WithPreviewBrowser(previewBrowser));
  // The lambda further down calls log directly, so it must not be empty. For the same reason log
  // is copied into StartZarnDirect, not moved.
  if (!log) log = [](bool, const std::string&) {};
  auto started = StartZarnDirect(0, "", log, options, cfg);
  if (!started) return fail(started.error());
  // StartZarnDirect reads the consent again, so a switch turned off between the two reads arrives
  // here as a null service.
  if (!started->service) return fail(Error("the bridge did not start"));

  BrowserBridge out{started->service, started->pac, {}};
  // DirectBridge does not carry the authority, so it is asked for again with the same folder and
  // zones. If there is none, the running bridge is still returned, with keyDigests empty.
  auto own = authority::OwnBrowserCA(cfg.StateDir, builtin::zoneList(),
                                     [log](const std::string& line) { log(true, line); });
  if (own) out.keyDigests = own->SPKIHashes();
  return out;
}

}  // namespace fenra::clientflow
