/*
 * Checks the local proxy's front from three sides: its helpers called directly, the proxy script
 * it generates, and whole requests sent over loopback. The script is compared as text and then run
 * in node, which pins both its exact form and the choice it makes for a host. For the request
 * tests a ProxyFront is filled in first and then given to a ProxyServer, which serves it on its
 * own threads while the test thread connects with blocking sockets. Small handlers echo the
 * request they got, so a reply shows both the branch taken and what the front passed on.
 */
#include "altls/bridge/proxy_front.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include "common/crypto.hpp"

#include "support/io_runner.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace fenra::bridge {
namespace {

using tcp = asio::ip::tcp;

// The order matters: PAC writes one line per zone in this order, and PACText compares the whole
// script.
const std::vector<std::string> builtIn = {"zarn", "fenra", "zrn"};

// The default stands in only when the text has no port part: with default 80, "site.zarn" gives
// port 80 but "site.zarn:" gives an empty port. Hosts come back in lower case without the final
// dot or the IPv6 brackets. Text with several bare colons, such as "a:b:c", is kept whole as the
// host.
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

// Blanks around the header value are tolerated, but the rest must match to the character,
// including the capital B of "Basic". The swapped password and the cases one character too long or
// too short guard against a comparison that looks at only part of the value.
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
    http::request_header<> req;
    req.method(http::verb::connect);
    // A missing header and an empty one are separate cases, so nullopt leaves the field unset
    // instead of setting it to "".
    if (c.header) req.set(http::field::proxy_authorization, *c.header);
    EXPECT_EQ(a->allows(req), c.ok) << c.header.value_or("<none>");
  }
}

TEST(ProxyFront, ConnectAnswerIsExact) {
  // The status line has 35 characters and the two line ends add 4, which makes 39. A stray byte
  // after the blank line, such as a literal's closing NUL, would reach the client as the first
  // byte of the tunnelled connection.
  EXPECT_EQ(connectEstablished.size(), 39u);
  EXPECT_EQ(connectEstablished, "HTTP/1.1 200 Connection Established\r\n\r\n");
}

TEST(ProxyFront, PACText) {
  const std::string want =
      "// Fenra Internet: only these zones go to the local bridge.\n"
      "function FindProxyForURL(url, host) {\n"
      "  host = host.toLowerCase();\n"
      "  if (host.charAt(host.length - 1) == \".\") host = host.substring(0, host.length - "
      "1);\n"
      "  if (host == \"zarn\" || dnsDomainIs(host, \".zarn\")) return \"PROXY "
      "127.0.0.1:47101\";\n"
      "  if (host == \"fenra\" || dnsDomainIs(host, \".fenra\")) return \"PROXY "
      "127.0.0.1:47101\";\n"
      "  if (host == \"zrn\" || dnsDomainIs(host, \".zrn\")) return \"PROXY "
      "127.0.0.1:47101\";\n"
      "  return \"DIRECT\";\n"
      "}\n";
  EXPECT_EQ(PAC(builtIn, "127.0.0.1:47101", ""), want);
  // A fallback made only of blanks counts as none, so the script still ends in DIRECT.
  EXPECT_EQ(PAC(builtIn, "127.0.0.1:47101", " \t "), want);
  // Unsafe zones are left out; blank ones too.
  EXPECT_EQ(PAC({"it's", "a\"b", "c\\d", "", "Zarn."}, "127.0.0.1:47101", ""),
            PAC({"zarn"}, "127.0.0.1:47101", ""));
}

