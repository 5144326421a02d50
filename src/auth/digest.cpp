/*
 * Computes SHA-256 digests and HMACs through OpenSSL, returning raw bytes in a std::string that
 * hex_lower can make printable. Each thread that calls hmac owns one KeyedMac, which stays keyed
 * between calls and is rebuilt only when the key or algorithm changes. No state is shared between
 * threads, so no lock is needed.
 */
#include "auth/digest.hpp"

#include <climits>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/sha.h>

namespace tavrin::auth {

namespace {

}  // namespace

std::string hex_lower(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Taken as unsigned char so that bytes from 0x80 up do not shift to a negative index. Each
    // byte gives two digits: 0x0a becomes "0a".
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

namespace {

const char* digest_name(HashAlg alg) {
    switch (alg) {
        case HashAlg::sha256:
            return "SHA256";
        case HashAlg::sha384:
            return "SHA384";
        case HashAlg::sha512:
            return "SHA512";
    }
    return "SHA256";
}

// One keyed HMAC context per thread, re-initialised for each message: the
// key schedule and the algorithm lookup are paid once, not per token.
class KeyedMac {
  public:
    // Both free functions accept null, so an object that never signed is destroyed without
    // trouble.
    ~KeyedMac() {
        EVP_MAC_CTX_free(ctx_);
        EVP_MAC_free(mac_);
    }

    // `out` must have room for EVP_MAX_MD_SIZE bytes; `len` receives the number written.
    bool sign(HashAlg alg, std::string_view key, std::string_view data, unsigned char* out,
              std::size_t& len) {
        if (!ready(alg, key)) return false;
        // A null key restarts the MAC under the key the context already holds, so nothing of the
        // previous message enters this one.
        if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) return false;
        if (EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size()) != 1)
            return false;
        return EVP_MAC_final(ctx_, out, &len, EVP_MAX_MD_SIZE) == 1;
    }

  private:
    // Makes ctx_ match the algorithm and key. alg_ and key_ change only once keying succeeded, and
    // a failure leaves ctx_ null, so the shortcut below cannot accept a half-built context and the
    // next call tries again.
    bool ready(HashAlg alg, std::string_view key) {
        if (ctx_ && alg == alg_ && key == key_) return true;
        if (!mac_ && !(mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr))) return false;
        EVP_MAC_CTX_free(ctx_);
        ctx_ = EVP_MAC_CTX_new(mac_);
        if (!ctx_) return false;
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(digest_name(alg)), 0),
            OSSL_PARAM_construct_end()};
        // An empty key still needs a valid address.
        static const unsigned char kEmpty = 0;
        // To EVP_MAC_init a null key means "keep the present one", which a fresh context lacks.
        const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
        if (EVP_MAC_init(ctx_, k, key.size(), params) != 1) {
            EVP_MAC_CTX_free(ctx_);
            ctx_ = nullptr;
            return false;
        }
        alg_ = alg;
        key_.assign(key);
        return true;
    }

    EVP_MAC* mac_ = nullptr;
    EVP_MAC_CTX* ctx_ = nullptr;
    HashAlg alg_ = HashAlg::sha256;
    // A copy, because the caller's view may be gone by the next call's comparison.
    std::string key_;
};

}  // namespace

Result<std::string> hmac(HashAlg alg, std::string_view key, std::string_view data) {
    if (key.size() > static_cast<std::size_t>(INT_MAX)) return make_error("hmac: key too long");
    // Built on the thread's first call. Calls that alternate between two keys on one thread set up
    // a new context every time.
    thread_local KeyedMac mac;
    unsigned char md[EVP_MAX_MD_SIZE];
    std::size_t len = 0;
    if (!mac.sign(alg, key, data, md, len)) return make_error("hmac: signing failed");
    return std::string(reinterpret_cast<const char*>(md), len);
}

// The size test must come first: CRYPTO_memcmp reads a.size() bytes from both sides.
bool equal_constant_time(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tavrin::auth
