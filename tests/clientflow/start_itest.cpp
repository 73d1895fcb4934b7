// The start-up flow with a real service on the loopback interface; the PAC file is fetched with
// curl.
#include "clientflow/start.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "clientflow/direct.hpp"
#include "common/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fenra::clientflow {
namespace {

using Strings = std::vector<std::string>;

// Collects what the service logs, with the warning flag beside each text. The mutex lets the
// callback run on one thread while the test searches from another.
struct Lines {
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> lines;
  // The returned closure holds a plain pointer to this object, so the object must outlive the
  // service that logs through it. The tests declare it before the started service, and locals are
  // destroyed in reverse order.
  LogFn fn() {
    return [this](bool warn, const std::string& line) {
      std::lock_guard lock(mu);
      lines.emplace_back(warn, line);
    };
  }
  // Both the flag and the whole text must match, so a line logged at the wrong level counts as
  // absent.
  bool has(bool warn, const std::string& line) {
    std::lock_guard lock(mu);
    return std::find(lines.begin(), lines.end(), std::make_pair(warn, line)) != lines.end();
  }
  // Ignores the warning flag; it suits lines whose tail the test does not pin down, and checks
  // that no such line was logged.
  bool anyStartingWith(const std::string& prefix) {
    std::lock_guard lock(mu);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const auto& l) { return l.second.starts_with(prefix); });
  }
};

// Sets only the path and does not create the directory, which lets a test check whether the code
// under test did.
config::Client stateIn(const std::string& dir) {
  config::Client cfg;
  cfg.StateDir = dir;
  return cfg;
}

TEST(StartFlow, NothingStartsWithoutConsent) {
  test::TempDir tmp;
  const auto cfg = stateIn(tmp.path() + "/core");
  // The two entry points report missing consent differently: this one succeeds with a null
  // service, while the browser bridge below returns an error. Callers of this one must check the
  // pointer as well as the result.
  auto direct = StartZarnDirect(0, "", nullptr, {WithCheckPage()}, cfg);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->service, nullptr);
  auto browser = StartFenraBrowserBridge("", nullptr, cfg);
  ASSERT_FALSE(browser);
  EXPECT_EQ(browser.error().message(), "Fenra-Internet without the VPN is not switched on");
  // Being refused must leave no trace on disk either.
  EXPECT_FALSE(files::exists(tmp.path() + "/core"));
}

TEST(StartFlow, BrowserBridgeServesPacAndReportsItsStart) {
  test::TempDir tmp;
  const auto cfg = stateIn(tmp.path() + "/core");
  // Consent is read back from the state directory, so it has to be saved there before the start.
  ASSERT_TRUE(SetDirect(cfg.StateDir, true));
  Lines log;
  auto started = StartFenraBrowserBridge("/nonexistent/chrome", log.fn(), cfg);
  ASSERT_TRUE(started) << started.error().message();
  auto& svc = *started->service;
  const int port = svc.ProxyPort();
  ASSERT_GT(port, 0);
  EXPECT_EQ(started->pac, "http://127.0.0.1:" + std::to_string(port) + "/proxy.pac");
  EXPECT_TRUE(log.has(false,
                      "Fenra-Internet without the VPN: on — 2 of 3 chain providers must "
                      "agree; PAC at " +
                          started->pac));
  // No saved piece settings: the automatic mode with the defaults.
  EXPECT_TRUE(log.has(false,
                      "fetching in pieces, only for sites this network freezes: 14000 bytes, 8 "
                      "at a time, 0s apart"));
  // The browser's own authority exists now and its key digests are Base64 SHA-256.
  ASSERT_FALSE(started->keyDigests.empty());
  // A SHA-256 digest is 32 bytes, and Base64 writes each started group of 3 bytes as 4 characters:
  // 11 groups give 44, padding included.
  for (const auto& d : started->keyDigests) EXPECT_EQ(d.size(), 44u) << d;
  EXPECT_TRUE(svc.UpgradeHTTP);
  EXPECT_TRUE(svc.CheckPage);
  EXPECT_TRUE(svc.Settings.has_value());
  EXPECT_EQ(svc.PreviewBrowser, "/nonexistent/chrome");
  EXPECT_NE(svc.ProxyAuthority(), nullptr);

  // The --noproxy "*" keeps a proxy set in the environment from taking over this loopback request.
  const auto pac = test::runProgram({"curl", "-sS", "--noproxy", "*", started->pac});
  EXPECT_EQ(pac.exitCode, 0) << pac.output;
  EXPECT_NE(pac.output.find("FindProxyForURL"), std::string::npos) << pac.output;
  EXPECT_NE(pac.output.find(std::to_string(port)), std::string::npos) << pac.output;

  // The callbacks' log lines.
  svc.OnError("", Error(kinds::NoAnswer));
  // An empty host is logged under a placeholder name rather than as a line that starts with a
  // blank.
  EXPECT_TRUE(log.has(true, "(unknown site) refused: the site did not answer"));
  // The kind is wrapped in a longer message here, so the wording must be chosen by looking through
  // the wrapping, not by comparing text.
  svc.OnError("a.zarn", errorf("%w: x", Error(kinds::Closed)));
  EXPECT_TRUE(log.anyStartingWith("a.zarn refused: the browser closed"));
  // The logged key is only the 64 hex digits; the "3 1 1 " in front is dropped.
  const std::string pin = "3 1 1 " + std::string(64, 'a');
  svc.OnVerified("b.zarn", sources::NewPinSet({pin}));
  EXPECT_TRUE(log.has(false, "b.zarn verified against the chain — key " + std::string(64, 'a')));
  svc.OnAutoPieces("c.zarn", bridge::PiecedSite);
  EXPECT_TRUE(
      log.has(false, "c.zarn: this network cut the connection short — fetching it in pieces"));
  svc.OnAutoPieces("d.zarn", bridge::BlockedSite);
  EXPECT_TRUE(log.has(true,
                      "d.zarn: pieces did not get through either — this network is blocking "
                      "it, and the app has stopped trying so as not to make it worse"));
  // This outcome must log nothing, and with no text to search for, the number of lines is compared
  // before and after.
  const std::size_t before = log.lines.size();
  svc.OnAutoPieces("e.zarn", bridge::UnmarkedSite);
  EXPECT_EQ(log.lines.size(), before);
  svc.Stop();
}

