// fenra-bridge with a zarn resolver: lookup --resolver and the tunnel mode of serve, against a
// real DNS server (NSD) that publishes the keys of nginx sites, with curl and openssl s_client
// as the clients.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <csignal>
#include <thread>

#include "common/files.hpp"
#include "fixtures/dns_server.hpp"
#include "fixtures/origin_site.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fenra {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

const std::string bridgeExe = std::string(FENRA_BINARY_DIR) + "/src/fenra-bridge";

using test::lineAfter;

std::string text(const json::value& v) { return json::value_to<std::string>(v); }

// The owner is relative to the zone the server is started with: for "shop" the record is
// _443._tcp.shop within zarn.
std::string tlsaLine(const std::string& owner, const std::string& pin) {
  return "_443._tcp." + owner + " IN TLSA 3 1 1 " + pin;
}

class ResolverTool : public ::testing::Test {
 protected:
  test::OriginSite shop{"shop.zarn"};
  test::OriginSite liar{"liar.zarn"};
  std::unique_ptr<test::DnsServer> dns;
  test::TempDir tmp;

  // The DNS server is made here and not as a plain member because its records need the addresses
  // and pins of the running sites. The shop publishes its own pin. The liar publishes the pin of a
  // freshly made key its site does not hold, so its address answers but its key cannot match.
  void SetUp() override {
    shop.put("hello", "hello from the shop\n");
    liar.put("hello", "should never be seen\n");
    dns = std::make_unique<test::DnsServer>(
        "zarn", std::vector<std::string>{"shop IN A " + shop.ip(), tlsaLine("shop", shop.pin()),
                                         "liar IN A " + liar.ip(),
                                         tlsaLine("liar", test::makeSiteKey().pin)});
  }

  // openssl s_client through the TLS listener with one request; its whole output.
  std::string sClient(int port, const std::string& name) {
    const std::string request = tmp.path() + "/request-" + name;
    EXPECT_TRUE(files::writeFile(
        request, "GET /hello HTTP/1.1\r\nHost: " + name + "\r\nConnection: close\r\n\r\n"));
    // The shell is there for the input redirection. Port, name and path go in as $0, $1 and $2, so
    // the shell does not parse them as script. With -quiet, s_client does not stop at the end of
    // its input, which would otherwise cut the session before the reply; "Connection: close" lets
    // the site end it.
    return test::runProgram({"sh", "-c",
                             "exec openssl s_client -quiet -connect \"$0\" -servername \"$1\" "
                             "< \"$2\"",
                             "127.0.0.1:" + std::to_string(port), name, request},
                            {}, 30s)
        .output;
  }
};

TEST_F(ResolverTool, LookupPrintsPinsAndAddressFromTheResolver) {
  auto r = test::runProgram({bridgeExe, "lookup", "--resolver", dns->address(), "Shop.Zarn."});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const json::value v = json::parse(r.output);
  EXPECT_EQ(text(v.at("name")), "shop.zarn");
  EXPECT_EQ(text(v.at("resolver")), dns->address());
  EXPECT_EQ(json::serialize(v.at("pins")), "[\"" + shop.pin() + "\"]");
  EXPECT_EQ(text(v.at("address")), shop.ip() + ":443");
  EXPECT_FALSE(v.as_object().contains("error"));

  auto missing = test::runProgram({bridgeExe, "lookup", "--resolver", dns->address(), "no.zarn"});
  // An unknown name already fails at the pins step, before any address is asked for.
  EXPECT_EQ(missing.exitCode, 1);
  const json::value m = json::parse(missing.output);
  EXPECT_EQ(text(m.at("error").at("step")), "pins");
  EXPECT_EQ(text(m.at("error").at("kind")), "not-resolved");

  // A free port with no server behind it stands for a resolver that is down. That must be reported
  // as "resolver", distinct from the "not-resolved" of a resolver that answered without the
  // record.
  const std::string nobody = "127.0.0.1:" + std::to_string(test::freeLoopbackPort());
  auto down = test::runProgram({bridgeExe, "lookup", "--resolver", nobody, "shop.zarn"});
  EXPECT_EQ(down.exitCode, 1);
  EXPECT_EQ(text(json::parse(down.output).at("error").at("kind")), "resolver");
}

TEST_F(ResolverTool, ServeRunsTheTunnelModeOnTwoListeners) {
  test::ProcessOptions o;
  o.env = {"ZARN_STATE_DIR=" + tmp.path() + "/state"};
  o.outputFile = tmp.path() + "/out";
  test::ChildProcess serve({bridgeExe, "serve", "--resolver", dns->address()}, o);
  std::string out;
  // Polls for up to ten seconds, 200 times 50 ms. Running out of time is not reported here: the
  // checks on the two addresses below fail and show the output.
  for (int i = 0; i < 200 && (out = serve.output()).find("TLS listener: ") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string plain = lineAfter(out, "plain HTTP bridge: ");
  const std::string tls = lineAfter(out, "TLS listener: ");
  ASSERT_TRUE(plain.starts_with("127.0.0.1:")) << out;
  ASSERT_TRUE(tls.starts_with("127.0.0.1:")) << out;
  const int tlsPort = std::stoi(tls.substr(tls.rfind(':') + 1));

  auto page = test::runCurl({"-x", "http://" + plain, "http://shop.zarn/hello"});
  EXPECT_EQ(page.output, "hello from the shop\n");
  auto refused = test::runCurl(
      {"-o", "/dev/null", "-w", "%{http_code}", "-x", "http://" + plain, "http://liar.zarn/hello"});
  // The liar's site does have this page, so the 502 comes from the bridge refusing the key and not
  // from a missing file.
  EXPECT_EQ(refused.output, "502");

  // The TLS listener hands the session to the site itself: the site's own certificate, and its
  // page, reach the client.
  const std::string session = sClient(tlsPort, "shop.zarn");
  EXPECT_NE(session.find("hello from the shop"), std::string::npos) << session;
  const std::string refusedSession = sClient(tlsPort, "liar.zarn");
  EXPECT_EQ(refusedSession.find("should never be seen"), std::string::npos) << refusedSession;
  // Not even a status line may arrive: on this listener a refusal ends the session without an HTTP
  // answer. Absence alone would also fit a dead listener, so the shop's session above and the
  // warning in the log below complete the proof.
  EXPECT_EQ(refusedSession.find("HTTP/1.1"), std::string::npos) << refusedSession;

  ::kill(serve.pid(), SIGTERM);
  const auto code = serve.wait(20s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  // Read again, because the earlier copy was taken at startup and lacks the lines about the sites
  // and the stop.
  out = serve.output();
  EXPECT_NE(out.find("stopped\n"), std::string::npos) << out;
  EXPECT_NE(out.find("zarn-internet: shop.zarn: key matched " + shop.pin()), std::string::npos)
      << out;
  EXPECT_NE(out.find("zarn-internet WARN: liar.zarn: the site presented a key that does not "
                     "match the one published on-chain"),
            std::string::npos)
      << out;
  EXPECT_FALSE(test::portOpen(tlsPort));
}

TEST(ResolverToolUsage, ServeWithoutAUsableResolverAddressSaysWhy) {
  auto r = test::runProgram({bridgeExe, "serve", "--resolver", ""}, {}, 20s);
  // The code is 1, for a bridge that failed to start, and the message names the cause.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find("fenra-bridge: the bridge did not start: altls: no resolver address — "
                          "the zarn internet cannot verify anything"),
            std::string::npos)
      << r.output;
}

}  // namespace
}  // namespace fenra
