// Firefox ESR as Debian ships it, with a profile made the way Firefox makes one: fenra-bridge
// puts the device's root into that profile, Firefox loads zarn sites through `fenra-bridge
// serve` with a padlock and shows the refusal page for an impostor, and the root comes out again.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "altls/authority/local_ca.hpp"
#include "common/files.hpp"
#include "fixtures/devnet.hpp"
#include "fixtures/origin_site.hpp"
#include "support/marionette.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fenra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string bridgeExe = std::string(FENRA_BINARY_DIR) + "/src/fenra-bridge";

std::string firefox() {
  for (const char* p : {"/usr/bin/firefox-esr", "/usr/bin/firefox"}) {
    if (files::exists(p)) return p;
  }
  return {};
}

using test::lineAfter;

struct Session {
  test::TempDir tmp;
  std::string home = tmp.path() + "/home";
  std::string state = tmp.path() + "/data/Fenra Browser/core";
  std::vector<std::string> env;

  explicit Session(const test::Devnet& net) {
    fs::create_directories(home);
    std::string urls;
    for (const auto& u : net.rpcUrls()) urls += (urls.empty() ? "" : ",") + u;
    env = {"HOME=" + home,
           "XDG_CONFIG_HOME=" + home + "/.config",
           "XDG_CACHE_HOME=" + home + "/.cache",
           "LOCALAPPDATA=" + tmp.path() + "/data",
           "ZARN_STATE_DIR=",
           "ZARN_CHAIN_RPC_URLS=" + urls,
           "ZARN_CHAIN_ZONE_REGISTRY=" + net.registry(),
           "DISPLAY=",
           "WAYLAND_DISPLAY=",
           "MOZ_HEADLESS=1",
           "MOZ_CRASHREPORTER_DISABLE=1"};
  }
  test::ProgramResult run(std::vector<std::string> argv, std::chrono::seconds limit = 60s) const {
    test::ProcessOptions o;
    o.env = env;
    o.workDir = tmp.path();
    return test::runProgram(argv, o, limit);
  }
  // The one profile Firefox made, from its profiles.ini.
  std::string profile() const {
    const std::string root = home + "/.config/mozilla/firefox";
    const auto ini = files::readFile(root + "/profiles.ini").value_or("");
    const std::string path = lineAfter(ini, "Path=");
    return path.empty() ? std::string() : root + "/" + path;
  }
};

