// The bridge's pure parts: self-link search, the other sites a page loads from, the site a
// request names, the names the bridge
// serves, the key inside a certificate, the executor a connection runs on.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "altls/bridge/bridge.hpp"
#include "altls/bridge/http_server.hpp"
#include "altls/bridge/http_wire.hpp"
#include "altls/bridge/linked_sites.hpp"
#include "altls/bridge/origin.hpp"
#include "altls/bridge/origin_policy.hpp"

#include <boost/asio/strand.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace fenra::bridge {
namespace {

TEST(AbsoluteSelfLinks, FindsUpToThreeLinksAsWritten) {
  struct Case {
    std::string text;
    std::string host;
    std::vector<std::string> links;
  };
  const std::vector<Case> cases = {
      {"<a href=\"https://shop.alpha/x\">", "shop.alpha", {"https://shop.alpha/x"}},
      {"HTTPS://Shop.Alpha/Y'", "shop.alpha", {"HTTPS://Shop.Alpha/Y"}},
      // A longer name beginning with the host counts too.
      {"see https://shop.alphabet/z", "shop.alpha", {"https://shop.alphabet/z"}},
      // Every stop character ends a link; the end of the text does too.
      {"https://shop.alpha/a)https://shop.alpha/b\thttps://shop.alpha/c<https://shop.alpha/d",
       "shop.alpha",
       {"https://shop.alpha/a", "https://shop.alpha/b", "https://shop.alpha/c"}},
      {"https://shop.alpha", "shop.alpha", {"https://shop.alpha"}},
      {"http://shop.alpha/ https://other.alpha/", "shop.alpha", {}},
      {"https://shop.alpha/", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(absoluteSelfLinks(c.text, c.host), c.links);
    // Passing by in two pieces, split anywhere, or a byte at a time, the page gives the same.
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      SelfLinkScan scan(c.host, 1 << 16);
      scan.feed(std::string_view(c.text).substr(0, cut));
      scan.feed(std::string_view(c.text).substr(cut));
      EXPECT_EQ(scan.finish(), c.links) << "split at " << cut;
    }
    SelfLinkScan bytewise(c.host, 1 << 16);
    for (char ch : c.text) bytewise.feed(std::string_view(&ch, 1));
    EXPECT_EQ(bytewise.finish(), c.links);
  }
  // Only the start of a page is looked at.
  SelfLinkScan limited("shop.alpha", 20);
  limited.feed("<a href=\"https://shop.alpha/x\"> <a href=\"https://shop.alpha/y\">");
  EXPECT_EQ(limited.finish(), (std::vector<std::string>{}));
}

// The sites of the parts, in order.
std::vector<std::string> sitesOf(const std::vector<LinkedPart>& parts) {
  std::vector<std::string> sites;
  for (const auto& p : parts) sites.push_back(p.site);
  return sites;
}

TEST(LinkedSites, OnlyWhatTheBrowserFetchesByItself) {
  using Sites = std::vector<std::string>;
  struct Case {
    std::string page;
    Sites sites;
  };
  const std::vector<Case> cases = {
      {R"(<img src="https://img.alpha/a.png"><script src='https://JS.Alpha./j.js'></script>)",
       {"img.alpha", "js.alpha"}},
      // Unquoted, spaced, scheme-relative, port 443, attributes after the address.
      {"<IMG alt=x SRC = //cdn.alpha/a.png width=3><iframe src=https://frame.alpha:443/>",
       {"cdn.alpha", "frame.alpha"}},
      {R"(<source src="https://media.alpha/v.webm"><video poster="https://poster.alpha/p.jpg">)",
       {"media.alpha", "poster.alpha"}},
      // A link tag counts for what it loads or connects to, its rel before or after its href.
      {R"(<link href="https://css.alpha/s.css" rel=stylesheet><link rel="dns-prefetch preconnect")"
       R"( href="//pre.alpha"><link rel="canonical" href="https://canon.alpha/">)",
       {"css.alpha", "pre.alpha"}},
      // Links the reader may never follow, lazy images, other schemes and ports, names that are
      // no host names. A site is told once for each part.
      {R"(<a href="https://link.alpha/">x</a><img src="http://plain.alpha/a.png">)"
       R"(<img loading=LAZY src="https://lazy.alpha/a.png">)"
       R"(<img src="https://port.alpha:8443/a.png"><img src="data:image/png;base64,AA">)"
       R"(<img src="https://img.alpha/1"><img src="https://img.alpha/2">)"
       R"(<img src="https://user@cred.alpha/a"><img src="https://bad_name!.alpha/a">)",
       {"img.alpha", "img.alpha"}},
      // Relative addresses and absolute ones to the page's own site are parts of that site.
      {R"(<img src="/r/a.png"><script src="j.js?x=a:b"></script><img src="https://Shop.Alpha/o">)"
       R"(<img src=""><link rel=icon href="../f.ico">)",
       {"shop.alpha", "shop.alpha", "shop.alpha", "shop.alpha"}},
      // A tag longer than the longest kept is skipped whole; the next one counts.
      {"<img " + std::string(LinkedSiteScan::maxTag, 'x') +
           R"( src="https://long.alpha/"><img src="https://after.alpha/">)",
       {"after.alpha"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page.substr(0, 120));
    LinkedSiteScan whole("shop.alpha", 1 << 16);
    EXPECT_EQ(sitesOf(whole.feed(c.page)), c.sites);
    // Passing by in two pieces split anywhere, or a byte at a time, the page gives the same.
    for (std::size_t cut = 0; cut <= c.page.size(); cut += c.page.size() > 300 ? 97 : 1) {
      LinkedSiteScan scan("shop.alpha", 1 << 16);
      Sites got = sitesOf(scan.feed(std::string_view(c.page).substr(0, cut)));
      for (auto& s : sitesOf(scan.feed(std::string_view(c.page).substr(cut)))) got.push_back(s);
      EXPECT_EQ(got, c.sites) << "split at " << cut;
    }
    LinkedSiteScan bytewise("shop.alpha", 1 << 16);
    Sites got;
    for (char ch : c.page) {
      for (auto& s : sitesOf(bytewise.feed(std::string_view(&ch, 1)))) got.push_back(s);
    }
    EXPECT_EQ(got, c.sites);
  }
  // At most maxSites sites, each told for at most maxParts parts, and only the start of a page
  // is read.
  std::string many;
  for (int i = 0; i < 20; ++i) many += "<img src=https://s" + std::to_string(i % 10) + ".alpha/>";
  LinkedSiteScan bounded("shop.alpha", 1 << 16);
  EXPECT_EQ(bounded.feed(many).size(), 2 * LinkedSiteScan::maxSites);
  std::string parts;
  for (int i = 0; i < 10; ++i) parts += "<img src=https://s.alpha/" + std::to_string(i) + ">";
  LinkedSiteScan perSite("shop.alpha", 1 << 16);
  EXPECT_EQ(
      perSite.feed(parts),
      (std::vector<LinkedPart>{{"s.alpha", 1}, {"s.alpha", 2}, {"s.alpha", 3}, {"s.alpha", 4}}));
  LinkedSiteScan limited("shop.alpha", 30);
  EXPECT_EQ(sitesOf(limited.feed(R"(<img src="https://a.alpha/"> <img src="https://b.alpha/">)")),
            Sites{"a.alpha"});
  EXPECT_FALSE(limited.open());
}

TEST(RequestHost, TakesTheBareHost) {
  struct Case {
    std::string target;
    std::string host;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/", "Shop.Alpha.:8443", "shop.alpha"},
      {"/", "  shop.alpha  ", "shop.alpha"},
      {"/", "[::1]:443", "::1"},
      {"/", "", ""},
      // A plain-http request through a proxy names the site in its target.
      {"http://Shop.Alpha:80/x?y", "ignored.alpha", "shop.alpha"},
      {"http://user@shop.alpha/", "", "shop.alpha"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.host);
    http::request_header<> req;
    req.target(c.target);
    if (!c.host.empty()) req.set(http::field::host, c.host);
    EXPECT_EQ(requestHost(req), c.want);
  }
}

TEST(OriginPolicy, ServesTheZonesButNeverThePagesOfThisComputer) {
  struct Case {
    std::string host;
    bool inZones, anyZone;  // served with the zones, and with no zones at all
  };
  const std::vector<Case> cases = {
      {"shop.zarn", true, true},
      {"Shop.Zarn.", true, true},
      {"home.fenra", true, true},
      {"checkout.fenra", true, true},
      {"x.check.fenra.zarn", true, true},
      {"outside.example", false, true},
      // Answered by the local pages or by nothing: the chain's records for them are not asked.
      {"check.fenra", false, false},
      {"sites.fenra", false, false},
      {"settings.fenra", false, false},
      {"evil.check.fenra", false, false},
      {"a.b.settings.fenra", false, false},
      {"SITES.FENRA.", false, false},
  };
  OriginPolicy zoned, open;
  zoned.Zones = {"zarn", "fenra", "zrn"};
  for (const auto& c : cases) {
    EXPECT_EQ(zoned.serves(c.host), c.inZones) << c.host;
    EXPECT_EQ(open.serves(c.host), c.anyZone) << c.host;
  }
}

// The request as the site gets it: the browser's fields in their order less this hop's, the
// forwarding ones and the ones the bridge sets, then the bridge's own.
TEST(RewriteRequest, KeepsTheSitesFieldsAndSetsTheBridgesOwn) {
  struct Case {
    std::string name;
    std::string in;  // the browser's request header
    std::string host;
    std::string want;
    bool upgrade = false;
  };
  const std::vector<Case> cases = {
      {"hop-by-hop, forwarding and Connection-named fields go",
       "GET /a?b HTTP/1.1\r\nHost: Shop.Zarn:8443\r\nAccept: */*\r\n"
       "Connection: keep-alive, X-Drop\r\nX-Drop: 1\r\nKeep-Alive: 5\r\n"
       "Proxy-Authorization: Basic eDp5\r\nX-Forwarded-For: 1.2.3.4\r\nForwarded: for=x\r\n"
       "X-Forwarded-Host: h\r\nX-Forwarded-Proto: http\r\nCookie: a=b\r\n\r\n",
       "shop.zarn",
       "GET /a?b HTTP/1.1\r\nAccept: */*\r\nCookie: a=b\r\nHost: shop.zarn\r\n"
       "X-Forwarded-Proto: https\r\nVia: 1.1 fenra-bridge\r\n"},
      {"an absolute target is sent in origin form",
       "GET http://shop.zarn/p?q HTTP/1.1\r\nHost: shop.zarn\r\n\r\n", "shop.zarn",
       "GET /p?q HTTP/1.1\r\nHost: shop.zarn\r\nX-Forwarded-Proto: https\r\nVia: 1.1 "
       "fenra-bridge\r\n"},
      {"an absolute target with a query and no path",
       "GET http://shop.zarn?q HTTP/1.1\r\nHost: shop.zarn\r\n\r\n", "shop.zarn",
       "GET /?q HTTP/1.1\r\nHost: shop.zarn\r\nX-Forwarded-Proto: https\r\nVia: 1.1 "
       "fenra-bridge\r\n"},
      {"an absolute target without a path", "GET http://shop.zarn HTTP/1.1\r\n\r\n", "shop.zarn",
       "GET / HTTP/1.1\r\nHost: shop.zarn\r\nX-Forwarded-Proto: https\r\nVia: 1.1 "
       "fenra-bridge\r\n"},
      {"the framing and Expect are the transport's, the version is 1.1",
       "POST /f HTTP/1.0\r\nHost: s.zarn\r\nContent-Length: 3\r\nExpect: 100-continue\r\n"
       "Content-Type: text/plain\r\n\r\n",
       "s.zarn",
       "POST /f HTTP/1.1\r\nContent-Type: text/plain\r\nHost: s.zarn\r\n"
       "X-Forwarded-Proto: https\r\nVia: 1.0 fenra-bridge\r\n"},
      {"Via names the hops before this one, Max-Forwards counts this one",
       "OPTIONS * HTTP/1.1\r\nHost: s.zarn\r\nVia: 1.1 corp-proxy\r\nMax-Forwards: 3\r\n\r\n",
       "s.zarn",
       "OPTIONS * HTTP/1.1\r\nHost: s.zarn\r\nX-Forwarded-Proto: https\r\n"
       "Via: 1.1 corp-proxy, 1.1 fenra-bridge\r\nMax-Forwards: 2\r\n"},
      {"TE keeps only trailers; the chunked coding is this hop's",
       "PUT / HTTP/1.1\r\nHost: s.zarn\r\nTE: deflate, trailers;q=1\r\n"
       "Transfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n",
       "s.zarn",
       "PUT / HTTP/1.1\r\nHost: s.zarn\r\nTE: trailers\r\nX-Forwarded-Proto: https\r\nVia: 1.1 "
       "fenra-bridge\r\n"},
      {"an upgrade asked for in Connection goes on",
       "GET /ws HTTP/1.1\r\nHost: s.zarn\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Key: k\r\n\r\n",
       "s.zarn",
       "GET /ws HTTP/1.1\r\nSec-WebSocket-Key: k\r\nHost: s.zarn\r\nConnection: Upgrade\r\n"
       "Upgrade: websocket\r\nX-Forwarded-Proto: https\r\nVia: 1.1 fenra-bridge\r\n",
       true},
      {"an Upgrade field that Connection does not name is dropped",
       "GET /ws HTTP/1.1\r\nHost: s.zarn\r\nUpgrade: websocket\r\n\r\n", "s.zarn",
       "GET /ws HTTP/1.1\r\nHost: s.zarn\r\nX-Forwarded-Proto: https\r\nVia: 1.1 fenra-bridge\r\n"},
      {"an IPv6 address in brackets", "GET / HTTP/1.1\r\nHost: [::1]:443\r\n\r\n", "::1",
       "GET / HTTP/1.1\r\nHost: [::1]\r\nX-Forwarded-Proto: https\r\nVia: 1.1 fenra-bridge\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::request_parser<http::empty_body> parser;
    boost::system::error_code ec;
    parser.put(asio::buffer(c.in), ec);
    ASSERT_TRUE(parser.is_header_done()) << ec.message();
    bool upgrade = !c.upgrade;
    std::string wire;
    appendRequestHead(wire, rewriteRequest(parser.get(), c.host, upgrade));
    EXPECT_EQ(wire, c.want);
    EXPECT_EQ(upgrade, c.upgrade);
  }
}

TEST(SpkiOfCertificate, IsTheKeyAsEncoded) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  const std::string certDer(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  der = nullptr;
  const int k = i2d_PUBKEY(key, &der);
  const std::string spkiDer(reinterpret_cast<char*>(der), static_cast<std::size_t>(k));
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);

  auto spki = spkiOfCertificate(certDer);
  ASSERT_TRUE(spki.has_value());
  EXPECT_EQ(*spki, spkiDer);
  // Cut, empty or foreign bytes are unreadable, never a crash.
  for (const std::string& bad : {certDer.substr(0, certDer.size() / 2), std::string(),
                                 std::string("\x30\x84\xff\xff\xff\xff", 6), spkiDer}) {
    EXPECT_FALSE(spkiOfCertificate(bad).has_value());
  }
}

TEST(ConnectionExecutor, AStrandUnlessOneThreadRunsTheContext) {
  using Strand = asio::strand<asio::any_io_executor>;
  asio::io_context shared, single;
  markOneThread(single);
  const asio::any_io_executor sharedEx = shared.get_executor(), singleEx = single.get_executor();
  EXPECT_NE(connectionExecutor(sharedEx).target<Strand>(), nullptr);
  const auto own = connectionExecutor(singleEx);
  EXPECT_EQ(own.target<Strand>(), nullptr);
  EXPECT_TRUE(own == singleEx);
  // A listener that is itself on a strand still gives each connection a strand of its own.
  EXPECT_NE(connectionExecutor(asio::make_strand(singleEx)).target<Strand>(), nullptr);
}

}  // namespace
}  // namespace fenra::bridge
