// Hostile requests against the whole service in the direct mode (anvil chain, nginx site), with
// curl, openssl s_client and raw sockets as the clients. Every case checks the answer, and then
// that the service still serves a good request.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "altls/service/service.hpp"
#include "fixtures/devnet.hpp"
#include "fixtures/fake_provider.hpp"
#include "fixtures/local_authority.hpp"
#include "fixtures/origin_site.hpp"
#include "support/client_hello.hpp"
#include "support/cut_relay.hpp"
#include "support/process.hpp"

namespace fenra::bridge {
namespace {

using service::Service;

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
const std::vector<std::string> builtIn = {"zarn", "fenra", "zrn"};

// Reads give up after a few seconds instead of hanging a test whose server never answers.
void limitReads(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

template <typename Stream>
std::string readToEnd(Stream& s) {
  std::string got;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(got), ec);
  return got;
}

// Sends bytes on a plain connection and returns everything the service sends until it closes.
std::string raw(int port, const std::string& bytes) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  limitReads(s.native_handle());
  boost::system::error_code ec;
  asio::write(s, asio::buffer(bytes), ec);
  return readToEnd(s);
}

// Opens a tunnel through the proxy for connectHost, shakes hands for serverName (accepting any
// certificate) and sends the request. Empty when the handshake fails.
std::optional<std::string> viaTunnel(int proxyPort, const std::string& connectHost,
                                     const std::string& serverName, const std::string& request) {
  asio::io_context io;
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_none);
  ssl::stream<tcp::socket> tls(io, ctx);
  auto& sock = tls.next_layer();
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(proxyPort)});
  limitReads(sock.native_handle());
  asio::write(sock, asio::buffer("CONNECT " + connectHost +
                                 ":443 HTTP/1.1\r\nHost: " + connectHost + ":443\r\n\r\n"));
  std::string established(39, '\0');
  asio::read(sock, asio::buffer(established));
  EXPECT_EQ(established, connectEstablished);
  SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
           const_cast<char*>(serverName.c_str()));
  boost::system::error_code ec;
  tls.handshake(ssl::stream_base::client, ec);
  if (ec) return std::nullopt;
  asio::write(tls, asio::buffer(request), ec);
  return readToEnd(tls);
}

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

class HostileRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s = new Shared();
    auto& x = *s;
    x.shop.put("hello", "hello from the shop\n");
    x.net.publishSite("shop.zarn", x.shop.pin(), x.shop.ip());
    x.net.setRecord("nokey.zarn", "A", "300," + x.shop.ip());
    // A zone whose registration lapsed, its records still on the chain.
    x.net.addZone("lapsed.zarn");
    x.net.publishSite("lapsed.zarn", x.shop.pin(), x.shop.ip());
    x.net.setLease("lapsed.zarn", 1, 0);
    x.reader = std::make_shared<sources::ChainPins>();
    x.reader->RPCURLs = x.net.rpcUrls();
    x.reader->Registry = x.net.registry();
    x.reader->Agreement = 2;
    x.svc.Direct = true;
    x.svc.Zones = builtIn;
    x.svc.Chain = x.reader;
    x.svc.CA = x.device.ca;
    x.svc.OnError = [](const std::string& host, const Error& err) {
      std::lock_guard lock(s->mu);
      s->reported.push_back(host + " | " + err.message());
    };
    ASSERT_TRUE(x.svc.Start());
    x.proxyPort = x.svc.ProxyPort();
    std::tie(x.httpPort, x.httpsPort) = x.svc.Ports();
    x.proxy = "http://127.0.0.1:" + std::to_string(x.proxyPort);

    // Names that point into this computer and its network, on a service that keeps the
    // default of refusing them. The internal service is the shop behind a relay that counts
    // every connection; the attacker publishes a key of its own for it.
    x.net.publishSite("inside.zarn", test::makeSiteKey().pin, x.insideIp);
    x.net.publishSite("lan.zarn", x.shop.pin(), "10.255.255.1");
    x.net.setRecord("_443._tcp.outside.zarn", "TLSA", "300,3 1 1 " + x.shop.pin());
    x.net.setRecord("outside.zarn", "CNAME", "300,intranet.example.com");
    x.strictReader = std::make_shared<sources::ChainPins>();
    x.strictReader->RPCURLs = x.net.rpcUrls();
    x.strictReader->Registry = x.net.registry();
    x.strictReader->Agreement = 2;
    // The system resolver's answer for a name outside the namespace, as a hostile DNS gives it.
    x.strictReader->LookupIP =
        [](const Context&,
           std::string host) -> asio::awaitable<Result<std::vector<asio::ip::address>>> {
      if (host != "intranet.example.com") co_return fail(Error("unknown name " + host));
      co_return std::vector<asio::ip::address>{asio::ip::make_address("192.168.1.20")};
    };
    x.strict.Direct = true;
    x.strict.Zones = builtIn;
    x.strict.Chain = x.strictReader;
    x.strict.CA = x.device.ca;
    x.strict.AllowLocalAddresses = false;
    ASSERT_TRUE(x.strict.Start());
    x.strictProxyPort = x.strict.ProxyPort();
  }
  static void TearDownTestSuite() {
    delete s;
    s = nullptr;
  }

  // The good request every case is followed by.
  static void stillServes(const std::string& label) {
    auto page =
        test::runCurl({"--cacert", s->device.rootFile, "-x", s->proxy, "https://shop.zarn/hello"});
    EXPECT_EQ(page.output, "hello from the shop\n") << "after " << label;
  }

  struct Shared {
    test::Devnet net{2};
    test::LocalAuthority device{builtIn};
    test::OriginSite shop{"shop.zarn"};
    std::string insideIp = test::freeLoopbackAddress();
    test::CutRelay inside{shop.address(), test::RelayFault::Cut, 0, insideIp, 443};
    std::string proxy;
    std::shared_ptr<sources::ChainPins> reader;
    Service svc;
    int proxyPort = 0, httpPort = 0, httpsPort = 0;
    std::shared_ptr<sources::ChainPins> strictReader;
    Service strict;
    int strictProxyPort = 0;
    std::mutex mu;
    std::vector<std::string> reported;
  };
  static Shared* s;
};
HostileRequests::Shared* HostileRequests::s = nullptr;

