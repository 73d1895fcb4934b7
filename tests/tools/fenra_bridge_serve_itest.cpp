// fenra-bridge serve: the launcher's bridge for another browser, checked with curl.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "common/files.hpp"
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
  ASSERT_TRUE(files::writeFile(tmp.path() + "/state/zarn_direct", "1"));
  test::ProcessOptions o;
  o.env = {"ZARN_STATE_DIR=" + tmp.path() + "/state",
           "ZARN_CHAIN_RPC_URLS=", "ZARN_CHAIN_ZONE_REGISTRY="};
  o.outputFile = tmp.path() + "/out";
  test::ChildProcess serve({bridgeExe, "serve"}, o);

  std::string out;
  for (int i = 0; i < 200 && (out = serve.output()).find("check page: ") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string pac = lineAfter(out, "PAC address: ");
  const std::string proxy = lineAfter(out, "HTTP proxy: ");
  ASSERT_TRUE(pac.starts_with("http://127.0.0.1:") && pac.ends_with("/proxy.pac")) << out;
  EXPECT_EQ(pac, "http://" + proxy + "/proxy.pac");
  EXPECT_EQ(lineAfter(out, "check page: "), "https://check.fenra/");
  EXPECT_NE(out.find("zarn-internet: Fenra-Internet without the VPN: on — 2 of 3 chain providers "
                     "must agree; PAC at " +
                     pac),
            std::string::npos)
      << out;

  auto r = test::runProgram({"curl", "-sS", "--noproxy", "*", pac});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.output.find("PROXY " + proxy), std::string::npos) << r.output;
  // Plain http to a zone name is sent on to https, as in the launcher's browser.
  r = test::runProgram({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
                        "-x", "http://" + proxy, "http://shop.zarn/a?b=1"});
  EXPECT_EQ(r.output, "307 https://shop.zarn/a?b=1");

  ::kill(serve.pid(), SIGTERM);
  const auto code = serve.wait(20s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_NE(serve.output().find("stopped\n"), std::string::npos);
  EXPECT_FALSE(test::portOpen(std::stoi(proxy.substr(proxy.rfind(':') + 1))));
}

TEST(BridgeServe, WithoutConsentAndNobodyToAskNothingStarts) {
  test::TempDir tmp;
  test::ProcessOptions o;
  o.env = {"ZARN_STATE_DIR=" + tmp.path() + "/state", "DISPLAY=", "WAYLAND_DISPLAY="};
  const auto r = test::runProgram({"setsid", "-w", bridgeExe, "serve"}, o, 30s);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find("no consent to open zarn sites directly: nothing started"),
            std::string::npos)
      << r.output;
  EXPECT_FALSE(files::exists(tmp.path() + "/state/zarn_direct"));
}

}  // namespace
}  // namespace fenra
