// fenra-bridge serve: the launcher's bridge for another browser, checked with curl.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "common/files.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fenra {
namespace {

using namespace std::chrono_literals;

const std::string bridgeExe = std::string(FENRA_BINARY_DIR) + "/src/fenra-bridge";

using test::lineAfter;

TEST(BridgeServe, ServesPacAndProxyUntilTerminated) {
  test::TempDir tmp;
  ASSERT_TRUE(files::makeDirs(tmp.path() + "/state"));
  // This file records the consent to open zarn sites directly. Without it, and with nobody to ask,
  // serve ends before it listens.
  ASSERT_TRUE(files::writeFile(tmp.path() + "/state/zarn_direct", "1"));
  test::ProcessOptions o;
  o.env = {"ZARN_STATE_DIR=" + tmp.path() + "/state",
           "ZARN_CHAIN_RPC_URLS=", "ZARN_CHAIN_ZONE_REGISTRY="};
  o.outputFile = tmp.path() + "/out";
  test::ChildProcess serve({bridgeExe, "serve"}, o);

  std::string out;
  // Waits up to ten seconds for the check page line. If it does not come, the check on the PAC
  // address below fails and prints what there was.
  for (int i = 0; i < 200 && (out = serve.output()).find("check page: ") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string pac = lineAfter(out, "PAC address: ");
  const std::string proxy = lineAfter(out, "HTTP proxy: ");
  ASSERT_TRUE(pac.starts_with("http://127.0.0.1:") && pac.ends_with("/proxy.pac")) << out;
  // The PAC file and the proxy share one address, so a single port serves both.
  EXPECT_EQ(pac, "http://" + proxy + "/proxy.pac");
  EXPECT_EQ(lineAfter(out, "check page: "), "https://check.fenra/");
  EXPECT_NE(out.find("zarn-internet: Fenra-Internet without the VPN: on — 2 of 3 chain providers "
                     "must agree; PAC at " +
                     pac),
            std::string::npos)
      << out;

  // "--noproxy *" makes curl fetch the PAC file directly even when the environment names a proxy.
  auto r = test::runProgram({"curl", "-sS", "--noproxy", "*", pac});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.output.find("PROXY " + proxy), std::string::npos) << r.output;
  // Plain http to a zone name is sent on to https, as in the launcher's browser.
  r = test::runProgram({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
                        "-x", "http://" + proxy, "http://shop.zarn/a?b=1"});
  // curl is not told to follow redirects, so this checks the bridge's own answer, with path and
  // query kept, and needs no shop.zarn site to exist.
  EXPECT_EQ(r.output, "307 https://shop.zarn/a?b=1");

  ::kill(serve.pid(), SIGTERM);
  const auto code = serve.wait(20s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_NE(serve.output().find("stopped\n"), std::string::npos);
  // The port is the text after the last colon of the proxy address. Nothing may listen there once
  // the process has ended.
  EXPECT_FALSE(test::portOpen(std::stoi(proxy.substr(proxy.rfind(':') + 1))));
}

// A state folder with the consent recorded, and the environment that points serve at it.
std::vector<std::string> consentedState(const test::TempDir& tmp) {
  EXPECT_TRUE(files::makeDirs(tmp.path() + "/state"));
  EXPECT_TRUE(files::writeFile(tmp.path() + "/state/zarn_direct", "1"));
  return {"ZARN_STATE_DIR=" + tmp.path() + "/state",
          "ZARN_CHAIN_RPC_URLS=", "ZARN_CHAIN_ZONE_REGISTRY="};
}

// What serve printed once it is up (or once it ended without getting there).
std::string outputWhenUp(test::ChildProcess& serve) {
  // Gives up after ten seconds, or at once when the process ends, so a failed start does not cost
  // the full wait. The output is read afresh at the end because lines may have been printed
  // between the last poll and the exit.
  std::string out;
  for (int i = 0; i < 200 && serve.running() &&
                  (out = serve.output()).find("SPKI list: ") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  return serve.output();
}

TEST(BridgeServe, ListensOnExactlyTheGivenAddressAndFailsWhenItIsTaken) {
  test::TempDir tmp;
  const int port = test::freeLoopbackPort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  test::ProcessOptions o;
  o.env = consentedState(tmp);
  o.outputFile = tmp.path() + "/first";
  test::ChildProcess first({bridgeExe, "serve", "--listen", addr}, o);
  // The wait also matters for what follows: the first bridge must hold the port before the second
  // one tries it.
  const std::string out = outputWhenUp(first);
  EXPECT_EQ(lineAfter(out, "HTTP proxy: "), addr) << out;
  EXPECT_EQ(lineAfter(out, "PAC address: "), "http://" + addr + "/proxy.pac") << out;
  auto pac = test::runProgram({"curl", "-sS", "--noproxy", "*", "http://" + addr + "/proxy.pac"});
  EXPECT_NE(pac.output.find("PROXY " + addr), std::string::npos) << pac.output;

  // A second bridge on the same address does not move to another port: it says why and ends.
  o.outputFile = tmp.path() + "/second";
  test::ChildProcess second({bridgeExe, "serve", "--listen", addr}, o);
  const auto code = second.wait(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_NE(second.output().find("another program listens on " + addr), std::string::npos)
      << second.output();
  // No proxy address may be printed by a bridge that does not serve, since a user or a program
  // could copy it into a browser's settings.
  EXPECT_EQ(second.output().find("HTTP proxy: "), std::string::npos) << second.output();
  EXPECT_TRUE(first.running());
}

TEST(BridgeServe, RefusesListenAddressesBeyondLoopback) {
  test::TempDir tmp;
  const auto env = consentedState(tmp);
  const std::string port = std::to_string(test::freeLoopbackPort());
  // Each case pairs an address with the middle of the expected message. The last three sit at or
  // beyond the edges of a valid port: 0 is just below the range, 65536 just above it, and "http"
  // is not a number. "localhost" is refused because an IP address is required.
  const struct {
    std::string addr, why;
  } cases[] = {
      {"0.0.0.0:" + port, "is not a loopback address"},
      {"192.168.1.10:" + port, "is not a loopback address"},
      {"[::]:" + port, "is not a loopback address"},
      {"localhost:" + port, "does not start with an IP address"},
      {"127.0.0.1", "is not HOST:PORT"},
      {"127.0.0.1:0", "has no port from 1 to 65535"},
      {"127.0.0.1:65536", "has no port from 1 to 65535"},
      {"127.0.0.1:http", "has no port from 1 to 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    // An address accepted by mistake would leave the bridge serving, so the time limit keeps such
    // a case from hanging the test.
    const auto r = test::runProgram({bridgeExe, "serve", "--listen", c.addr}, {env, "", ""}, 30s);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.output,
              "fenra-bridge: --listen " + c.addr + " " + c.why +
                  (c.why == "is not a loopback address"
                       ? ": the bridge listens on this computer only (127.0.0.1)\n"
                   : c.why == "does not start with an IP address" ? " (such as 127.0.0.1)\n"
                                                                  : "\n"));
  }
  // A loopback address other than 127.0.0.1 is taken as given.
  test::ProcessOptions o{env, tmp.path() + "/out", ""};
  const std::string other = "127.0.0.3:" + port;
  test::ChildProcess serve({bridgeExe, "serve", "--listen", other}, o);
  EXPECT_EQ(lineAfter(outputWhenUp(serve), "HTTP proxy: "), other) << serve.output();
}

TEST(BridgeServe, WithoutConsentAndNobodyToAskNothingStarts) {
  test::TempDir tmp;
  test::ProcessOptions o;
  o.env = {"ZARN_STATE_DIR=" + tmp.path() + "/state", "DISPLAY=", "WAYLAND_DISPLAY="};
  // setsid runs the bridge in a new session without a controlling terminal, and the empty display
  // variables leave it no window system, so it cannot ask for consent either way. With -w, setsid
  // waits and passes on the bridge's exit code, which the next check needs.
  const auto r = test::runProgram({"setsid", "-w", bridgeExe, "serve"}, o, 30s);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find("no consent to open zarn sites directly: nothing started"),
            std::string::npos)
      << r.output;
  // Being unable to ask must not be stored as consent, or the next start would go ahead without a
  // question.
  EXPECT_FALSE(files::exists(tmp.path() + "/state/zarn_direct"));
}

}  // namespace
}  // namespace fenra
