// Keys and certificates made by tests: chains for the test sites and fronts, certificates made
// behind the authority's back to show what its constraints stop, and an independent chain check.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/openssl_ptr.hpp"

namespace fenra::test {

using KeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using CertPtr = OpenSslPtr<X509, X509_free>;

// A new P-256 key. The makers and readers below throw std::runtime_error when OpenSSL fails.
KeyPtr newKey();
KeyPtr keyFromPEM(std::string_view pem);
std::string keyPEM(EVP_PKEY* key);
std::string certPEM(X509* cert);
std::string certDER(X509* cert);

// What makeCert writes into a certificate besides the key and the issuer.
struct CertSpec {
  // An authority: CA:TRUE, keyCertSign and cRLSign.
  static CertSpec authority(std::string commonName);
  // A TLS server's leaf: CA:FALSE, digitalSignature and serverAuth, with the subject alternative
  // names as OpenSSL writes them ("DNS:a.test,IP:127.0.0.1"; none when empty).
  static CertSpec leaf(std::string commonName, std::string altNames = {});
  // Validity in seconds from now; a day ago to thirty days ahead unless changed.
  CertSpec& valid(long from, long to);

  std::string commonName;
  std::string altNames;
  bool ca = false;
  long notBefore = -86400;
  long notAfter = 30 * 86400;
};

// A certificate for the key with a random serial and key identifiers, signed with issuerKey
// under issuer's name, or self-signed when issuer is null.
CertPtr makeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer = nullptr,
                 EVP_PKEY* issuerKey = nullptr);

// A server leaf with the one subject alternative name san ("DNS:host", "IP:127.0.0.1",
// "email:a@b"), signed directly with issuerKey under issuer's name. Aborts the test on failure.
std::string forgeLeafDER(std::string_view san, const X509* issuer, EVP_PKEY* issuerKey);

// X509_verify_cert of the leaf against the root alone as trust anchor, with the intermediate as
// the only other certificate, for TLS servers; host is checked when non-empty. Returns the
// verification's error code (X509_V_OK when it passes).
int verifyChain(std::string_view rootDER, std::string_view interDER, std::string_view leafDER,
                std::string_view host);

}  // namespace fenra::test
