// `fenra-bridge lookup` run as a program against a local chain.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <regex>

#include "clientflow/direct.hpp"
#include "fixtures/devnet.hpp"
#include "fixtures/fake_provider.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fenra {
namespace {

namespace json = boost::json;

// The devnet is built once and shared by the suite, while each test gets a state folder of its
// own, so providers saved by one test do not reach the next. Tests should read the chain and not
// publish to it, or their order would start to matter.
class BridgeLookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    chain = new test::Devnet(3);
    chain->publishSite("shop.zarn", std::string(64, 'a'), "127.0.0.5");
    chain->setRecord("www.shop.zarn", "CNAME", "300,shop.zarn");
    // The explicit length 6 covers "300," and the bytes ff and fe, which are not valid UTF-8.
    // LookupErrorsCarryTheirKind expects them back as the hex 3330302cfffe. The name gets a key
    // record but no address.
    chain->setRecord("_443._tcp.odd.zarn", "TLSA", std::string("300,\xff\xfe", 6));
  }
  static void TearDownTestSuite() {
    delete chain;
    chain = nullptr;
  }

  test::TempDir state;

  // Both chain variables are in the list even without a chain, then with empty values. The URLs
  // and the registry are appended to env[1] and env[2] by position, so the order of the initial
  // list must stay as it is.
  std::vector<std::string> envFor(bool withChain) const {
    std::vector<std::string> env{"ZARN_STATE_DIR=" + state.path(),
                                 "ZARN_CHAIN_RPC_URLS=", "ZARN_CHAIN_ZONE_REGISTRY="};
    if (withChain) {
      std::string urls;
      // The blanks around the comma are part of the test: the lookups work only if the program
      // accepts a list with spaces between URLs. The hanging-provider test joins with a bare
      // comma.
      for (const auto& u : chain->rpcUrls()) urls += (urls.empty() ? "" : " , ") + u;
      env[1] += urls;
      env[2] += chain->registry();
    }
    return env;
  }
  test::ProgramResult run(std::vector<std::string> args, bool withChain = true) const {
    args.insert(args.begin(), std::string(FENRA_BINARY_DIR) + "/src/fenra-bridge");
    return test::runProgram(args, test::ProcessOptions{envFor(withChain), "", ""});
  }
  // Output that is not JSON is recorded as a failure here, and anything but an object comes back
  // as an empty one. Reading a missing key with operator[] then gives null, so a plain comparison
  // fails with a message instead of ending the program.
  static json::object parse(const test::ProgramResult& r) {
    boost::system::error_code ec;
    auto v = json::parse(r.output, ec);
    EXPECT_FALSE(ec) << r.output;
    return v.is_object() ? v.as_object() : json::object{};
  }

  static test::Devnet* chain;
};
test::Devnet* BridgeLookup::chain = nullptr;

TEST_F(BridgeLookup, PrintsPinsAddressAndRecords) {
  auto r = run({"lookup", "WWW.Shop.zarn."});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  auto out = parse(r);
  EXPECT_EQ(out["name"], "www.shop.zarn");
  EXPECT_EQ(out["agreement"], "2 of 3 chain providers must agree");
  EXPECT_EQ(out["registry"], json::value(chain->registry()));
  EXPECT_EQ(out["pins"], json::array{});  // www has no key record of its own
  EXPECT_EQ(out["address"], "127.0.0.5:443");
  EXPECT_EQ(out["address_record"], (json::object{{"text", "300,127.0.0.5"},
                                                 {"hex", "3330302c3132372e302e302e35"},
                                                 {"owner", "shop.zarn"}}));
  EXPECT_FALSE(out.contains("error"));

  auto shop = parse(run({"lookup", "shop.zarn"}));
  EXPECT_EQ(shop["pins"], json::array{json::string(std::string(64, 'a'))});
  EXPECT_EQ(shop["zone"], json::value(chain->zoneContract("zarn")));
  EXPECT_EQ(shop["key_record"].as_object()["text"],
            json::value("300,3 1 1 " + std::string(64, 'a')));
}

