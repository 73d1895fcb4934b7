#include "altls/bridge/proxy_front.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "common/crypto.hpp"
#include "support/io_runner.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fenra::bridge {
namespace {

const std::vector<std::string> builtIn = {"zarn", "fenra", "zrn"};

TEST(ProxyFront, InZones) {
  struct Case {
    std::string name;
    bool in;
  } cases[] = {
      {"zarn", true},   {"site.zarn", true},   {"a.b.site.ZARN.", true}, {" Site.Zrn:443 ", true},
      {"xzarn", false}, {"site.zarnx", false}, {"zarn.example", false},  {"", false},
      {".", false},     {"[::1]:443", false},  {"fenra.", true},         {"home.fenra", true},
  };
  for (const auto& c : cases) EXPECT_EQ(inZones(c.name, builtIn), c.in) << c.name;
  // Empty zones are skipped, zones are compared in host-only form.
  EXPECT_FALSE(inZones("site.zarn", {"", " "}));
  EXPECT_TRUE(inZones("site.abc", {"", "ABC."}));
  EXPECT_FALSE(inZones("xabc", {"abc"}));
}

TEST(ProxyFront, SplitHostPortDefault) {
  struct Case {
    std::string text, def, host, port;
  } cases[] = {
      {"Site.Zarn.:443", "", "site.zarn", "443"}, {"site.zarn", "80", "site.zarn", "80"},
      {"site.zarn", "", "site.zarn", ""},         {"[::1]:8443", "", "::1", "8443"},
      {"site.zarn:", "80", "site.zarn", ""},      {"a:b:c", "80", "a:b:c", "80"},
  };
  for (const auto& c : cases) {
    auto [h, p] = splitHostPortDefault(c.text, c.def);
    EXPECT_EQ(h, c.host) << c.text;
    EXPECT_EQ(p, c.port) << c.text;
  }
}

TEST(ProxyFront, CredentialsAreRandomAndComparedExactly) {
  auto a = NewProxyCreds();
  auto b = NewProxyCreds();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(a->User, std::regex("fenra-[0-9a-f]{16}"))) << a->User;
  EXPECT_TRUE(std::regex_match(a->Pass, std::regex("[0-9a-f]{32}"))) << a->Pass;
  EXPECT_NE(a->User, b->User);
  EXPECT_NE(a->Pass, b->Pass);

  const std::string good = "Basic " + base64Std(a->User + ":" + a->Pass);
  struct Case {
    std::optional<std::string> header;
    bool ok;
  } cases[] = {
      {good, true},
      {"  " + good + "\t", true},
      {std::nullopt, false},
      {"", false},
      {"Basic " + base64Std(a->User + ":" + b->Pass), false},
      {"basic " + base64Std(a->User + ":" + a->Pass), false},
      {good + "x", false},
      {good.substr(0, good.size() - 1), false},
      {"Bearer " + a->Pass, false},
  };
  for (const auto& c : cases) {
    HttpRequest req{http::verb::connect, "site.zarn:443", 11};
    if (c.header) req.set(http::field::proxy_authorization, *c.header);
    EXPECT_EQ(a->allows(req), c.ok) << c.header.value_or("<none>");
  }
}

TEST(ProxyFront, ConnectAnswerIsExact) {
  EXPECT_EQ(connectEstablished.size(), 39u);
  EXPECT_EQ(connectEstablished, "HTTP/1.1 200 Connection Established\r\n\r\n");
}

TEST(ProxyFront, PACText) {
  const std::string want =
      "// Fenra Internet: only these zones go to the local bridge.\n"
      "function FindProxyForURL(url, host) {\n"
      "  host = host.toLowerCase();\n"
      "  if (host == \"zarn\" || dnsDomainIs(host, \".zarn\")) return \"PROXY "
      "127.0.0.1:47101; DIRECT\";\n"
      "  if (host == \"fenra\" || dnsDomainIs(host, \".fenra\")) return \"PROXY "
      "127.0.0.1:47101; DIRECT\";\n"
      "  if (host == \"zrn\" || dnsDomainIs(host, \".zrn\")) return \"PROXY "
      "127.0.0.1:47101; DIRECT\";\n"
      "  return \"DIRECT\";\n"
      "}\n";
  EXPECT_EQ(PAC(builtIn, "127.0.0.1:47101", ""), want);
  EXPECT_EQ(PAC(builtIn, "127.0.0.1:47101", " \t "), want);
  // Unsafe zones are left out; blank ones too.
  EXPECT_EQ(PAC({"it's", "a\"b", "c\\d", "", "Zarn."}, "127.0.0.1:47101", ""),
            PAC({"zarn"}, "127.0.0.1:47101", ""));
}

