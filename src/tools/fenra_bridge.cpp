// fenra-bridge: the bridge's command-line companion. `lookup NAME` reads a name's pins and
// address from the chain exactly as the bridge would at start-up (or, with --resolver, from a
// zarn resolver) and prints what it found as JSON. `trust install` and `trust remove` put the
// device's root into this platform's trust stores (or, with --system, the system's) or take it
// out again, one line per store; `trust export` prints it for programs that take a root file.
#include <sys/stat.h>
#include <unistd.h>
#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <cctype>
#include <csignal>
#include <cstring>
#include <iostream>
#include <thread>

#include "altls/authority/local_ca.hpp"
#include "altls/authority/system_store.hpp"
#include "altls/service/service.hpp"
#include "altls/sources/chain_pins.hpp"
#include "altls/sources/resolver_pins.hpp"
#include "clientflow/consent.hpp"
#include "clientflow/direct.hpp"
#include "clientflow/start.hpp"
#include "clientflow/trust.hpp"
#include "common/crypto.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/builtin.hpp"
#include "config/config.hpp"
#include "config/state_move.hpp"
#include "launcher/platform.hpp"

namespace {

using namespace fenra;
namespace asio = boost::asio;
namespace json = boost::json;

// The label of the error's kind, as the error tables name them; "other" for none.
std::string kindLabel(const Error& e) {
  static const std::pair<const Kind*, const char*> labels[] = {
      {&kinds::NoKey, "no-key"},
      {&kinds::KeyMismatch, "key-mismatch"},
      {&kinds::NoAnswer, "no-answer"},
      {&kinds::Resolver, "resolver"},
      {&kinds::NotResolved, "not-resolved"},
      {&kinds::Chain, "chain"},
      {&kinds::ContextCanceled, "cancelled"},
      {&kinds::DeadlineExceeded, "deadline"},
  };
  for (const auto& [kind, label] : labels) {
    if (e.is(*kind)) return label;
  }
  return "other";
}

// Record texts are bytes; invalid UTF-8 is shown as U+FFFD so the JSON stays valid (the hex
// form next to it is exact).
json::value recordJson(std::string_view raw) {
  return json::object{{"text", replaceInvalidUtf8(raw)}, {"hex", hexLower(raw)}};
}

// The chain reader the bridge would build: the environment's providers and registry when both
// are set; else the saved chain settings with the built-in registry; else the built-in values.
void configure(sources::ChainPins& reader) {
  const config::Client cfg = config::DirectFromEnv();
  if (!cfg.ZarnChainRPCs.empty() && !cfg.ZarnZoneRegistry.empty()) {
    reader.RPCURLs = cfg.ZarnChainRPCs;
    reader.Registry = cfg.ZarnZoneRegistry;
    reader.Agreement = cfg.ZarnChainMinAgree;
    return;
  }
  const auto saved = clientflow::LoadDirectChain(cfg.StateDir);
  if (saved.ok) {
    reader.RPCURLs = saved.providers;
    reader.Registry = builtin::defaultRegistry();
    reader.Agreement = saved.agree;
    return;
  }
  reader.RPCURLs = builtin::defaultProviders();
  reader.Registry = builtin::defaultRegistry();
  reader.Agreement = cfg.ZarnChainMinAgree;
}

struct Lookup {
  std::optional<Result<sources::PinSet>> pins;
  std::optional<Result<std::string>> addr;
};

asio::awaitable<Lookup> lookup(sources::ChainPins& reader, Context ctx, std::string name) {
  Lookup out;
  out.pins = co_await reader.PinsFor(ctx, name);
  out.addr = co_await reader.AddrFor(ctx, name);
  co_return out;
}

// The first of the two answers that failed, and which one it was.
struct Failure {
  std::string step;
  Error error;
};

// The pins and the address found go into out; the first failure of the two comes back instead
// of its member.
std::optional<Failure> putFound(json::object& out, const Lookup& found) {
  std::optional<Failure> failed;
  if (*found.pins) {
    out["pins"] = json::value_from((*found.pins)->Digests);
  } else {
    failed = Failure{"pins", found.pins->error()};
  }
  if (*found.addr) {
    out["address"] = **found.addr;
  } else if (!failed) {
    failed = Failure{"address", found.addr->error()};
  }
  return failed;
}

void putFailure(json::object& out, const Failure& failed) {
  out["error"] = json::object{{"step", failed.step},
                              {"kind", kindLabel(failed.error)},
                              {"message", replaceInvalidUtf8(failed.error.message())}};
}

// The same lookup asked of a zarn resolver over DNS on TCP instead of the chain.
int runResolverLookup(const std::string& resolverAddr, const std::string& name,
                      int timeoutSeconds) {
  asio::io_context ioc;
  sources::ResolverPins resolver;
  resolver.Addr = resolverAddr;
  const Context ctx = Context::background().withTimeout(std::chrono::seconds(timeoutSeconds));
  auto ask = [&]() -> asio::awaitable<Lookup> {
    Lookup out;
    out.pins = co_await resolver.PinsFor(ctx, name);
    out.addr = co_await resolver.AddrFor(ctx, name);
    co_return out;
  };
  auto future = asio::co_spawn(ioc, ask(), asio::use_future);
  ioc.run();
  Lookup found = future.get();

  json::object out;
  out["name"] = hostOnly(name);
  out["resolver"] = resolverAddr;
  const std::optional<Failure> failed = putFound(out, found);
  if (failed) putFailure(out, *failed);
  std::cout << json::serialize(out) << "\n";
  return failed ? 1 : 0;
}

int runLookup(const std::string& name, int timeoutSeconds) {
  asio::io_context ioc;
  auto reader = std::make_shared<sources::ChainPins>();
  configure(*reader);

  auto guard = asio::make_work_guard(ioc);
  std::thread worker([&ioc] { ioc.run(); });
  const Context ctx = Context::background().withTimeout(std::chrono::seconds(timeoutSeconds));
  Lookup found = asio::co_spawn(ioc, lookup(*reader, ctx, name), asio::use_future).get();

  const std::string key = hostOnly(name);
  json::object out;
  out["name"] = key;
  auto [urls, n] = reader->Providers();
  out["providers"] = json::value_from(urls);
  out["registry"] = reader->Registry;
  out["agreement"] = reader->Describe();
  const std::optional<Failure> failed = putFound(out, found);
  out["zone"] = reader->ZoneOf(key);
  if (auto rec = reader->RecordOf(key)) out["key_record"] = recordJson(*rec);
  if (auto rec = reader->AddrRecordOf(key)) {
    json::value v = recordJson(rec->Raw);
    v.as_object()["owner"] = rec->Owner;
    out["address_record"] = std::move(v);
  }
  if (failed) putFailure(out, *failed);
  std::cout << json::serialize(out) << "\n";

  // Provider calls still out end with the context; the reader goes first, the io_context last.
  ctx.cancel();
  guard.reset();
  worker.join();
  reader.reset();
  return failed ? 1 : 0;
}

void printTrust(const std::string& what, const std::vector<authority::Result>& results) {
  for (const auto& line : clientflow::formatTrustResults(what, results)) {
    std::cout << line << "\n";
  }
}

// One line per store; succeeds when at least one store did it.
int reportTrust(bool install, const std::vector<authority::Result>& results) {
  printTrust(install ? "installed the root" : "removed the root", results);
  const bool anyDone =
      std::any_of(results.begin(), results.end(), [](const auto& r) { return r.Done; });
  return anyDone ? 0 : 1;
}

// Opens (or creates, as the in-app browser's start does) the state folder's authority for the
// built-in zones and runs one trust operation over this platform's stores. Succeeds when at
// least one store did it.
int runTrust(bool install) {
  const std::string stateDir = config::ResolveStateDir();
  auto ca = authority::OpenLocalCA(stateDir, builtin::zoneList());
  if (!ca) {
    std::cerr << "fenra-bridge: " << ca.error().message() << "\n";
    return 1;
  }
  service::Service svc;
  svc.CA = *ca;
  const auto results =
      install ? svc.InstallTrust(Context::background()) : svc.RemoveTrust(Context::background());
  return reportTrust(install, results);
}

// A word the shell reads back as it is.
std::string shellWord(const std::string& text) {
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::strchr("/._-+:=@", c);
  });
  if (plain) return text;
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The system's trust store alone. Root's rights are needed and never taken: without them the
// line names the command that has them, with this state folder, since sudo gives root a home
// (and so a state folder) of its own. Run so, on a folder of another user's, it only reads the
// authority there: a file of root's in that folder would keep its owner from their own
// authority. The installed marker stays as it is, too: it tells the launcher about the stores
// its user changes, which trust install and trust remove keep.
int runSystemTrust(bool install) {
  const std::string stateDir = config::ResolveStateDir();
  std::shared_ptr<authority::LocalCA> ca;
  struct stat st {};
  if (::stat(stateDir.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
    ca = authority::LoadLocalCA(stateDir);
    if (!ca) {
      std::cerr << "fenra-bridge: " << stateDir
                << " holds no authority yet: run fenra-bridge trust export as its owner first\n";
      return 1;
    }
  } else if (auto opened = authority::OpenLocalCA(stateDir, builtin::zoneList())) {
    ca = *opened;
  } else {
    std::cerr << "fenra-bridge: " << opened.error().message() << "\n";
    return 1;
  }
  const auto exe = launcher::platform::executablePath();
  const std::string asRoot = "sudo env ZARN_STATE_DIR=" + shellWord(stateDir) + " " +
                             shellWord(exe ? *exe : std::string("fenra-bridge")) + " trust " +
                             (install ? "install" : "remove") + " --system";
  auto store = std::make_shared<authority::SystemStore>(ExecRunner, asRoot);
  const authority::Stores stores{store};
  const Context ctx = Context::background();
  // The roots this authority replaced go out first, each only where the store says it holds it
  // (a store that cannot say is asked for each). They stay kept, not forgotten: the user's own
  // stores may hold them still, and their record is in the user's folder.
  const auto held = store->OurLabels(ctx);
  for (const auto& old : authority::pendingRoots(*ca)) {
    const std::string label = authority::trustStoreLabel(old.Fingerprint);
    if (held && std::find(held->begin(), held->end(), label) == held->end()) continue;
    printTrust("removed the replaced root " + old.Fingerprint.substr(0, 12),
               authority::RemoveRoot(ctx, stores, old.PEM, label));
  }
  const std::string label = authority::trustStoreLabel(ca->RootFingerprint());
  return reportTrust(install, install ? authority::InstallRoot(ctx, stores, ca->RootPEM(), label)
                                      : authority::RemoveRoot(ctx, stores, ca->RootPEM(), label));
}

// Prints the device's root in PEM (creating the authority as trust install does), for the
// programs that take a root file of their own: curl --cacert, REQUESTS_CA_BUNDLE,
// NODE_EXTRA_CA_CERTS, keytool -importcert.
int runExport() {
  auto ca = authority::OpenLocalCA(config::ResolveStateDir(), builtin::zoneList());
  if (!ca) {
    std::cerr << "fenra-bridge: " << ca.error().message() << "\n";
    return 1;
  }
  std::cout << (*ca)->RootPEM() << std::flush;
  return 0;
}

// The signals that end a serving bridge, blocked before any thread starts so that none of the
// service's threads takes them instead of sigwait.
sigset_t blockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

// The tunnel mode over plain TCP: keys and addresses from the resolver, served on the plain-HTTP
// bridge listener and the TLS listener. Without an authority of its own the TLS listener passes
// each client's session through to the site once the site's key has been checked. Runs until
// SIGINT or SIGTERM.
int runTunnelServe(const std::string& resolverAddr) {
  sigset_t stop = blockStopSignals();
  service::Service svc;
  svc.ResolverAddr = resolverAddr;
  svc.OnVerified = [](const std::string& host, const sources::PinSet& pins) {
    logging::line("zarn-internet: " + host + ": key matched " + pins.String());
  };
  svc.OnError = [](const std::string& host, const Error& err) {
    logging::line("zarn-internet WARN: " + host + ": " + err.message());
  };
  if (auto st = svc.Start(); !st) {
    std::cerr << "fenra-bridge: the bridge did not start: " << st.error().message() << "\n";
    return 1;
  }
  const auto [httpPort, tlsPort] = svc.Ports();
  std::cout << "plain HTTP bridge: 127.0.0.1:" << httpPort << "\n"
            << "TLS listener: 127.0.0.1:" << tlsPort << "\n"
            << std::flush;
  int sig = 0;
  sigwait(&stop, &sig);
  svc.Stop();
  std::cout << "stopped\n";
  return 0;
}

// Why a --listen address is refused, or nothing. The proxy answers whoever reaches it and the
// device's authority signs for it, so it listens on a loopback address only; a port of 0 would
// be a different one each start, which is what --listen is there to avoid.
std::optional<std::string> listenRefusal(const std::string& hostPort) {
  std::string host, port;
  if (!splitHostPort(hostPort, host, port)) return "is not HOST:PORT";
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec) return "does not start with an IP address (such as 127.0.0.1)";
  if (!addr.is_loopback()) {
    return "is not a loopback address: the bridge listens on this computer only (127.0.0.1)";
  }
  const bool digits =
      !port.empty() && port.size() <= 5 &&
      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535) {
    return "has no port from 1 to 65535";
  }
  return std::nullopt;
}

