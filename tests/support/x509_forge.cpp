/*
 * Makes keys and certificates with OpenSSL and verifies chains of them, so that tests can act as
 * their own authority. A CertSpec describes a certificate, and makeCert fills it in, adds the
 * extensions and signs last, because the signature covers all the rest. forgeLeafDER builds a leaf
 * with fixed fields around a given alternative name and reports trouble as gtest failures, where
 * makeCert throws. verifyChain takes certificates in the DER form that certDER writes.
 */
#include "support/x509_forge.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <stdexcept>
#include <utility>

#include "common/crypto.hpp"

namespace fenra::test {

namespace {

// d2i_X509 moves the pointer it is given, hence the local p. Bytes that do not parse give an empty
// CertPtr.
CertPtr parse(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return CertPtr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Passes no context, so the value cannot refer to the issuer or the subject; addExt is for those.
bool addConf(X509* x, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// An extension whose value may refer to the issuer or the subject (key identifiers).
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  // The context lets "hash" find the subject's public key and "keyid" the issuer's key identifier,
  // so the certificate's key must be set before this runs.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad certificate extension: " + value);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// Takes over the BIO and frees it. The text is copied out first, because data points into the
// BIO's own memory.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

KeyPtr newKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) throw std::runtime_error("cannot make a P-256 key");
  return KeyPtr(k);
}

KeyPtr keyFromPEM(std::string_view pem) {
  // The BIO reads pem in place, by its length, so the text needs no terminator but must stay alive
  // until the key is read.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (k == nullptr) throw std::runtime_error("cannot read a key");
  return KeyPtr(k);
}

std::string keyPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio);
}

std::string certPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  return bioText(bio);
}

std::string certDER(X509* cert) {
  unsigned char* out = nullptr;
  // With out null, OpenSSL allocates the buffer, which OPENSSL_free must release.
  const int n = i2d_X509(cert, &out);
  if (n <= 0) throw std::runtime_error("cannot encode a certificate");
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

CertSpec CertSpec::authority(std::string commonName) {
  CertSpec spec;
  spec.commonName = std::move(commonName);
  spec.ca = true;
  return spec;
}

CertSpec CertSpec::leaf(std::string commonName, std::string altNames) {
  CertSpec spec;
  spec.commonName = std::move(commonName);
  spec.altNames = std::move(altNames);
  return spec;
}

// Both are seconds from the moment makeCert runs: valid(-7200, -3600) gives a certificate that ran
// out an hour ago. Returns the spec itself, so calls can be chained.
CertSpec& CertSpec::valid(long from, long to) {
  notBefore = from;
  notAfter = to;
  return *this;
}

// Without an issuer the certificate is self-issued: its own name becomes the issuer's. Without an
// issuerKey its own key signs, whether or not an issuer is given.
CertPtr makeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  CertPtr c(X509_new());
  if (!c) throw std::runtime_error("cannot make a certificate");
  X509_set_version(c.get(), X509_VERSION_3);
  // A random serial keeps certificates of one issuer apart.
  const std::string serial = randomBytes(8);
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 8, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), spec.notBefore);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), spec.notAfter);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1,
                             -1, 0);
  // The name is copied here, so the common name must already be in it.
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : c.get();
  if (spec.ca) {
    addExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c.get(), iss, NID_key_usage, "critical,digitalSignature");
    addExt(c.get(), iss, NID_ext_key_usage, "serverAuth");
    // Alternative names are used for leaves only; those in an authority's spec have no effect.
    if (!spec.altNames.empty()) addExt(c.get(), iss, NID_subject_alt_name, spec.altNames);
  }
  addExt(c.get(), iss, NID_subject_key_identifier, "hash");
  // Copies the issuer's subject key identifier, which each certificate made here carries. A
  // self-issued one goes without.
  if (issuer) addExt(c.get(), iss, NID_authority_key_identifier, "keyid");
  if (X509_sign(c.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) {
    throw std::runtime_error("cannot sign a certificate");
  }
  return c;
}

// The san is OpenSSL's own notation, such as "DNS:example.com". The leaf's private key is dropped
// on return, so the result serves for checking a chain and not for running a server.
std::string forgeLeafDER(std::string_view san, const X509* issuer, EVP_PKEY* issuerKey) {
  const KeyPtr key = newKey();
  CertPtr x(X509_new());
  EXPECT_TRUE(x);
  if (!x) return {};
  const std::time_t now = std::time(nullptr);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 4242);
  X509_set_version(x.get(), X509_VERSION_3);
  // Valid from an hour ago until a day from now.
  ASN1_TIME_set(X509_getm_notBefore(x.get()), now - 3600);
  ASN1_TIME_set(X509_getm_notAfter(x.get()), now + 86400);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME_add_entry_by_NID(X509_get_subject_name(x.get()), NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("forged"), -1, -1, 0);
  X509_set_issuer_name(x.get(), X509_get_subject_name(issuer));
  const std::string sanText(san);
  EXPECT_TRUE(addConf(x.get(), NID_subject_alt_name, sanText.c_str()));
  EXPECT_TRUE(addConf(x.get(), NID_key_usage, "critical,digitalSignature"));
  EXPECT_TRUE(addConf(x.get(), NID_ext_key_usage, "serverAuth"));
  EXPECT_GT(X509_sign(x.get(), issuerKey, EVP_sha256()), 0);
  return certDER(x.get());
}

// Returns X509_V_OK or OpenSSL's error code. The root is the only trust anchor; the intermediate
// is merely offered for building the path. An empty host skips the name check.
int verifyChain(std::string_view rootDER, std::string_view interDER, std::string_view leafDER,
                std::string_view host) {
  CertPtr root = parse(rootDER);
  CertPtr inter = parse(interDER);
  CertPtr leaf = parse(leafDER);
  if (!root || !inter || !leaf) return X509_V_ERR_UNSPECIFIED;
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root.get());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // The stack takes no reference of its own, so inter must outlive it, and sk_X509_free below
  // frees the stack but not the certificate.
  sk_X509_push(untrusted, inter.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf.get(), untrusted);
  // Demands that the chain suits a TLS server, so a leaf whose extended key usage leaves out
  // serverAuth fails.
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  if (!host.empty()) {
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), host.data(), host.size());
  }
  const int ok = X509_verify_cert(ctx);
  // Read before the context that holds it is freed.
  const int code = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  return code;
}

}  // namespace fenra::test