TEST_F(HostileRequests, AnswersAndKeepsServing) {
  const std::string big(65536, 'a');
  const auto get = [](const std::string& host, const std::string& extra = "") {
    return "GET / HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n";
  };
  struct Case {
    std::string label;
    std::function<std::string()> ask;
    std::string want;  // the start of the answer; "closed" for a handshake that fails
  } cases[] = {
      {"a 64 KiB header value through the proxy",
       [&] {
         return raw(s->proxyPort, "GET http://shop.zarn/ HTTP/1.1\r\nHost: shop.zarn\r\nX-A: " +
                                      big + "\r\n\r\n");
       },
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a 64 KiB header name on the plain listener",
       [&] {
         return raw(s->httpPort, "GET / HTTP/1.1\r\nHost: shop.zarn\r\n" + big + ": x\r\n\r\n");
       },
       "HTTP/1.1 431"},
      {"a 64 KiB cookie through a tunnel",
       [&] {
         return viaTunnel(s->proxyPort, "shop.zarn", "shop.zarn",
                          get("shop.zarn", "Cookie: a=" + big + "\r\n"))
             .value_or("closed");
       },
       "HTTP/1.1 431"},
      {"many header fields adding up past the limit",
       [&] {
         std::string fields;
         for (int i = 0; i < 2000; ++i)
           fields += "X-" + std::to_string(i) + ": " + std::string(40, 'b') + "\r\n";
         return raw(s->httpPort, get("shop.zarn", fields));
       },
       "HTTP/1.1 431"},
      {"a client hello for another name than the tunnel's",
       [&] {
         return viaTunnel(s->proxyPort, "shop.zarn", "example.com", get("example.com"))
             .value_or("closed");
       },
       "closed"},
      {"a client hello for another zone name than the tunnel's",
       [&] {
         return viaTunnel(s->proxyPort, "shop.zarn", "nokey.zarn", get("nokey.zarn"))
             .value_or("closed");
       },
       "closed"},
      {"another site's Host on a tunnel",
       [&] {
         return viaTunnel(s->proxyPort, "shop.zarn", "shop.zarn", get("example.com"))
             .value_or("closed");
       },
       "HTTP/1.1 421 Misdirected Request"},
      {"the proxy's own address as Host on a tunnel",
       [&] {
         return viaTunnel(s->proxyPort, "shop.zarn", "shop.zarn", get("127.0.0.1:47101"))
             .value_or("closed");
       },
       "HTTP/1.1 421"},
      {"an absolute target for another site on a tunnel",
       [&] {
         return viaTunnel(s->proxyPort, "shop.zarn", "shop.zarn",
                          "GET https://nokey.zarn/ HTTP/1.1\r\nHost: shop.zarn\r\n\r\n")
             .value_or("closed");
       },
       "HTTP/1.1 421"},
      {"CONNECT inside a tunnel",
       [&] {
         return viaTunnel(s->proxyPort, "shop.zarn", "shop.zarn",
                          "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n")
             .value_or("closed");
       },
       "HTTP/1.1 405"},
      {"OPTIONS * inside a tunnel",
       [&] {
         return viaTunnel(s->proxyPort, "shop.zarn", "shop.zarn",
                          "OPTIONS * HTTP/1.1\r\nHost: shop.zarn\r\n\r\n")
             .value_or("closed");
       },
       "HTTP/1.1 405"},
      {"two Host fields",
       [&] { return raw(s->httpPort, get("shop.zarn", "Host: example.com\r\n")); }, "HTTP/1.1 400"},
      {"an unknown transfer coding",
       [&] { return raw(s->httpPort, get("shop.zarn", "Transfer-Encoding: xchunked\r\n")); },
       "HTTP/1.1 501"},
      {"chunked followed by identity",
       [&] {
         return raw(s->httpPort, get("shop.zarn", "Transfer-Encoding: chunked, identity\r\n"));
       },
       "HTTP/1.1 501"},
      {"a transfer coding beside a length",
       [&] {
         return raw(s->httpPort,
                    "POST / HTTP/1.1\r\nHost: shop.zarn\r\nContent-Length: 5\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
       },
       "HTTP/1.1 400"},
      {"an endless trailer after a chunked body",
       [&] {
         // The bridge stops reading at its bound and ends the request; it never buffers it all.
         return raw(s->httpPort,
                    "POST /hello HTTP/1.1\r\nHost: shop.zarn\r\nTransfer-Encoding: "
                    "chunked\r\n\r\n0\r\nX-T: " +
                        std::string(1 << 20, 't'))
                        .empty()
                    ? "closed"
                    : "answered";
       },
       ""},
      {"a name outside the zones on the plain listener",
       [&] { return raw(s->httpPort, get("example.com")); }, "HTTP/1.1 403"},
      {"an invalid name on the plain listener", [&] { return raw(s->httpPort, get("a*b.zarn")); },
       "HTTP/1.1 400"},
      {"a wildcard CONNECT",
       [&] { return raw(s->proxyPort, "CONNECT *.zarn:443 HTTP/1.1\r\nHost: x\r\n\r\n"); },
       "HTTP/1.1 400"},
      {"a CONNECT name with user info",
       [&] { return raw(s->proxyPort, "CONNECT user@shop.zarn:443 HTTP/1.1\r\nHost: x\r\n\r\n"); },
       "HTTP/1.1 400"},
      {"a name outside the zones on the TLS listener (openssl s_client)",
       [&] {
         auto r = test::runProgram(
             {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(s->httpsPort),
              "-servername", "example.com"},
             {}, std::chrono::seconds(20));
         return r.output.find("BEGIN CERTIFICATE") == std::string::npos ? std::string("closed")
                                                                        : r.output;
       },
       "closed"},
      {"a server name with a line feed on the TLS listener",
       [&] {
         return raw(s->httpsPort,
                    test::clientHelloBytes(
                        "x.zarn\n2099/01/01 00:00:00 zarn-internet: bank.zarn verified"))
                        .empty()
                    ? "closed"
                    : "answered";
       },
       "closed"},
      {"a name whose registration has lapsed",
       [&] {
         const std::string a = raw(s->httpPort, get("lapsed.zarn"));
         return a.find("the registration of lapsed.zarn has lapsed") == std::string::npos
                    ? "not refused as lapsed: " + statusLine(a)
                    : a;
       },
       "HTTP/1.1 502"},
      {"HEAD for the error page",
       [&] {
         return viaTunnel(s->proxyPort, "nokey.zarn", "nokey.zarn",
                          "HEAD / HTTP/1.1\r\nHost: nokey.zarn\r\nConnection: close\r\n\r\n")
             .value_or("closed");
       },
       "HTTP/1.1 502"},
  };
  for (const auto& c : cases) {
    const std::string got = c.ask();
    EXPECT_TRUE(got.starts_with(c.want)) << c.label << ": " << statusLine(got);
    stillServes(c.label);
  }

  // Answers the bridge writes itself say how long the body would be, and send none for HEAD.
  auto head = viaTunnel(s->proxyPort, "nokey.zarn", "nokey.zarn",
                        "HEAD / HTTP/1.1\r\nHost: nokey.zarn\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->ends_with("\r\n\r\n")) << *head;
  EXPECT_NE(head->find("Content-Length: "), std::string::npos) << *head;

  // A name outside the zones was never looked up, and nothing reported holds a line end.
  EXPECT_FALSE(s->reader->cache.lookup("example.com", std::chrono::system_clock::now()));
  EXPECT_FALSE(s->reader->cache.lookup("127.0.0.1", std::chrono::system_clock::now()));
  std::lock_guard lock(s->mu);
  for (const auto& r : s->reported) {
    EXPECT_EQ(r.find('\n'), std::string::npos) << r;
    EXPECT_EQ(r.find("bank.zarn"), std::string::npos) << r;
  }
}

// Providers answering every call with a megabyte-long error message: what the bridge keeps of
// them (the reported errors and so the log, the error pages, the journal behind the check page)
// stays small however many fresh names a page asks for.
TEST(HostileProviders, MegabyteErrorMessagesLeaveErrorsAndPagesSmall) {
  const std::string answer =
      R"({"jsonrpc":"2.0","id":1,"error":{"message":")" + std::string(1'000'000, 'E') + "\"}}";
  test::FakeProvider p1, p2, p3;
  for (auto* p : {&p1, &p2, &p3}) {
    p->setHandler([&](const std::string&) { return test::FakeReply::json(answer); });
  }
  test::LocalAuthority device{builtIn}, browser{builtIn};
  Service svc;
  svc.Direct = true;
  svc.Zones = builtIn;
  svc.Chain = std::make_shared<sources::ChainPins>();
  svc.Chain->RPCURLs = {p1.url(), p2.url(), p3.url()};
  svc.Chain->Registry = "0x" + std::string(40, '1');
  svc.CA = device.ca;
  svc.ProxyCA = browser.ca;
  svc.CheckPage = true;
  std::mutex mu;
  std::size_t reports = 0, longest = 0;
  svc.OnError = [&](const std::string&, const Error& err) {
    std::lock_guard lock(mu);
    ++reports;
    longest = std::max(longest, err.message().size());
  };
  ASSERT_TRUE(svc.Start());
  const std::string proxy = "http://127.0.0.1:" + std::to_string(svc.ProxyPort());

  for (int i = 0; i < 12; ++i) {
    const std::string name = "nx" + std::to_string(i) + ".shop.zarn";
    // Plain http, so that every name gets the error page rather than a refused handshake.
    auto page = test::runCurl({"-x", proxy, "http://" + name + "/"});
    EXPECT_NE(page.output.find("could not establish what the chain says"), std::string::npos)
        << name << ": " << page.output.substr(0, 300);
    EXPECT_NE(page.output.find("(cut: 1000000 bytes in all)"), std::string::npos) << name;
    EXPECT_LT(page.output.size(), 16u * 1024) << name;
  }
  auto check = test::runCurl({"--cacert", browser.rootFile, "-x", proxy, "https://check.fenra/"});
  EXPECT_NE(check.output.find("nx11.shop.zarn"), std::string::npos) << check.output.substr(0, 300);
  EXPECT_LT(check.output.size(), 64u * 1024);
  std::lock_guard lock(mu);
  EXPECT_GE(reports, 12u);
  EXPECT_LT(longest, 2048u);
}

// A zone may point a name at any address. By default a name that points into this computer or
// a private network is refused before anything is dialled, whichever way its address was found,
// so a page cannot reach internal services through it, nor learn an internal service's key from
// a refusal and publish it (DNS rebinding, with the chain as the DNS).
TEST_F(HostileRequests, RefusesNamesThatPointIntoTheLocalNetwork) {
  const auto get = [](const std::string& host) {
    return "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  };
  const std::pair<std::string, std::string> cases[] = {
      {"an A record of an internal service, with a key the attacker published", "inside.zarn"},
      {"an A record in a private network", "lan.zarn"},
      {"a CNAME out of the namespace that the system resolves into a private network",
       "outside.zarn"},
  };
  for (const auto& [label, name] : cases) {
    const auto page = viaTunnel(s->strictProxyPort, name, name, get(name));
    ASSERT_TRUE(page) << label;
    EXPECT_TRUE(page->starts_with("HTTP/1.1 502")) << label << ": " << statusLine(*page);
    EXPECT_NE(page->find("This name points into your own computer or network"), std::string::npos)
        << label << ": " << *page;
    EXPECT_EQ(page->find(s->shop.pin()), std::string::npos) << label;
    const auto entry = s->strict.journal()->find(name);
    ASSERT_TRUE(entry) << label;
    EXPECT_FALSE(entry->Verified);
    EXPECT_NE(entry->Problem.find(kinds::LocalAddress.message), std::string::npos)
        << entry->Problem;
    stillServes(label);
  }
  // Not even the leaf's note or the error page dialled the internal service.
  EXPECT_EQ(s->inside.accepted(), 0);

  // Allowed, the same name reaches the internal service, and its refusal names the key the
  // service presented: what the default keeps from the page.
  const auto allowed = viaTunnel(s->proxyPort, "inside.zarn", "inside.zarn", get("inside.zarn"));
  ASSERT_TRUE(allowed);
  EXPECT_NE(allowed->find("presented " + s->shop.pin()), std::string::npos) << *allowed;
  EXPECT_GT(s->inside.accepted(), 0);
}

}  // namespace
}  // namespace fenra::bridge
