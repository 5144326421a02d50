/*
 * Checks password hashing and verification, the random hex generators and SHA-256. Verification is
 * tried first against hashes made elsewhere, so that HashPassword and CheckPassword can't merely
 * agree with each other on a shared mistake. Later tests feed HashPassword's output back into
 * CheckPassword and cover inputs that bcrypt would cut short.
 */
#include "auth/digest.hpp"
#include "auth/password.hpp"
#include "unit/fixtures/fixture_file.hpp"

#include <gtest/gtest.h>

namespace tavrin::auth {
namespace {

// "$2a$10$" and 53 characters of bcrypt's Base64 alphabet (22 of salt, 31 of hash).
bool is_2a_cost10_hash(const std::string& s) {
    constexpr std::string_view kAlphabet =
        "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // The 60 characters are the 7 of the prefix plus 53; the search starts at offset 7 because '$'
    // isn't in the alphabet.
    return s.size() == 60 && s.starts_with("$2a$10$") &&
           s.find_first_not_of(kAlphabet, 7) == std::string::npos;
}

// An empty text passes too, so callers check the length separately.
bool is_lower_hex(const std::string& s) {
    return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(CheckPassword, AcceptsHashesFromAnotherImplementation) {
    const auto fixtures = test::load_fixture("bcrypt_fixtures.json");
    ASSERT_TRUE(fixtures.is_object());
    for (const auto& c : fixtures.at("cases").as_array()) {
        const std::string hash(c.at("hash").as_string());
        const std::string password(c.at("password").as_string());
        SCOPED_TRACE(hash);
        EXPECT_TRUE(CheckPassword(hash, password));
        EXPECT_FALSE(CheckPassword(hash, password + "!"));
        // substr(1) throws on an empty string, so the case with the first character removed needs
        // a password of at least one byte.
        if (!password.empty()) {
            EXPECT_FALSE(CheckPassword(hash, password.substr(1)));
        }
    }
}

// The vectors span the prefixes 2a, 2b and 2y, an empty password, and bytes above 0x7f, which give
// a wrong hash if they are sign-extended while the key is built.
TEST(CheckPassword, AcceptsPublishedVectors) {
    const std::pair<const char*, std::string> vectors[] = {
        {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
        {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*"},
        {"$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", "U*U*U"},
        {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy", ""},
        {"$2y$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", "\xff\xff\xa3"},
        {"$2b$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", "\xff\xff\xa3"},
    };
    for (const auto& [hash, password] : vectors) EXPECT_TRUE(CheckPassword(hash, password)) << hash;
}

TEST(CheckPassword, RefusesMalformedHashesAndOtherSchemes) {
    // A valid hash of "U*U". The damaged variants below are cut from it, so each refusal comes
    // from the damage and not from a wrong password.
    const std::string good = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
    const std::string bad[] = {
        "",
        "U*U",
        good.substr(0, 59),
        good + "x",
        "$2x$" + good.substr(4),     // the old buggy variant
        "$2a$99$" + good.substr(7),  // cost out of range
        "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOe!",
        // Right password, but a crypt scheme a staff hash never uses.
        "$6$saltsalt$pauPrmdmG4BTE9h2HPmywiw152IFch6BJCEsaY6D.PLTfpV8sqvXwWdyfsgVgozkYH9B80bAip/"
        "08R2BPH2xk/",
        "$1$saltsalt$6SNdNaZLKst2LlSm7oPPL1",
    };
    for (const auto& hash : bad) {
        // Hashes starting with "$2" are tried with "U*U" and the rest with "pw", which keeps the
        // crypt-scheme rows paired with their right password.
        EXPECT_FALSE(CheckPassword(hash, hash.starts_with("$2") ? "U*U" : "pw")) << hash;
    }
}

TEST(HashPassword, WritesVersion2aCost10AndVerifies) {
    auto h1 = HashPassword("mật khẩu mới");
    auto h2 = HashPassword("mật khẩu mới");
    ASSERT_TRUE(h1.ok()) << h1.error().message;
    ASSERT_TRUE(h2.ok()) << h2.error().message;
    EXPECT_TRUE(is_2a_cost10_hash(*h1)) << *h1;
    EXPECT_NE(*h1, *h2);  // fresh salt
    EXPECT_TRUE(CheckPassword(*h1, "mật khẩu mới"));
    EXPECT_FALSE(CheckPassword(*h1, "mật khẩu cũ"));
}

// 72 bytes is the most bcrypt takes in. HashPassword reports an error at 73 instead of cutting the
// password, and CheckPassword must refuse the longer one too, or p72 with anything added would
// open the same account.
TEST(HashPassword, TakesSeventyTwoBytesAndRefusesMore) {
    const std::string p72(72, 'p');
    auto h = HashPassword(p72);
    ASSERT_TRUE(h.ok()) << h.error().message;
    EXPECT_TRUE(CheckPassword(*h, p72));
    // bcrypt itself would ignore the 73rd byte; such a password must not match.
    EXPECT_FALSE(CheckPassword(*h, p72 + "q"));

    auto too_long = HashPassword(p72 + "q");
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error().message, "bcrypt: password length exceeds 72 bytes");
}

// Code that reads a password as a C string stops at the NUL and sees "abc\0def" as "abc". Both
// directions are tested: such a password can't be hashed, and it doesn't match the hash of "abc".
// The explicit length 7 keeps the bytes after the NUL in the string.
TEST(HashPassword, RefusesNulSoThatAPrefixCannotMatch) {
    EXPECT_FALSE(HashPassword(std::string("abc\0def", 7)).ok());
    auto h = HashPassword("abc");
    ASSERT_TRUE(h.ok());
    EXPECT_FALSE(CheckPassword(*h, std::string("abc\0def", 7)));
}

// The argument counts digits, not bytes, and is raised to at least 8, so -3 and 4 both give 8. The
// odd 13 shows that the length isn't rounded to whole bytes.
TEST(RandomPassword, HasAtLeastEightLowercaseHexDigits) {
    const std::pair<int, std::size_t> cases[] = {{-3, 8},  {4, 8},   {8, 8},
                                                 {12, 12}, {13, 13}, {64, 64}};
    for (const auto& [n, len] : cases) {
        const auto p = RandomPassword(n);
        EXPECT_EQ(p.size(), len) << n;
        EXPECT_TRUE(is_lower_hex(p)) << p;
    }
    EXPECT_NE(RandomPassword(12), RandomPassword(12));
}

// Here the argument counts bytes, unlike RandomPassword: 24 bytes make 48 digits, there is no
// minimum, and 0 gives an empty text.
TEST(RandomToken, HasTwoLowercaseHexDigitsPerByte) {
    const auto t = RandomToken(24);
    EXPECT_EQ(t.size(), 48u);
    EXPECT_TRUE(is_lower_hex(t)) << t;
    EXPECT_NE(t, RandomToken(24));
    EXPECT_EQ(RandomToken(0), "");
}

TEST(Sha256Hex, MatchesKnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tavrin::auth