// Evaluates PAC texts in node with the two helper functions browsers define that the text uses,
// and returns FindProxyForURL's answer for each host.
std::vector<std::string> evalPAC(const std::string& pac, const std::vector<std::string>& hosts) {
  // Holds both files, so it has to live until node has finished.
  test::TempDir dir;
  const std::string pacFile = dir.path() + "/proxy.pac";
  const std::string harness = dir.path() + "/harness.js";
  // The unnamed stream closes at the end of the statement, so the text is on disk before node
  // starts.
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
  // Node puts its own path and the harness at process.argv[0] and [1], which is why the harness
  // reads the script's path from [2] and the hosts from [3] on.
  std::vector<std::string> argv = {"node", harness, pacFile};
  argv.insert(argv.end(), hosts.begin(), hosts.end());
  auto r = test::runProgram(argv);
  // A fatal ASSERT cannot be used in a function that returns a value, so callers compare the
  // result or check its size before indexing.
  EXPECT_EQ(r.exitCode, 0) << r.output;
  std::vector<std::string> out;
  std::istringstream lines(r.output);
  // The harness prints each answer as JSON, which escapes line breaks, so one line is one host's
  // answer. The JSON quotes stay on, and the expected strings include them.
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

TEST(ProxyFront, PACEvaluatedByJavaScript) {
  // Zone names get the proxy alone: a stopped bridge must not send them to the network's DNS.
  const std::string proxied = "\"PROXY 127.0.0.1:50123\"";
  // The script removes one final dot, so "site.zarn." is a zone name, while "site.zarn.." still
  // ends in a dot and goes DIRECT. "xzarn" does too, as a suffix match needs the dot before the
  // zone.
  auto got = evalPAC(PAC(builtIn, "127.0.0.1:50123", ""),
                     {"zarn", "site.zarn", "Deep.Site.ZRN", "home.fenra", "site.zarn.", "xzarn",
                      "zarn.example.com", "example.com", "example.com.", "site.zarn.."});
  EXPECT_EQ(got,
            (std::vector<std::string>{proxied, proxied, proxied, proxied, proxied, "\"DIRECT\"",
                                      "\"DIRECT\"", "\"DIRECT\"", "\"DIRECT\"", "\"DIRECT\""}));

  // A fallback that needs quoting comes back unchanged; a zone that cannot be quoted safely is
  // not in the script at all, and the script still runs.
  const std::string fallback = "PROXY \"odd\\host\":3128\n; DIRECT";
  got = evalPAC(PAC({"it's", "zarn"}, "127.0.0.1:50123", fallback), {"x.zarn", "it's", "a.it's"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], proxied);
  // JSON escapes the quotes, the backslash and the line break, and the C++ literal escapes them
  // again. Undoing both gives the fallback exactly as it was passed in.
  EXPECT_EQ(got[1], "\"PROXY \\\"odd\\\\host\\\":3128\\n; DIRECT\"");
  EXPECT_EQ(got[2], got[1]);
}

// A proxy server on loopback with the front as its handler, asked with raw requests.
struct ProxyServer {
  // Comes before the listener, which is built on its context. Members are destroyed in reverse
  // order, so the context also outlives the listener.
  test::IoRunner io;
  // Port 0 lets the system pick a free port. The acceptor listens as soon as it is built, so a
  // client can connect before the serving task has run.
  tcp::acceptor listener{io.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  Context ctx = Context().child();

  explicit ProxyServer(std::shared_ptr<const ProxyFront> front) {
    asio::co_spawn(
        io.context(),
        [this, front]() -> asio::awaitable<void> {
          (void)co_await serveListener(listener, proxyHandler(front), ServerLimits{}, ctx);
        },
        asio::detached);
  }
  // The serving task may still be running on an io thread when the test ends: stop the threads
  // before the listener it uses goes away.
  ~ProxyServer() {
    ctx.cancel();
    io.stop();
  }

  // Opens a new connection for each request, so one case leaves no connection state for the next.
  http::response<http::string_body> ask(const std::string& raw) {
    tcp::socket s(io.context());
    s.connect(listener.local_endpoint());
    asio::write(s, asio::buffer(raw));
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // A reply to HEAD may announce a length and send no body; without this the parser would wait
    // for bytes that never come.
    parser.skip(raw.starts_with("HEAD"));
    boost::system::error_code ec;
    http::read(s, buf, parser, ec);
    EXPECT_FALSE(ec) << raw << ": " << ec.message();
    return parser.release();
  }
  // Everything the server sends until it closes.
  std::string askRaw(const std::string& raw) {
    tcp::socket s(io.context());
    s.connect(listener.local_endpoint());
    asio::write(s, asio::buffer(raw));
    std::string got;
    boost::system::error_code ec;
    // Reads until an error, normally the end of the connection, so the error code is not checked.
    // The request has to ask for "Connection: close", or this could wait on a connection kept
    // alive.
    asio::read(s, asio::dynamic_buffer(got), ec);
    return got;
  }
};

// The table pins which check wins. The script and the status page are answered without
// credentials, and other requests that name no remote site get 400. With credentials, a malformed
// host gives 400, a wrong zone, port or scheme 403, and only a CONNECT that passes those checks
// reaches the 500 for the handover.
TEST(ProxyFront, AnswersInOrder) {
  ProxyCreds creds{"fenra-0011223344556677", "00112233445566778899aabbccddeeff"};
  auto front = std::make_shared<ProxyFront>();
  front->Zones = builtIn;
  front->PAC = "pac text";
  front->StatusPath = "/fenra/status/abc";
  auto answer = [](std::string text) {
    return [text](Exchange& ex) -> asio::awaitable<void> {
      http::response<http::string_body> res{http::status::ok, 11};
      // Echoes the Host field and target as the handler sees them. The "http zone site" case
      // thereby shows that Host becomes "site.zarn" although the client sent "x", while the target
      // stays as sent.
      res.body() = text + " " + std::string(ex.parser.get()[http::field::host]) + " " +
                   std::string(ex.parser.get().target());
      co_await writeSimple(ex, std::move(res));
    };
  };
  front->Status = answer("check page");
  front->HTTP = answer("bridge");
  front->Auth = creds;
  // Started only once the front is filled in, because the server's threads read it from here on.
  ProxyServer server(front);

  const std::string auth =
      "Proxy-Authorization: Basic " + base64Std(creds.User + ":" + creds.Pass) + "\r\n";
  // Host is "x" in each request, so a zone can be recognised only from the target. An extra field
  // must bring its own line end; the last "\r\n" here closes the header.
  auto req = [](std::string line, std::string extra = "") {
    return line + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
  };
  using S = http::status;
  const std::string onlyHttps = "this proxy serves only Fenra Internet sites on :443\n";
  const std::string onlyHttp =
      "this proxy serves only Fenra Internet sites over http:// and https://\n";
  struct Case {
    std::string label;
    std::string raw;
    S status;
    std::string body;
  } cases[] = {
      {"connect without credentials", req("CONNECT site.zarn:443"),
       S::proxy_authentication_required, "proxy authentication required\n"},
      {"absolute url without credentials", req("GET http://site.zarn/"),
       S::proxy_authentication_required, "proxy authentication required\n"},
      {"pac never needs credentials", req("POST /proxy.pac", "Content-Length: 0\r\n"), S::ok,
       "pac text"},
      {"pac with a query is still the pac", req("GET /proxy.pac?x=1"), S::ok, "pac text"},
      {"status page", req("GET /fenra/status/abc"), S::ok, "check page x /fenra/status/abc"},
      {"status path prefix only", req("GET /fenra/status/ab"), S::bad_request,
       "not a proxy request\n"},
      {"connect other port", req("CONNECT Site.Zarn.:8443", auth), S::forbidden, onlyHttps},
      {"connect without port", req("CONNECT site.zarn", auth), S::forbidden, onlyHttps},
      {"connect outside zones", req("CONNECT example.com:443", auth), S::forbidden, onlyHttps},
      {"connect lookalike", req("CONNECT xzarn:443", auth), S::forbidden, onlyHttps},
      {"connect garbage", req("CONNECT [zarn:443", auth), S::forbidden, onlyHttps},
      {"connect with no tls front to hand to", req("CONNECT Site.Zarn.:443", auth),
       S::internal_server_error, "this server cannot hand over the connection\n"},
      {"https absolute", req("GET https://site.zarn/", auth), S::forbidden, onlyHttp},
      {"http other port", req("GET http://site.zarn:8080/", auth), S::forbidden, onlyHttp},
      {"http outside zones", req("GET http://example.com/", auth), S::forbidden, onlyHttp},
      {"ftp", req("GET ftp://site.zarn/", auth), S::forbidden, onlyHttp},
      {"http zone site", req("GET http://Site.Zarn:80/a/b?q=1", auth), S::ok,
       "bridge site.zarn http://Site.Zarn:80/a/b?q=1"},
      {"anything else", req("GET /"), S::bad_request, "not a proxy request\n"},
      {"connect to a wildcard", req("CONNECT *.zarn:443", auth), S::bad_request,
       "the request names no valid host\n"},
      {"connect with user info", req("CONNECT user@site.zarn:443", auth), S::bad_request,
       "the request names no valid host\n"},
      {"connect with a path in the name", req("CONNECT example.com/.zarn:443", auth),
       S::bad_request, "the request names no valid host\n"},
      {"absolute url with user info", req("GET http://user@site.zarn/", auth), S::bad_request,
       "the request names no valid host\n"},
      {"options for the server", req("OPTIONS *"), S::bad_request, "not a proxy request\n"},
  };
  for (const auto& c : cases) {
    auto res = server.ask(c.raw);
    EXPECT_EQ(res.result(), c.status) << c.label;
    EXPECT_EQ(res.body(), c.body) << c.label;
    // Without this challenge a browser would not know to send its credentials.
    if (c.status == S::proxy_authentication_required) {
      EXPECT_EQ(res[http::field::proxy_authenticate], "Basic realm=\"Fenra\"");
    }
    if (c.body == "pac text") {
      EXPECT_EQ(res[http::field::content_type], "application/x-ns-proxy-autoconfig");
      EXPECT_EQ(res[http::field::cache_control], "no-store");
    }
  }

  // Upgrading: a redirect to the https form, host without port, path and query kept.
  front->UpgradeHTTP = true;
  // The same request was answered by the HTTP handler in the table, so the switch alone turns it
  // into a redirect.
  auto res = server.ask(req("GET http://Site.Zarn:80/a/b?q=1", auth));
  EXPECT_EQ(res.result(), S::temporary_redirect);
  EXPECT_EQ(res[http::field::location], "https://site.zarn/a/b?q=1");
  // Characters browsers send raw in paths and queries go on as sent; a fragment does not.
  res = server.ask(req("GET http://site.zarn./a|b{c}[d]^e`f%g?h|%#frag", auth));
  EXPECT_EQ(res.result(), S::temporary_redirect);
  // "%g" and the last "%" are not valid escapes, yet they are neither refused nor re-encoded. The
  // host loses its final dot.
  EXPECT_EQ(res[http::field::location], "https://site.zarn/a|b{c}[d]^e`f%g?h|%");
  res = server.ask(req("GET http://site.zarn", auth));
  // A URL without a path is redirected without one; no slash is added.
  EXPECT_EQ(res[http::field::location], "https://site.zarn");
}

// The length must still be announced though no body follows. The targets cover the script, an
// unknown local path and an absolute URL outside the zones.
TEST(ProxyFront, AnswersToHeadCarryNoBody) {
  auto front = std::make_shared<ProxyFront>();
  front->Zones = builtIn;
  front->PAC = "pac text";
  ProxyServer server(front);
  for (const std::string target : {"/proxy.pac", "/elsewhere", "http://example.com/"}) {
    const std::string got =
        server.askRaw("HEAD " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << target << ": " << got;
    // The blank line is 4 bytes long, so the reply has to stop exactly at end + 4.
    EXPECT_EQ(end + 4, got.size()) << target << ": a body follows the header: " << got;
    EXPECT_NE(got.find("Content-Length: "), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace fenra::bridge