TEST(StartFlow, SettingsPageShowsTheEnvironmentsProvidersAndASaveKeepsThem) {
  test::TempDir tmp;
  auto cfg = stateIn(tmp.path() + "/core");
  cfg.ZarnChainRPCs = {"http://127.0.0.1:9/", "http://127.0.0.1:10/"};
  // The provider list from the environment counts only together with a registry, so both are set.
  cfg.ZarnZoneRegistry = "0x" + std::string(40, '1');
  ASSERT_TRUE(SetDirect(cfg.StateDir, true));
  Lines log;
  auto started = StartFenraBrowserBridge("/nonexistent/chrome", log.fn(), cfg);
  ASSERT_TRUE(started) << started.error().message();
  auto& svc = *started->service;
  const auto [user, pass] = svc.ProxyCredentials();
  // With -x curl hands the host name to the proxy instead of resolving it, so the service itself
  // can answer for settings.fenra. The -k is needed because curl does not know the authority that
  // signs the page's certificate.
  std::vector<std::string> proxy = {"-k", "-x",
                                    "http://127.0.0.1:" + std::to_string(svc.ProxyPort())};
  if (!user.empty()) proxy.insert(proxy.end(), {"--proxy-user", user + ":" + pass});
  // The arguments are taken by value, so putting the proxy options in front changes only this
  // call's copy.
  auto curl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), proxy.begin(), proxy.end());
    return test::runCurl(args);
  };
  const auto page = curl({"https://settings.fenra/"});
  EXPECT_NE(page.output.find("In use now (set by ZARN_CHAIN_RPC_URLS in the environment): "
                             "http://127.0.0.1:9/, http://127.0.0.1:10/; 2 must agree."),
            std::string::npos)
      << page.output;
  EXPECT_NE(page.output.find("value=\"http://127.0.0.1:9/, http://127.0.0.1:10/\""),
            std::string::npos);
  const auto at = page.output.find("name=\"token\" value=\"");
  ASSERT_NE(at, std::string::npos);
  // The searched text name="token" value=" is 20 characters long, so at + 20 is the first
  // character of the token, and the next 24 are taken.
  const std::string token = page.output.substr(at + 20, 24);
  // An empty list would have meant the built-in public providers.
  const auto save = curl(
      {"-w", "%{http_code}", "-o", "/dev/null", "-H", "Origin: https://settings.fenra", "--data",
       "token=" + token + "&providers=&agree=1", "https://settings.fenra/?section=chain"});
  // The body goes to /dev/null and -w prints the status, so the output is the code alone.
  EXPECT_EQ(save.output, "409");
  // The refused save must change neither the running provider list nor, as checked next, the state
  // directory.
  EXPECT_EQ(svc.Chain->Providers().first, cfg.ZarnChainRPCs);
  EXPECT_FALSE(files::exists(cfg.StateDir + "/zarn_direct_chain"));
  svc.Stop();
}

