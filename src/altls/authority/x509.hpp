// OpenSSL objects with owners, and the certificate encodings the authority and the trust stores
// share.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/crypto.hpp"
#include "common/error.hpp"
#include "common/openssl_ptr.hpp"

namespace fenra::authority {

using X509Ptr = OpenSslPtr<X509, X509_free>;
using PkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;

// An error carrying OpenSSL's own text for the last failure of this thread: "what: <reasons>".
// Empties the thread's OpenSSL error queue.
Error opensslError(std::string_view what);

// A certificate from DER; trailing bytes after the certificate are an error.
fenra::Result<X509Ptr> parseCertDER(std::string_view der);
fenra::Result<Bytes> certDER(const X509* cert);
// A private key from an SEC 1 ECPrivateKey structure (DER).
fenra::Result<PkeyPtr> parseECKeyDER(std::string_view der);
// The key as one "EC PRIVATE KEY" PEM block (SEC 1, curve named inside).
fenra::Result<std::string> ecKeyPEM(const EVP_PKEY* key);

// One PEM block with its type and its decoded bytes.
struct PemBlock {
  std::string type;
  Bytes bytes;
};
// The first PEM block of the text; none when the text holds no readable block.
std::optional<PemBlock> firstPemBlock(std::string_view text);
// Bytes as one PEM block of the type, 64 characters a line.
std::string pemEncode(std::string_view type, std::string_view bytes);

// SHA-256 of the DER as 64 lower-case hex digits.
std::string fingerprint(const X509* cert);
// SHA-1 of the DER as 40 upper-case hex digits.
std::string thumbprint(const X509* cert);
// SHA-256 of the DER SubjectPublicKeyInfo in standard Base64 with padding.
std::string spkiHash(const X509* cert);
// The first common name of the subject; empty when there is none.
std::string commonName(const X509* cert);

}  // namespace fenra::authority
