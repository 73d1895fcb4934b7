// The local chain the chain reader is tested against: anvil nodes with the registry and zone
// contracts, asked through plain eth_call exactly as the reader asks them, and the TLS front
// that makes a node an https provider.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "common/crypto.hpp"
#include "fixtures/devnet.hpp"
#include "fixtures/tls_front.hpp"
#include "support/abi.hpp"
#include "support/json_rpc.hpp"
#include "support/scoped_env.hpp"

namespace fenra::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

const std::string pin = "3 1 1 " + std::string(64, 'a');

// Answer readers written independently of the contracts: 32-byte words, big-endian.
std::uint64_t wordAt(const std::string& answer, std::size_t offset) {
  EXPECT_LE(offset + 32, answer.size());
  if (offset + 32 > answer.size()) return 0;
  for (std::size_t i = offset; i < offset + 24; ++i) EXPECT_EQ(answer[i], '\0') << "at " << i;
  std::uint64_t v = 0;
  for (std::size_t i = offset + 24; i < offset + 32; ++i) {
    v = (v << 8) | static_cast<unsigned char>(answer[i]);
  }
  return v;
}

std::string bytesAt(const std::string& answer, std::size_t offset) {
  std::size_t len = wordAt(answer, offset);
  EXPECT_LE(offset + 32 + len, answer.size());
  return answer.substr(offset + 32, len);
}

std::vector<std::string> bytesList(const std::string& answer, std::size_t head) {
  std::size_t at = wordAt(answer, head);
  std::size_t count = wordAt(answer, at);
  std::vector<std::string> items;
  for (std::size_t i = 0; i < count; ++i) {
    items.push_back(bytesAt(answer, at + 32 + wordAt(answer, at + 32 + 32 * i)));
  }
  return items;
}

std::vector<std::string> addressList(const std::string& answer, std::size_t head) {
  std::size_t at = wordAt(answer, head);
  std::size_t count = wordAt(answer, at);
  std::vector<std::string> items;
  for (std::size_t i = 0; i < count; ++i) {
    items.push_back("0x" + hexLower(answer.substr(at + 32 + 32 * i + 12, 20)));
  }
  return items;
}

struct Resolved {
  std::string record;
  std::string zone;  // empty when the 20 bytes are zero
  bool found = false;
};

// Checks the exact layout of a resolve answer: three head words, then length and data,
// zero-padded to whole words.
Resolved decodeResolve(const std::string& a) {
  Resolved r;
  EXPECT_GE(a.size(), 128u);
  if (a.size() < 128) return r;
  EXPECT_EQ(wordAt(a, 0), 96u);
  EXPECT_EQ(a.substr(32, 12), std::string(12, '\0'));
  std::string zone = a.substr(44, 20);
  if (zone != std::string(20, '\0')) r.zone = "0x" + hexLower(zone);
  EXPECT_LE(wordAt(a, 64), 1u);
  r.found = a[95] == 1;
  r.record = bytesAt(a, 96);
  std::size_t padded = (r.record.size() + 31) / 32 * 32;
  EXPECT_EQ(a.size(), 128 + padded);
  EXPECT_EQ(a.substr(128 + r.record.size()), std::string(padded - r.record.size(), '\0'));
  return r;
}

std::string resolveData(const std::string& owner, const std::string& type) {
  return abi::callData("9061b923", {abi::bytes(owner), abi::bytes(type)});
}

Resolved resolve(const Devnet& net, int node, const std::string& owner, const std::string& type) {
  return decodeResolve(net.call(node, net.registry(), resolveData(owner, type)));
}

