// Digests, encodings and the cryptographic random source, over OpenSSL.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fenra {

using Bytes = std::string;  // raw bytes; std::string keeps them contiguous and cheap to copy

std::string hexLower(std::string_view bytes);
std::string hexUpper(std::string_view bytes);
// The value of one hexadecimal digit of either case, or -1 when the character is none.
int hexValue(char c);
// Decodes hexadecimal of either case; empty when the length is odd or a character is not hex.
std::optional<Bytes> hexDecode(std::string_view hex);

std::string base64Std(std::string_view bytes);  // standard alphabet, with padding
std::optional<Bytes> base64Decode(std::string_view text);

Bytes sha256(std::string_view bytes);
Bytes sha1(std::string_view bytes);
inline std::string sha256Hex(std::string_view bytes) { return hexLower(sha256(bytes)); }

// Fills the buffer from the cryptographic random source; aborts the process when the source
// fails, because nothing that needs randomness can carry on safely without it.
void randomFill(std::span<unsigned char> out);
Bytes randomBytes(std::size_t n);
// n random bytes as 2n lower-case hex digits.
std::string randomHex(std::size_t n);

}  // namespace fenra
