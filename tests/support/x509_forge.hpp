// Certificates made behind the authority's back, to show what its constraints stop, and an
// independent chain check.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>

namespace fenra::test {

// A server leaf with the one subject alternative name san ("DNS:host", "IP:127.0.0.1",
// "email:a@b"), signed directly with issuerKey under issuer's name. Aborts the test on failure.
std::string forgeLeafDER(std::string_view san, const X509* issuer, EVP_PKEY* issuerKey);

// X509_verify_cert of the leaf against the root alone as trust anchor, with the intermediate as
// the only other certificate, for TLS servers; host is checked when non-empty. Returns the
// verification's error code (X509_V_OK when it passes).
int verifyChain(std::string_view rootDER, std::string_view interDER, std::string_view leafDER,
                std::string_view host);

}  // namespace fenra::test