TEST(Devnet, ResolveFindsRecordsThroughTheirZoneAndNodesCanLie) {
  Devnet net(3);
  EXPECT_EQ(net.registry(), "0x5fbdb2315678afecb367f032d93f642f64180aa3");
  const std::string zarn = net.zoneContract("zarn");
  ASSERT_EQ(zarn.size(), 42u);
  ASSERT_NE(zarn, net.zoneContract("zrn"));

  net.setRecord("_443._tcp.shop.zarn", "TLSA", "300," + pin);
  net.setRecord("shop.zarn", "a", "300,127.0.0.1");
  net.setRecord("zarn", "A", "60,127.0.0.2");
  net.setRecord("deep.sub.zrn.", "CNAME", "120,shop.zarn");
  // A record text longer than one word, to see the padding.
  const std::string longText = "300," + pin + "," + pin;
  net.setRecord("_443._tcp.big.fenra", "TLSA", longText);

  struct Case {
    std::string owner, type, record, zone;
    bool found;
  } cases[] = {
      {"_443._tcp.shop.zarn", "TLSA", "300," + pin, zarn, true},
      {"shop.zarn", "A", "300,127.0.0.1", zarn, true},
      {"zarn", "A", "60,127.0.0.2", zarn, true},
      {"deep.sub.zrn", "CNAME", "120,shop.zarn", net.zoneContract("zrn"), true},
      {"_443._tcp.big.fenra", "TLSA", longText, net.zoneContract("fenra"), true},
      // The same owner with another type, and a name nobody set: the zone answers "none".
      {"shop.zarn", "TLSA", "", zarn, false},
      {"nothing.zarn", "A", "", zarn, false},
      // Not in any registered zone: no zone at all.
      {"shop.example", "A", "", "", false},
      {"", "A", "", "", false},
  };
  for (const auto& c : cases) {
    for (int node = 0; node < 3; ++node) {
      SCOPED_TRACE(c.owner + " " + c.type + " on node " + std::to_string(node));
      Resolved r = resolve(net, node, c.owner, c.type);
      EXPECT_EQ(r.found, c.found);
      EXPECT_EQ(r.record, c.record);
      EXPECT_EQ(r.zone, c.zone);
    }
  }

  // Node 2 lies about the address; 0 and 1 still give byte-identical honest answers.
  net.setRecord("shop.zarn", "A", "300,10.66.66.66", {2});
  std::string data = resolveData("shop.zarn", "A");
  std::string honest = net.call(0, net.registry(), data);
  EXPECT_EQ(net.call(1, net.registry(), data), honest);
  EXPECT_NE(net.call(2, net.registry(), data), honest);
  EXPECT_EQ(resolve(net, 2, "shop.zarn", "A").record, "300,10.66.66.66");

  // Removed on node 1 only: found there no more, elsewhere untouched.
  net.removeRecord("_443._tcp.shop.zarn", "TLSA", {1});
  EXPECT_FALSE(resolve(net, 1, "_443._tcp.shop.zarn", "TLSA").found);
  EXPECT_TRUE(resolve(net, 0, "_443._tcp.shop.zarn", "TLSA").found);
  EXPECT_THROW(net.removeRecord("_443._tcp.shop.zarn", "TLSA", {1}), std::runtime_error);

  // A registered name below a zone takes over the names under it; the same address everywhere.
  std::string shop = net.addZone("shop.zarn");
  EXPECT_NE(shop, zarn);
  net.setRecord("shop.zarn", "A", "30,127.0.0.9");
  for (int node = 0; node < 3; ++node) {
    Resolved r = resolve(net, node, "shop.zarn", "A");
    EXPECT_EQ(r.zone, shop);
    EXPECT_EQ(r.record, "30,127.0.0.9");
  }
  // Owners given with a trailing dot are stored with one ("_443._tcp.,TLSA", "www.,A"), as
  // registries write them, and resolve like the dotless forms.
  net.setRecord("_443._tcp.shop.zarn.", "TLSA", "300," + pin);
  net.setRecord("www.shop.zarn.", "A", "30,127.0.0.8");
  const std::string shopKeys = net.call(0, shop, "0xd1a07053");
  EXPECT_EQ(bytesList(shopKeys, 0), (std::vector<std::string>{",A", "_443._tcp.,TLSA", "www.,A"}));
  EXPECT_EQ(resolve(net, 1, "_443._tcp.shop.zarn", "TLSA").record, "300," + pin);
  EXPECT_EQ(resolve(net, 2, "www.shop.zarn", "A").record, "30,127.0.0.8");

  // A zone whose lease has ended still resolves: readers ask for the lease themselves.
  net.setLease("zrn", 0, static_cast<std::uint64_t>(std::time(nullptr)) - 100);
  EXPECT_TRUE(resolve(net, 0, "deep.sub.zrn", "CNAME").found);

  // A stopped node refuses connections; the others go on.
  net.stopNode(0);
  EXPECT_THROW(net.call(0, net.registry(), data), std::runtime_error);
  EXPECT_EQ(net.call(1, net.registry(), data).substr(0, 96).size(), 96u);
}

