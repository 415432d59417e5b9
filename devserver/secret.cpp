/*
 * Wraps OpenSSL's random generator, constant-time comparison and SHA-256 as functions that share
 * no state. Both generators return an Error with OpenSSL's own text as soon as RAND_bytes reports
 * anything but 1, so a partial value never reaches the caller.
 */
#include "devserver/secret.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <vector>

namespace tavi::devserver {
namespace {

Error randError() {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return Error{"OpenSSL", 0, text};
}

}  // namespace

Result<std::string> randomHex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return std::unexpected(randError());
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (unsigned char b : raw) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0x0F]);
    }
    // A plain memset just before the vector is freed could be optimised away; OPENSSL_cleanse is
    // not.
    OPENSSL_cleanse(raw.data(), raw.size());
    return out;
}

Result<std::string> randomDigits(std::size_t count) {
    std::string out;
    while (out.size() < count) {
        unsigned char b = 0;
        if (RAND_bytes(&b, 1) != 1) return std::unexpected(randError());
        // 250 is the largest multiple of ten a byte can reach; with 250 to 255 let in, 0 to 5
        // would each have 26 chances in 256 and 6 to 9 only 25.
        if (b >= 250) continue;  // rejection keeps the ten digits equally likely
        out.push_back(static_cast<char>('0' + b % 10));
    }
    return out;
}

bool secretEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string secretDigest(std::string_view secret) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace tavi::devserver