TEST_F(BridgeLookup, LookupErrorsCarryTheirKind) {
  auto r = run({"lookup", "nobody.zarn"});
  EXPECT_EQ(r.exitCode, 1) << r.output;
  auto out = parse(r);
  EXPECT_EQ(out["pins"], json::array{});
  EXPECT_EQ(out["error"],
            (json::object{{"step", "address"},
                          {"kind", "no-answer"},
                          {"message",
                           "the site did not answer: no address is published on the chain for "
                           "nobody.zarn"}}));

  // A record text that is not UTF-8 still gives valid JSON, with the exact bytes in hex.
  auto odd = run({"lookup", "odd.zarn"});
  EXPECT_EQ(odd.exitCode, 1);
  auto oddOut = parse(odd);
  // Each of the two bad bytes becomes its own U+FFFD, written ef bf bd in UTF-8, so the text alone
  // could not tell which bytes were published.
  EXPECT_EQ(oddOut["key_record"],
            (json::object{{"text", "300,\xef\xbf\xbd\xef\xbf\xbd"}, {"hex", "3330302cfffe"}}));
  EXPECT_EQ(oddOut["error"].as_object()["kind"], "no-answer");
}

TEST_F(BridgeLookup, HangingProvidersEndWithTheCallersTime) {
  std::vector<std::unique_ptr<test::FakeProvider>> providers;
  std::string urls;
  for (int i = 0; i < 3; ++i) {
    providers.push_back(std::make_unique<test::FakeProvider>());
    providers.back()->setHandler([](const std::string&) { return test::FakeReply::hang(); });
    urls += (urls.empty() ? "" : ",") + providers.back()->url();
  }
  const auto start = std::chrono::steady_clock::now();
  // Called directly and not through run(), because run() would name the devnet's answering
  // providers. The registry is still the devnet's, so the hanging providers are what makes the
  // lookup fail.
  auto r = test::runProgram(
      {std::string(FENRA_BINARY_DIR) + "/src/fenra-bridge", "lookup", "--timeout", "2",
       "shop.zarn"},
      test::ProcessOptions{{"ZARN_STATE_DIR=" + state.path(), "ZARN_CHAIN_RPC_URLS=" + urls,
                            "ZARN_CHAIN_ZONE_REGISTRY=" + chain->registry()},
                           "",
                           ""});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitCode, 1) << r.output;
  // Two seconds and the time to start and stop, not a provider call's own ten.
  EXPECT_LT(took, std::chrono::seconds(6));
  auto out = parse(r);
  ASSERT_TRUE(out.contains("error")) << r.output;
  EXPECT_EQ(out["error"].as_object()["kind"], "chain");
  EXPECT_NE(json::value_to<std::string>(out["error"].as_object()["message"])
                .find("only 0 of 3 providers answered, and 2 must agree"),
            std::string::npos)
      << r.output;
}

TEST_F(BridgeLookup, SavedProvidersApplyWhenTheEnvironmentNamesNone) {
  // The built-in registry is the devnet's, so the saved providers alone make a working reader.
  ASSERT_TRUE(clientflow::SaveDirectChain(state.path(), {chain->rpcUrls()[0]}, 1));
  auto r = run({"lookup", "shop.zarn"}, false);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  auto out = parse(r);
  EXPECT_EQ(out["providers"], json::array{json::string(chain->rpcUrls()[0])});
  EXPECT_EQ(out["agreement"], "1 of 1 chain providers must agree");
  EXPECT_EQ(out["address"], "127.0.0.5:443");
}

// Exit code 2 marks a command line that cannot be run, apart from the 1 of a lookup that failed.
// Asking for help is not an error and gives 0.
TEST_F(BridgeLookup, BadUsageExitsWithTwo) {
  EXPECT_EQ(run({"lookup"}).exitCode, 2);
  EXPECT_EQ(run({}).exitCode, 2);
  EXPECT_EQ(run({"lookup", "a.zarn", "--timeout", "0"}).exitCode, 2);
  EXPECT_EQ(run({"lookup", "--help"}).exitCode, 0);
  EXPECT_EQ(run({"--frobnicate"}).exitCode, 2);
}

TEST_F(BridgeLookup, AnswersHelpAndVersion) {
  const auto version = run({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // regex_match must cover the whole output, so an extra line before or after the version fails
  // the test.
  EXPECT_TRUE(
      std::regex_match(version.output, std::regex("fenra-bridge [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << version.output;
  const auto help = run({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* word :
       {"lookup", "trust", "serve", "--version", "ZARN_STATE_DIR", "ZARN_ALLOW_LOCAL_ADDRESSES"}) {
    EXPECT_NE(help.output.find(word), std::string::npos) << word << " in\n" << help.output;
  }
}

}  // namespace
}  // namespace fenra
