/*
 * Wraps OpenSSL's digest, HMAC and random calls. Digests leave as hexadecimal text made by one
 * shared helper, random bytes leave raw, and a call that reports failure becomes an exception
 * instead of a result.
 */
#include "server/crypto/Digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace kvcrypto {

namespace {

std::string hex(const unsigned char* bytes, unsigned length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(std::size_t(length) * 2);
    for (unsigned i = 0; i < length; ++i) {
        // The high half comes first, so 0xAF becomes "af".
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

}  // namespace

std::string hexOf(std::string_view bytes) {
    return hex(reinterpret_cast<const unsigned char*>(bytes.data()), unsigned(bytes.size()));
}

std::string sha256Hex(std::string_view data) {
    // Room for the library's longest digest; the call sets length to the 32 bytes SHA-256 fills,
    // and just those are turned into text.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return hex(digest, length);
}

std::string hmacSha256Hex(std::string_view key, std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (HMAC(EVP_sha256(), key.data(), int(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest,
             &length) == nullptr)
        throw std::runtime_error("HMAC-SHA-256 failed");
    return hex(digest, length);
}

std::string randomBytes(std::size_t count) {
    // Sized up front because the bytes are written in place; they may include zeros, so the length
    // must come from size().
    std::string out(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(count)) != 1)
        throw std::runtime_error("the system's random source failed");
    return out;
}

}  // namespace kvcrypto