// Evaluates PAC texts in node with the two helper functions browsers define that the text uses,
// and returns FindProxyForURL's answer for each host.
std::vector<std::string> evalPAC(const std::string& pac, const std::vector<std::string>& hosts) {
  test::TempDir dir;
  const std::string pacFile = dir.path() + "/proxy.pac";
  const std::string harness = dir.path() + "/harness.js";
  std::ofstream(pacFile) << pac;
  std::ofstream(harness) << R"JS(
const fs = require('fs');
const vm = require('vm');
const sandbox = {
  dnsDomainIs: (host, domain) => host.length >= domain.length &&
      host.substring(host.length - domain.length) === domain,
};
vm.createContext(sandbox);
vm.runInContext(fs.readFileSync(process.argv[2], 'utf8'), sandbox);
for (const host of process.argv.slice(3)) {
  console.log(JSON.stringify(sandbox.FindProxyForURL('https://' + host + '/', host)));
}
)JS";
  std::vector<std::string> argv = {"node", harness, pacFile};
  argv.insert(argv.end(), hosts.begin(), hosts.end());
  auto r = test::runProgram(argv);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  std::vector<std::string> out;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

TEST(ProxyFront, PACEvaluatedByJavaScript) {
  const std::string proxied = "\"PROXY 127.0.0.1:50123; DIRECT\"";
  auto got = evalPAC(PAC(builtIn, "127.0.0.1:50123", ""),
                     {"zarn", "site.zarn", "Deep.Site.ZRN", "home.fenra", "xzarn",
                      "zarn.example.com", "example.com"});
  EXPECT_EQ(got, (std::vector<std::string>{proxied, proxied, proxied, proxied, "\"DIRECT\"",
                                           "\"DIRECT\"", "\"DIRECT\""}));

  // A fallback that needs quoting comes back unchanged; a zone that cannot be quoted safely is
  // not in the script at all, and the script still runs.
  const std::string fallback = "PROXY \"odd\\host\":3128\n; DIRECT";
  got = evalPAC(PAC({"it's", "zarn"}, "127.0.0.1:50123", fallback), {"x.zarn", "it's", "a.it's"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], proxied);
  EXPECT_EQ(got[1], "\"PROXY \\\"odd\\\\host\\\":3128\\n; DIRECT\"");
  EXPECT_EQ(got[2], got[1]);
}

struct ExchangeCase {
  std::string label;
  http::verb method;
  std::string target;
  bool withCreds;
  http::status status;
  std::string body;  // the start of the body
};

