// Connection errors as the fronts report them: Asio and OpenSSL codes turned into Errors of
// kinds that the handshake classification and the error page recognise.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>

#include "common/error.hpp"

namespace fenra::bridge {

// Roots of the connection errors the handshake classification needs to recognise.
inline constexpr Kind remoteError{"remote error"};
inline constexpr Kind connEOF{"EOF"};
inline constexpr Kind connUnexpectedEOF{"unexpected EOF"};
inline constexpr Kind connClosed{"use of closed network connection"};

// An Asio or TLS error as an Error of the kinds above where one fits.
Error connError(const boost::system::error_code& ec);

// OpenSSL's reason for an error code: "tlsv1 alert unknown ca" out of
// "error:0A000418:SSL routines::tlsv1 alert unknown ca".
std::string tlsReason(unsigned long code);

}  // namespace fenra::bridge