TEST(StartFlow, ChainSourcesAndPieceLines) {
  // An empty savedRPCs means no chain settings are saved, and savedAgree is then unused.
  struct Case {
    const char* name;
    Strings envRPCs;
    std::string envRegistry;
    Strings savedRPCs;
    int savedAgree;
    const char* piecesMode;  // nullptr: nothing saved
    const char* startLine;   // the part before "; PAC at"
    const char* piecesLine;  // nullptr: none logged
  };
  // The first row saves an agreement of 3 for a single provider and expects "1 of 1", so the count
  // is brought down to the number of providers. In the second, two environment providers lack a
  // registry and the saved one wins. In the third, nothing is saved and four environment providers
  // need 2 to agree.
  const Case cases[] = {
      {"saved single provider", {}, "", {"http://127.0.0.1:9/"}, 3, "off", "1 of 1", nullptr},
      {"environment without registry is ignored",
       {"http://127.0.0.1:9/", "http://127.0.0.1:10/"},
       "",
       {"http://127.0.0.1:9/"},
       1,
       "on",
       "1 of 1",
       "fetching in pieces, on for every site: 14000 bytes, 8 at a time, 0s apart"},
      {"environment pair",
       {"http://127.0.0.1:9/", "http://127.0.0.1:10/", "http://127.0.0.1:11/",
        "http://127.0.0.1:12/"},
       "0x" + std::string(40, '1'),
       {},
       0,
       nullptr,
       "2 of 4",
       "fetching in pieces, only for sites this network freezes: 14000 bytes, 8 at a time, 0s "
       "apart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    auto cfg = stateIn(tmp.path() + "/core");
    cfg.ZarnChainRPCs = c.envRPCs;
    cfg.ZarnZoneRegistry = c.envRegistry;
    ASSERT_TRUE(SetDirect(cfg.StateDir, true));
    if (!c.savedRPCs.empty()) {
      ASSERT_TRUE(SaveDirectChain(cfg.StateDir, c.savedRPCs, c.savedAgree));
    }
    if (c.piecesMode != nullptr) {
      ASSERT_TRUE(SavePiecesMode(cfg.StateDir, c.piecesMode, {}));
    }
    Lines log;
    auto started = StartZarnDirect(0, "", log.fn(), {}, cfg);
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_NE(started->service, nullptr);
    EXPECT_TRUE(log.has(false, std::string("Fenra-Internet without the VPN: on — ") + c.startLine +
                                   " chain providers must agree; PAC at " + started->pac));
    // Checked in both directions, so mode "off" must also stay silent about pieces.
    EXPECT_EQ(log.anyStartingWith("fetching in pieces"), c.piecesLine != nullptr);
    if (c.piecesLine != nullptr) {
      EXPECT_TRUE(log.has(false, c.piecesLine));
    }
    // Without the option the proxy gets no authority of the browser's own.
    EXPECT_EQ(started->service->ProxyCA, nullptr);
    // Stopped inside the iteration, because the log it writes to and the temporary directory go at
    // its end.
    started->service->Stop();
  }
}

// The error pages blame an old zone list only for a staleness count past three.
TEST(StartFlow, TheZoneListIsStaleOnlyForAStalenessPastThree) {
  // The values 3 and 4 sit on either side of the limit: 3 is the last count that is not stale, 4
  // the first that is.
  const std::pair<int, bool> cases[] = {{0, false}, {3, false}, {4, true}, {10, true}};
  for (const auto& [staleness, stale] : cases) {
    test::TempDir tmp;
    const auto cfg = stateIn(tmp.path() + "/core");
    ASSERT_TRUE(SetDirect(cfg.StateDir, true));
    // The fallback text must reach the service unchanged, and a null log function is accepted.
    auto started = StartZarnDirect(staleness, "PROXY 127.0.0.1:9", nullptr, {}, cfg);
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_NE(started->service, nullptr);
    EXPECT_EQ(started->service->ZoneListStale, stale) << staleness;
    EXPECT_EQ(started->service->PACFallback, "PROXY 127.0.0.1:9");
    started->service->Stop();
  }
}

}  // namespace
}  // namespace fenra::clientflow
