#include "support/x509_forge.hpp"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

namespace fenra::test {

namespace {
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

X509Ptr parse(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

bool addConf(X509* x, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}
}  // namespace

std::string forgeLeafDER(std::string_view san, const X509* issuer, EVP_PKEY* issuerKey) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  X509Ptr x(X509_new());
  EXPECT_TRUE(key && x);
  if (!key || !x) return {};
  const std::time_t now = std::time(nullptr);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 4242);
  X509_set_version(x.get(), X509_VERSION_3);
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
  unsigned char* out = nullptr;
  const int n = i2d_X509(x.get(), &out);
  EXPECT_GT(n, 0);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

int verifyChain(std::string_view rootDER, std::string_view interDER, std::string_view leafDER,
                std::string_view host) {
  X509Ptr root = parse(rootDER);
  X509Ptr inter = parse(interDER);
  X509Ptr leaf = parse(leafDER);
  if (!root || !inter || !leaf) return X509_V_ERR_UNSPECIFIED;
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root.get());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  sk_X509_push(untrusted, inter.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf.get(), untrusted);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  if (!host.empty()) {
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), host.data(), host.size());
  }
  const int ok = X509_verify_cert(ctx);
  const int code = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  return code;
}

}  // namespace fenra::test