TEST(Firefox, PadlockThroughTheBridgeAndTheRootComesOutAgain) {
  if (firefox().empty()) GTEST_SKIP() << "Firefox is not installed (scripts/setup installs it)";
  test::Devnet net(3);
  test::OriginSite shop("shop.zarn");
  shop.put("index.html", "<html><body><p id=\"x\">hello from the shop</p></body></html>\n");
  net.publishSite("shop.zarn", shop.pin(), shop.ip());
  net.publishSite("liar.zarn", std::string(64, 'b'), shop.ip());
  Session s(net);

  // A profile as `firefox -CreateProfile` makes it: no certificate database until Firefox opens
  // it, so the root cannot go in yet and fenra-bridge says what to do.
  ASSERT_EQ(s.run({firefox(), "--headless", "-CreateProfile", "fenra"}).exitCode, 0);
  const std::string profile = s.profile();
  ASSERT_FALSE(profile.empty());
  ASSERT_FALSE(files::exists(profile + "/cert9.db"));
  auto r = s.run({bridgeExe, "trust", "install"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Firefox: skipped — Firefox has a profile it has not opened yet, so it "
                          "has no certificate database to add the root to: start Firefox once, "
                          "then run this command again"),
            std::string::npos)
      << r.output;

  // Firefox started once (its --screenshot does not return on a certificate-warning page, so
  // only a blank page, and under a time limit); then the root goes in.
  r = s.run({firefox(), "--headless", "--profile", profile, "--screenshot",
             s.tmp.path() + "/blank.png", "about:blank"},
            60s);
  ASSERT_TRUE(files::exists(profile + "/cert9.db")) << r.output;
  r = s.run({bridgeExe, "trust", "install"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  const std::string name = fs::path(profile).filename().string();
  EXPECT_NE(r.output.find("Firefox (" + name + "): installed the root — done"), std::string::npos)
      << r.output;
  const auto ca = authority::LoadLocalCA(s.state);
  ASSERT_TRUE(ca) << "no authority in " << s.state;
  const std::string label = authority::trustStoreLabel(ca->RootFingerprint());
  auto listed = test::runProgram({"certutil", "-L", "-d", "sql:" + profile});
  EXPECT_NE(listed.output.find(label), std::string::npos) << listed.output;

  // The bridge for other browsers, with consent recorded as a launcher user's would be.
  ASSERT_TRUE(files::writeFile(s.state + "/zarn_direct", "1"));
  test::ProcessOptions serveOptions;
  serveOptions.env = s.env;
  serveOptions.outputFile = s.tmp.path() + "/serve.out";
  test::ChildProcess serve({bridgeExe, "serve"}, serveOptions);
  std::string out;
  for (int i = 0; i < 200 && (out = serve.output()).find("check page: ") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string pac = lineAfter(out, "PAC address: ");
  ASSERT_FALSE(pac.empty()) << out;

  // Firefox with that PAC address, driven over Marionette; nothing in the background that
  // would wait on a closed network.
  const int port = test::freeLoopbackPort();
  ASSERT_TRUE(
      files::writeFile(profile + "/user.js",
                       "user_pref(\"marionette.port\", " + std::to_string(port) +
                           ");\n"
                           "user_pref(\"network.proxy.type\", 2);\n"
                           "user_pref(\"network.proxy.autoconfig_url\", \"" +
                           pac +
                           "\");\n"
                           "user_pref(\"network.captive-portal-service.enabled\", false);\n"
                           "user_pref(\"network.connectivity-service.enabled\", false);\n"
                           "user_pref(\"app.update.disabledForTesting\", true);\n"
                           "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                           "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"));
  test::ProcessOptions ffOptions;
  ffOptions.env = s.env;
  ffOptions.outputFile = s.tmp.path() + "/firefox.out";
  test::ChildProcess ff({firefox(), "--headless", "--marionette", "--profile", profile}, ffOptions);
  test::Marionette m(port);
  ASSERT_TRUE(m.ok()) << ff.output();

  EXPECT_EQ(m.navigate("https://shop.zarn/"), "") << serve.output();
  EXPECT_NE(m.pageSource().find("<p id=\"x\">hello from the shop</p>"), std::string::npos)
      << m.pageSource().substr(0, 2000);
  // The impostor gets the bridge's refusal page, itself under the padlock.
  EXPECT_EQ(m.navigate("https://liar.zarn/"), "") << serve.output();
  EXPECT_NE(m.pageSource().find("This is not the site it claims to be"), std::string::npos)
      << m.pageSource().substr(0, 2000);

  // Removed while Firefox runs: out of the profile, and Firefox needs a restart to notice.
  r = s.run({bridgeExe, "trust", "remove"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Firefox (" + name +
                          "): removed the root — done; Firefox is running with this profile and "
                          "trusts the root until it is restarted"),
            std::string::npos)
      << r.output;
  listed = test::runProgram({"certutil", "-L", "-d", "sql:" + profile});
  EXPECT_EQ(listed.output.find(label), std::string::npos) << listed.output;

  // After a restart Firefox no longer trusts the bridge: its certificate warning, not the site.
  ff.stop();
  test::ChildProcess again({firefox(), "--headless", "--marionette", "--profile", profile},
                           ffOptions);
  test::Marionette m2(port);
  ASSERT_TRUE(m2.ok()) << again.output();
  EXPECT_TRUE(m2.navigate("https://shop.zarn/").starts_with("insecure certificate"))
      << m2.pageSource().substr(0, 2000);
  again.stop();
  serve.stop();
}

}  // namespace
}  // namespace fenra
