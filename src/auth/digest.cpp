#include "auth/digest.hpp"

#include <climits>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace tavrin::auth {

namespace {

const EVP_MD* md_of(HashAlg alg) {
    switch (alg) {
        case HashAlg::sha256:
            return EVP_sha256();
        case HashAlg::sha384:
            return EVP_sha384();
        case HashAlg::sha512:
            return EVP_sha512();
    }
    return nullptr;
}

}  // namespace

std::string hex_lower(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0xf];
    }
    return out;
}

std::string sha256(std::string_view bytes) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
    return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

std::string sha256_hex(std::string_view bytes) {
    return hex_lower(sha256(bytes));
}

Result<std::string> hmac(HashAlg alg, std::string_view key, std::string_view data) {
    if (key.size() > static_cast<std::size_t>(INT_MAX)) return make_error("hmac: key too long");
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // HMAC() takes a null key pointer as "no key"; an empty key still needs a
    // valid address.
    static const unsigned char kEmpty = 0;
    const void* key_ptr = key.empty() ? &kEmpty : static_cast<const void*>(key.data());
    if (HMAC(md_of(alg), key_ptr, static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), md,
             &len) == nullptr) {
        return make_error("hmac: signing failed");
    }
    return std::string(reinterpret_cast<const char*>(md), len);
}

bool equal_constant_time(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tavrin::auth
