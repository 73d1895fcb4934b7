// A real TLS client hello, as OpenSSL's client writes it, for tests that feed one by hand.
#pragma once

#include <string>

namespace fenra::test {

// The bytes of the first flight of an OpenSSL client asking for serverName (no SNI extension
// when empty). Aborts the test on failure.
std::string clientHelloBytes(const std::string& serverName);

}  // namespace fenra::test
