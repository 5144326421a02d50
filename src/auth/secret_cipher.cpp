#include "auth/secret_cipher.hpp"

#include "auth/base64.hpp"
#include "auth/digest.hpp"
#include "auth/signing_secret.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace tavrin::auth {

namespace {

constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) {
    return reinterpret_cast<unsigned char*>(s.data());
}

// The AES-256 key: SHA-256 of the secret as it is now.
Result<std::string> tokenCipher() {
    auto secret = signing_secret();
    if (!secret) return secret.error();
    return sha256(*secret);
}

Error crypto_failure() {
    return make_error("cipher: internal error");
}

}  // namespace

Result<std::string> EncryptSecret(std::string_view plain) {
    if (plain.empty()) return make_error("empty secret");
    if (plain.size() > static_cast<std::size_t>(INT_MAX - kNonceSize - kTagSize)) {
        return make_error("cipher: message too large");
    }
    auto key = tokenCipher();
    if (!key) return key.error();

    std::string out(kNonceSize + plain.size() + kTagSize, '\0');
    if (RAND_bytes(bytes(out), kNonceSize) != 1) return make_error("cipher: random source failed");

    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    int tail = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(*key), bytes(out)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), bytes(out) + kNonceSize, &len, bytes(plain),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), bytes(out) + kNonceSize + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                            bytes(out) + kNonceSize + plain.size()) != 1) {
        return crypto_failure();
    }
    return base64_encode(out);
}

Result<std::string> DecryptSecret(std::string_view enciphered) {
    auto sealed = base64_decode(enciphered);
    if (!sealed) return sealed.error();
    auto key = tokenCipher();
    if (!key) return key.error();
    if (sealed->size() < static_cast<std::size_t>(kNonceSize)) {
        return make_error("ciphertext too short");
    }
    if (sealed->size() < static_cast<std::size_t>(kNonceSize + kTagSize) ||
        sealed->size() > static_cast<std::size_t>(INT_MAX)) {
        return make_error("cipher: message authentication failed");
    }

    const std::string_view all(*sealed);
    const auto nonce = all.substr(0, kNonceSize);
    const auto body = all.substr(kNonceSize, all.size() - kNonceSize - kTagSize);
    std::string tag(all.substr(all.size() - kTagSize));
    std::string plain(body.size(), '\0');

    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    int tail = 0;
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(*key), bytes(nonce)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, bytes(body),
                          static_cast<int>(body.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, bytes(tag)) != 1) {
        return crypto_failure();
    }
    // Final is where the tag is checked.
    if (EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &tail) != 1) {
        return make_error("cipher: message authentication failed");
    }
    plain.resize(static_cast<std::size_t>(len + tail));
    return plain;
}

}  // namespace tavrin::auth