// The launcher's start-up without a browser, for any browser or tool that takes a PAC address or
// an HTTP proxy; on exactly listen when it is not empty. Runs until SIGINT or SIGTERM.
int runServe(const std::string& listen) {
  if (!listen.empty()) {
    if (const auto why = listenRefusal(listen)) {
      std::cerr << "fenra-bridge: --listen " << listen << " " << *why << "\n";
      return 2;
    }
  }
  config::Client cfg = config::DirectFromEnv();
  if (!clientflow::DirectOn(cfg.StateDir)) {
    std::string text;
    for (const auto& p : clientflow::BrowserConsent(launcher::platform::uiLang())) {
      text += (text.empty() ? "" : "\n\n") + p;
    }
    if (launcher::platform::messageBox("Fenra Browser", text, launcher::platform::boxYesNoInfo) !=
        launcher::platform::answerYes) {
      std::cerr << "fenra-bridge: no consent to open zarn sites directly: nothing started\n";
      return 1;
    }
    if (auto st = clientflow::SetDirect(cfg.StateDir, true); !st) {
      std::cerr << "fenra-bridge: cannot record the consent: " << st.error().message() << "\n";
      return 1;
    }
  }

  sigset_t stop = blockStopSignals();

  auto log = [](bool warn, const std::string& line) {
    logging::line((warn ? "zarn-internet WARN: " : "zarn-internet: ") + line);
  };
  std::vector<clientflow::DirectOption> options{
      clientflow::WithOwnBrowserCA(), clientflow::WithHTTPSUpgrade(), clientflow::WithCheckPage()};
  if (!listen.empty()) options.push_back(clientflow::WithProxyAddress(listen));
  auto started = clientflow::StartZarnDirect(0, "", log, options, cfg);
  if (!started || !started->service) {
    const std::string why =
        started ? std::string("the direct mode is off") : started.error().message();
    std::cerr << "fenra-bridge: the bridge did not start: " << why << "\n";
    if (!listen.empty() && toLower(why).find("in use") != std::string::npos) {
      std::cerr << "fenra-bridge: another program listens on " << listen
                << " (another fenra-bridge serve?): stop it, or choose another port with "
                   "--listen\n";
    }
    return 1;
  }
  auto svc = started->service;
  std::cout << "PAC address: " << started->pac << "\n"
            << "HTTP proxy: " << svc->Listen << ":" << svc->ProxyPort() << "\n"
            << "check page: https://" << builtin::checkHost << "/\n"
            << "status page: " << svc->StatusURL() << "\n";
  // What a Chromium needs to accept the leaves without installing the root, as the launcher does.
  std::string spki;
  if (auto ca = svc->ProxyAuthority()) {
    for (const auto& d : ca->SPKIHashes()) spki += (spki.empty() ? "" : ",") + d;
  }
  std::cout << "SPKI list: " << spki << "\n" << std::flush;
  int sig = 0;
  sigwait(&stop, &sig);
  svc->Stop();
  std::cout << "stopped\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Fenra Browser's bridge companion"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "fenra-bridge " FENRA_VERSION);
  app.footer(
      "State folder (consent, settings, the device's authority), shared with fenra-browser: "
      "$ZARN_STATE_DIR, else $LOCALAPPDATA/Fenra Browser/core, else $XDG_DATA_HOME/Fenra "
      "Browser/core, else ~/.local/share/Fenra Browser/core (a Fenra Browser folder found in "
      "$XDG_CACHE_HOME or ~/.cache, where it used to be, is moved there first).\n"
      "ZARN_ALLOW_LOCAL_ADDRESSES=1 lets the bridge open sites whose address is this computer or "
      "a private network (for testing your own site); otherwise such names are refused.");
  std::string name;
  int timeout = 30;
  auto* lookupCmd = app.add_subcommand(
      "lookup", "read a name's key pins and address from the chain and print them as JSON");
  lookupCmd->add_option("NAME", name, "the zarn name")->required();
  lookupCmd->add_option("--timeout", timeout, "seconds the whole lookup may take")
      ->check(CLI::Range(1, 3600));
  std::string resolverAddr;
  auto* lookupResolver = lookupCmd->add_option(
      "--resolver", resolverAddr,
      "ask this zarn resolver (HOST:PORT, DNS over TCP) instead of the chain");
  auto* trustCmd =
      app.add_subcommand("trust", "put the device's root into the trust stores or take it out");
  trustCmd->require_subcommand(1);
  auto* installCmd = trustCmd->add_subcommand("install", "install the device's root");
  auto* removeCmd = trustCmd->add_subcommand("remove", "remove the device's root");
  bool system = false;
  for (auto* cmd : {installCmd, removeCmd}) {
    cmd->add_flag("--system", system,
                  "the system's trust store instead (curl, wget, Python, GnuTLS programs), "
                  "through update-ca-certificates or p11-kit's trust; needs root");
  }
  auto* exportCmd = trustCmd->add_subcommand(
      "export", "print the device's root in PEM, for programs that take a root file");
  auto* serveCmd = app.add_subcommand(
      "serve",
      "run the bridge for another browser: prints the PAC and proxy addresses (the proxy on "
      "127.0.0.1:47101 when that is free, else on another port)");
  auto* serveResolver = serveCmd->add_option(
      "--resolver", resolverAddr,
      "the tunnel mode: keys and addresses from this zarn resolver (HOST:PORT); "
      "prints the plain-HTTP and TLS listeners");
  std::string listen;
  serveCmd
      ->add_option("--listen", listen,
                   "the proxy (and its PAC file) on exactly this loopback address, such as "
                   "127.0.0.1:47101; fails when that port is taken instead of taking another")
      ->excludes(serveResolver);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }
  // The launcher's folder at its old place in the cache folder moves before its state is read,
  // as the launcher's own start does, so that neither program makes a new authority beside it.
  const bool tunnel = serveCmd->parsed() && serveResolver->count() > 0;
  const char* stateDir = std::getenv(std::string(config::stateDirEnv).c_str());
  if (!tunnel && (stateDir == nullptr || *stateDir == '\0')) {
    if (const auto moved = config::moveOldLauncherFolder(); !moved.line.empty()) {
      std::cerr << "fenra-bridge: " << moved.line << "\n";
    }
  }
  if (lookupCmd->parsed() && lookupResolver->count() > 0) {
    return runResolverLookup(resolverAddr, name, timeout);
  }
  if (lookupCmd->parsed()) return runLookup(name, timeout);
  if (installCmd->parsed()) return system ? runSystemTrust(true) : runTrust(true);
  if (removeCmd->parsed()) return system ? runSystemTrust(false) : runTrust(false);
  if (exportCmd->parsed()) return runExport();
  if (serveCmd->parsed() && serveResolver->count() > 0) return runTunnelServe(resolverAddr);
  if (serveCmd->parsed()) return runServe(listen);
  return 2;
}
