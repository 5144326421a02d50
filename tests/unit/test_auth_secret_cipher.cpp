/*
 * Checks the encryption of stored secrets under a key that follows the JWT_SECRET environment
 * variable. Fixtures from another implementation fix the format, round trips confirm that both
 * directions agree, and altered texts must fail with a set message. The variable is read during
 * the call, so each test sets it before it encrypts or decrypts.
 */
#include "auth/base64.hpp"
#include "auth/secret_cipher.hpp"
#include "unit/fixtures/fixture_file.hpp"
#include "unit/fixtures/scoped_env.hpp"

#include <gtest/gtest.h>

namespace tavrin::auth {
namespace {

constexpr const char* kSecret = "unit-test secret";

TEST(SecretCipher, DeciphersTextsMadeByAnotherImplementation) {
    const auto fixtures = test::load_fixture("cipher_fixtures.json");
    ASSERT_TRUE(fixtures.is_object());
    test::ScopedEnv secret("JWT_SECRET", std::string(fixtures.at("secret").as_string()));
    for (const auto& c : fixtures.at("cases").as_array()) {
        auto plain = DecryptSecret(c.at("enciphered").as_string());
        ASSERT_TRUE(plain.ok()) << plain.error().message;
        EXPECT_EQ(*plain, c.at("plain").as_string());
    }
}

TEST(SecretCipher, RoundTripsWithAFreshNonceEachTime) {
    test::ScopedEnv secret("JWT_SECRET", kSecret);
    // The explicit length 10 keeps the bytes after the embedded NUL; without it the string would
    // end at "nul".
    for (const std::string& plain :
         {std::string("x"), std::string("ghp_abcdef0123456789"), std::string("có dấu"),
          std::string("nul\0inside", 10), std::string(5000, 'z')}) {
        auto a = EncryptSecret(plain);
        auto b = EncryptSecret(plain);
        ASSERT_TRUE(a.ok() && b.ok());
        // Equal plain texts must give different results, since a repeated nonce under one key
        // would show that two stored secrets are the same.
        EXPECT_NE(*a, *b);
        // The decoded layout is a 12-byte nonce, the ciphertext at the same length as the plain
        // text, and a 16-byte tag, so "x" takes 29 bytes.
        EXPECT_EQ(base64_decode(*a)->size(), 12 + plain.size() + 16);
        EXPECT_EQ(*DecryptSecret(*a), plain);
        EXPECT_EQ(*DecryptSecret(*b), plain);
    }
}

TEST(SecretCipher, RefusesEmptyPlainText) {
    test::ScopedEnv secret("JWT_SECRET", kSecret);
    auto r = EncryptSecret("");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "empty secret");
}

TEST(SecretCipher, RefusesTextsThatDoNotDecipher) {
    test::ScopedEnv secret("JWT_SECRET", kSecret);
    auto sealed = EncryptSecret("ghp_token");
    ASSERT_TRUE(sealed.ok());
    const std::string raw = *base64_decode(*sealed);
    // Copies the sealed bytes and flips the lowest bit of one of them, leaving valid Base64 of the
    // right length so that just the authentication can fail.
    auto flipped = [&](std::size_t at) {
        std::string s = raw;
        s[at] = static_cast<char>(s[at] ^ 0x01);
        return base64_encode(s);
    };
    // The error depends on how far decoding gets. The space at index 3 stops Base64; 11 bytes
    // can't hold the nonce; 12 bytes pass that check with nothing behind the nonce and then fail
    // authentication, as does a text short of one tag byte.
    const std::pair<std::string, std::string> cases[] = {
        {"not base64!", "illegal base64 data at input byte 3"},
        {base64_encode(raw.substr(0, 11)), "ciphertext too short"},
        {base64_encode(raw.substr(0, 12)), "cipher: message authentication failed"},
        {base64_encode(raw.substr(0, raw.size() - 1)), "cipher: message authentication failed"},
        {flipped(0), "cipher: message authentication failed"},               // nonce
        {flipped(12), "cipher: message authentication failed"},              // ciphertext
        {flipped(raw.size() - 1), "cipher: message authentication failed"},  // tag
    };
    for (const auto& [text, error] : cases) {
        auto r = DecryptSecret(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().message, error) << text;
    }
}

TEST(SecretCipher, KeyFollowsTheCurrentSecret) {
    std::string sealed;
    {
        test::ScopedEnv secret("JWT_SECRET", kSecret);
        sealed = *EncryptSecret("ghp_token");
    }
    {
        // A changed secret makes texts sealed earlier unreadable, so they have to be encrypted
        // again after a rotation.
        test::ScopedEnv secret("JWT_SECRET", "rotated");
        EXPECT_FALSE(DecryptSecret(sealed).ok());
    }
    // An empty secret counts as not set in both directions, instead of yielding a key derived from
    // nothing.
    test::ScopedEnv secret("JWT_SECRET", "");
    auto enc = EncryptSecret("ghp_token");
    ASSERT_FALSE(enc.ok());
    EXPECT_EQ(enc.error().message, "JWT_SECRET is not set");
    EXPECT_FALSE(DecryptSecret(sealed).ok());
}

}  // namespace
}  // namespace tavrin::auth
