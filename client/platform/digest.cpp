/*
 * Hashes a byte string with OpenSSL's one-shot EVP_Digest and spells the result as lowercase
 * hexadecimal, two digits per digest byte.
 */
#include "platform/digest.h"

#include <openssl/evp.h>

#include "platform/errors.h"

namespace velmo {

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw SystemError("compute a SHA-256 digest");
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first, so a byte 0xA7 becomes "a7".
        text.push_back(HEX[digest[i] >> 4]);
        text.push_back(HEX[digest[i] & 0x0F]);
    }
    return text;
}

}  // namespace velmo