TEST(ProxyFront, AnswersInOrder) {
  test::IoRunner io;
  ProxyCreds creds{"fenra-0011223344556677", "00112233445566778899aabbccddeeff"};
  std::string seenHost, seenTarget;
  ProxyFront front;
  front.Zones = builtIn;
  front.PAC = "pac text";
  front.StatusPath = "/fenra/status/abc";
  front.Status = [](HttpRequest& req) -> boost::asio::awaitable<HttpResponse> {
    co_return textResponse(req, http::status::ok, "check page");
  };
  front.HTTP = [&](HttpRequest& req) -> boost::asio::awaitable<HttpResponse> {
    seenHost = std::string(req[http::field::host]);
    seenTarget = std::string(req.target());
    co_return textResponse(req, http::status::ok, "bridge");
  };
  front.Auth = creds;

  using S = http::status;
  const ExchangeCase cases[] = {
      {"connect without credentials", http::verb::connect, "site.zarn:443", false,
       S::proxy_authentication_required, "proxy authentication required\n"},
      {"absolute url without credentials", http::verb::get, "http://site.zarn/", false,
       S::proxy_authentication_required, "proxy authentication required\n"},
      {"pac never needs credentials", http::verb::post, "/proxy.pac", false, S::ok, "pac text"},
      {"pac with a query is still the pac", http::verb::get, "/proxy.pac?x=1", false, S::ok,
       "pac text"},
      {"status page", http::verb::get, "/fenra/status/abc", false, S::ok, "check page\n"},
      {"status path prefix only", http::verb::get, "/fenra/status/ab", false, S::bad_request,
       "not a proxy request\n"},
      {"connect other port", http::verb::connect, "Site.Zarn.:8443", true, S::forbidden,
       "this proxy serves only Fenra Internet sites on :443\n"},
      {"connect without port", http::verb::connect, "site.zarn", true, S::forbidden,
       "this proxy serves only Fenra Internet sites on :443\n"},
      {"connect outside zones", http::verb::connect, "example.com:443", true, S::forbidden,
       "this proxy serves only Fenra Internet sites on :443\n"},
      {"connect garbage", http::verb::connect, "[zarn:443", true, S::forbidden,
       "this proxy serves only Fenra Internet sites on :443\n"},
      {"connect without a connection to hand over", http::verb::connect, "Site.Zarn.:443", true,
       S::internal_server_error, "this server cannot hand over the connection\n"},
      {"https absolute", http::verb::get, "https://site.zarn/", true, S::forbidden,
       "this proxy serves only Fenra Internet sites over http:// and https://\n"},
      {"http other port", http::verb::get, "http://site.zarn:8080/", true, S::forbidden,
       "this proxy serves only Fenra Internet sites over http:// and https://\n"},
      {"http outside zones", http::verb::get, "http://example.com/", true, S::forbidden,
       "this proxy serves only Fenra Internet sites over http:// and https://\n"},
      {"ftp", http::verb::get, "ftp://site.zarn/", true, S::forbidden,
       "this proxy serves only Fenra Internet sites over http:// and https://\n"},
      {"http zone site", http::verb::get, "http://Site.Zarn:80/a/b?q=1", true, S::ok, "bridge\n"},
      {"anything else", http::verb::get, "/", false, S::bad_request, "not a proxy request\n"},
  };
  for (const auto& c : cases) {
    ProxyExchange ex;
    ex.req = HttpRequest{c.method, c.target, 11};
    if (c.withCreds) {
      ex.req.set(http::field::proxy_authorization,
                 "Basic " + base64Std(creds.User + ":" + creds.Pass));
    }
    io.run(front.ServeHTTP(ex));
    ASSERT_TRUE(ex.response) << c.label;
    EXPECT_EQ(ex.response->result(), c.status) << c.label;
    EXPECT_EQ(ex.response->body(), c.body) << c.label;
    EXPECT_FALSE(ex.hijacked) << c.label;
    if (c.status == S::proxy_authentication_required) {
      EXPECT_EQ((*ex.response)[http::field::proxy_authenticate], "Basic realm=\"Fenra\"");
    }
    if (c.target == "/proxy.pac") {
      EXPECT_EQ((*ex.response)[http::field::content_type], "application/x-ns-proxy-autoconfig");
      EXPECT_EQ((*ex.response)[http::field::cache_control], "no-store");
    }
  }
  EXPECT_EQ(seenHost, "site.zarn");
  EXPECT_EQ(seenTarget, "/a/b?q=1");

  // Upgrading: a redirect to the https form, host without port, path and query kept.
  front.UpgradeHTTP = true;
  ProxyExchange ex;
  ex.req = HttpRequest{http::verb::get, "http://Site.Zarn:80/a/b?q=1", 11};
  ex.req.set(http::field::proxy_authorization, "Basic " + base64Std(creds.User + ":" + creds.Pass));
  io.run(front.ServeHTTP(ex));
  ASSERT_TRUE(ex.response);
  EXPECT_EQ(ex.response->result(), S::temporary_redirect);
  EXPECT_EQ((*ex.response)[http::field::location], "https://site.zarn/a/b?q=1");
}

}  // namespace
}  // namespace fenra::bridge
