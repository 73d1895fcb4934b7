/*
 * Converts certificates and EC keys between DER, PEM and OpenSSL's objects, and derives the
 * digests and the name that identify a certificate. The parsers hand back owning pointers, and the
 * encoders copy OpenSSL's output into ordinary strings. The conversions that can fail empty the
 * thread's error queue first, so that opensslError, which drains it, reports this call's failures
 * and no older ones.
 */
#include "altls/authority/x509.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace fenra::authority {

namespace {

using BioPtr = OpenSslPtr<BIO, BIO_free>;

// The data pointer leads into the BIO's own memory, so the text is copied out while the BIO still
// lives.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

Error opensslError(std::string_view what) {
  std::string reasons;
  unsigned long code = 0;
  // ERR_get_error removes the oldest entry, so the reasons read in the order they arose and the
  // queue ends up empty.
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!reasons.empty()) reasons += "; ";
    reasons += buf;
  }
  if (reasons.empty()) reasons = "OpenSSL gave no reason";
  return Error(std::string(what) + ": " + reasons);
}

fenra::Result<X509Ptr> parseCertDER(std::string_view der) {
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return fail(opensslError("x509"));
  // d2i_X509 moved p past what it parsed: a 900-byte certificate with one newline after it leaves
  // p one byte short of the end, and is refused.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return fail(Error("x509: trailing data after the certificate"));
  }
  return cert;
}

fenra::Result<Bytes> certDER(const X509* cert) {
  ERR_clear_error();
  unsigned char* out = nullptr;
  // Given a null out, i2d_X509 allocates the buffer itself; the caller must release it with
  // OPENSSL_free once it is copied.
  const int n = i2d_X509(cert, &out);
  if (n <= 0) return fail(opensslError("encode certificate"));
  Bytes der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

fenra::Result<PkeyPtr> parseECKeyDER(std::string_view der) {
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PkeyPtr key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
  if (!key) return fail(opensslError("ec private key"));
  return key;
}

fenra::Result<std::string> ecKeyPEM(const EVP_PKEY* key) {
  ERR_clear_error();
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return fail(opensslError("encode key"));
  // The traditional form of an EC key is the SEC 1 ECPrivateKey with its curve named inside.
  if (PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) !=
      1) {
    return fail(opensslError("encode key"));
  }
  return bioText(bio.get());
}

std::optional<PemBlock> firstPemBlock(std::string_view text) {
  ERR_clear_error();
  // The BIO reads the text in place, so the text must stay alive until the block is read.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    // Finding no block is an ordinary outcome here, so its error must not linger in the queue.
    ERR_clear_error();
    return std::nullopt;
  }
  PemBlock block{name, Bytes(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

std::string pemEncode(std::string_view type, std::string_view bytes) {
  const std::string b64 = base64Std(bytes);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  // append stops at the end of b64, so 100 characters give a line of 64 and one of 36.
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

// Empty when the certificate cannot be encoded.
std::string fingerprint(const X509* cert) {
  const auto der = certDER(cert);
  return der ? sha256Hex(*der) : std::string();
}

std::string thumbprint(const X509* cert) {
  const auto der = certDER(cert);
  return der ? hexUpper(sha1(*der)) : std::string();
}

// Hashes the public key structure alone, so a certificate reissued with the same key keeps this
// value while its fingerprint changes. Empty on failure.
std::string spkiHash(const X509* cert) {
  unsigned char* out = nullptr;
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &out);
  if (n <= 0) {
    ERR_clear_error();
    return std::string();
  }
  const std::string digest =
      sha256(std::string_view(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n)));
  OPENSSL_free(out);
  return base64Std(digest);
}

std::string commonName(const X509* cert) {
  const X509_NAME* name = X509_get_subject_name(cert);
  // A start of -1 makes the search include the first entry; a negative result means there is no
  // common name.
  const int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return std::string();
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  // Takes the stored length rather than stopping at a NUL, and copies the bytes in whatever string
  // encoding the certificate uses.
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

}  // namespace fenra::authority
