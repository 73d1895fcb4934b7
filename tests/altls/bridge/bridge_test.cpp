// The bridge's pure parts: self-link search, the site a request names, the key inside a
// certificate, the executor a connection runs on.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "altls/bridge/bridge.hpp"
#include "altls/bridge/http_server.hpp"
#include "altls/bridge/origin.hpp"

#include <boost/asio/strand.hpp>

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
  }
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