TEST(Devnet, ZoneListLeaseAndRecordsAnswerInListShapes) {
  Devnet net(1);
  std::string zones = net.call(0, net.registry(), abi::callData("c5341e15"));
  EXPECT_EQ(bytesList(zones, 0), (std::vector<std::string>{"zarn", "fenra", "zrn"}));
  EXPECT_EQ(addressList(zones, 32),
            (std::vector<std::string>{net.zoneContract("zarn"), net.zoneContract("fenra"),
                                      net.zoneContract("zrn")}));

  std::string leaseCall = abi::callData("2af56ca7", {abi::bytes("fenra")});
  std::string lease = net.call(0, net.registry(), leaseCall);
  ASSERT_EQ(lease.size(), 64u);
  EXPECT_EQ(lease, std::string(64, '\0'));
  net.setLease("fenra", 1700000000, 4102444800);
  lease = net.call(0, net.registry(), leaseCall);
  EXPECT_EQ(wordAt(lease, 0), 1700000000u);
  EXPECT_EQ(wordAt(lease, 32), 4102444800u);
  EXPECT_THROW(net.call(0, net.registry(), abi::callData("2af56ca7", {abi::bytes("nope")})),
               std::runtime_error);

  net.setRecord("fenra", "A", "300,127.0.0.1");
  net.setRecord("www.fenra", "CNAME", "300,fenra");
  net.setRecord("_443._tcp.fenra", "TLSA", "300," + pin);
  net.removeRecord("www.fenra", "CNAME");
  net.setRecord("www.fenra", "A", "300,127.0.0.3");
  std::string records = net.call(0, net.zoneContract("fenra"), abi::callData("d1a07053"));
  EXPECT_EQ(bytesList(records, 0), (std::vector<std::string>{",A", "_443._tcp,TLSA", "www,A"}));
  EXPECT_EQ(bytesList(records, 32),
            (std::vector<std::string>{"300,127.0.0.1", "300," + pin, "300,127.0.0.3"}));

  // An empty zone lists nothing, in the same two-list shape.
  std::string empty = net.call(0, net.zoneContract("zrn"), abi::callData("d1a07053"));
  EXPECT_TRUE(bytesList(empty, 0).empty());
  EXPECT_TRUE(bytesList(empty, 32).empty());

  // A zone registered with a contract that has no records call makes that call fail.
  net.registerZone("broken", net.registry());
  zones = net.call(0, net.registry(), abi::callData("c5341e15"));
  EXPECT_EQ(bytesList(zones, 0).back(), "broken");
  EXPECT_THROW(net.call(0, net.registry(), abi::callData("d1a07053")), std::runtime_error);
}

// One HTTPS POST the way the product's reader makes it: system trust roots (which
// SSL_CERT_FILE replaces) and host-name verification.
beast::error_code httpsPost(const std::string& host, int port, const std::string& body,
                            std::string& answer) {
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, tls);
  SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
           const_cast<char*>(host.c_str()));
  SSL_set1_host(stream.native_handle(), host.c_str());
  asio::ip::tcp::resolver resolver(io);
  beast::error_code ec;
  auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (!ec) asio::connect(stream.next_layer(), endpoints, ec);
  if (!ec) stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return ec;
  http::request<http::string_body> req(http::verb::post, "/", 11);
  req.set(http::field::host, host);
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  http::write(stream, req, ec);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  if (!ec) http::read(stream, buf, res, ec);
  answer = res.body();
  return ec;
}

TEST(TlsFront, ServesJsonRpcToClientsTrustingTheTestRootUnderItsName) {
  Devnet net(1);
  TlsFront front(net.rpcUrls()[0]);
  TlsFront misnamed(net.rpcUrls()[0], "elsewhere.example");
  EXPECT_EQ(front.url(), "https://localhost:" + std::to_string(front.port()));
  const std::string chainId = R"({"jsonrpc":"2.0","id":1,"method":"eth_chainId","params":[]})";

  std::string answer;
  // Without the test root the front is a stranger.
  EXPECT_TRUE(httpsPost("localhost", front.port(), chainId, answer));
  {
    test::ScopedEnv trust("SSL_CERT_FILE", front.caFile());
    ASSERT_FALSE(httpsPost("localhost", front.port(), chainId, answer));
    EXPECT_EQ(boost::json::parse(answer).at("result").as_string(),
              "0xaa36a7");  // Sepolia's chain id

    // A resolve through the front is the node's own answer.
    net.setRecord("shop.zarn", "A", "300,127.0.0.1");
    std::string call = R"({"jsonrpc":"2.0","id":1,"method":"eth_call","params":[{"data":")" +
                       resolveData("shop.zarn", "A") + R"(","to":")" + net.registry() +
                       R"("},"latest"]})";
    ASSERT_FALSE(httpsPost("localhost", front.port(), call, answer));
    EXPECT_EQ(boost::json::parse(answer).at("result").as_string(),
              "0x" + hexLower(net.call(0, net.registry(), resolveData("shop.zarn", "A"))));
  }
  {
    // A certificate of the same root for another name is refused.
    test::ScopedEnv trust("SSL_CERT_FILE", misnamed.caFile());
    beast::error_code ec = httpsPost("localhost", misnamed.port(), chainId, answer);
    EXPECT_TRUE(ec);
    EXPECT_NE(ec.message().find("certificate verify failed"), std::string::npos) << ec.message();
  }
}

}  // namespace
}  // namespace fenra::test
