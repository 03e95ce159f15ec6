// The hashes kelvaro-server keeps instead of texts: SHA-256 of a command line (to recognise a
// resend without storing the line again) and HMAC-SHA-256 of a client's secret under the
// server's key (so that the database never holds a secret). OpenSSL's libcrypto does the work;
// the storage rules and the service call these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kvcrypto {

// Lower-case hexadecimal, 64 digits.
std::string sha256Hex(std::string_view data);
std::string hmacSha256Hex(std::string_view key, std::string_view data);

// Lower-case hexadecimal of any bytes.
std::string hexOf(std::string_view bytes);

// `count` bytes from the system's random source; throws std::runtime_error when it fails.
std::string randomBytes(std::size_t count);

}  // namespace kvcrypto
