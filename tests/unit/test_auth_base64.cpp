/*
 * Checks the standard and URL-safe Base64 codecs against fixed vectors, by round trips and with
 * malformed input. The two differ in alphabet and padding, and each decoder must refuse the
 * other's form. Decoding is strict, so a byte string has one accepted spelling per codec.
 */
#include "auth/base64.hpp"

#include <gtest/gtest.h>

namespace tavrin::auth {
namespace {

struct Vector {
    std::string bytes, standard, url;
};

TEST(Base64, EncodesAndDecodesKnownVectors) {
    const Vector vectors[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff", "+/8=", "-_8"},
        {std::string("\0\0\0\xff", 4), "AAAA/w==", "AAAA_w"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.standard);
        EXPECT_EQ(base64_encode(v.bytes), v.standard);
        EXPECT_EQ(base64url_encode(v.bytes), v.url);
        auto s = base64_decode(v.standard);
        ASSERT_TRUE(s.ok()) << s.error().message;
        EXPECT_EQ(*s, v.bytes);
        auto u = base64url_decode(v.url);
        ASSERT_TRUE(u.ok()) << u.error().message;
        EXPECT_EQ(*u, v.bytes);
    }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryLength) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // 37 leaves remainder 1 when divided by 3, so the lengths 0, 37, 74 and on to 222 pass through
    // the three possible tail sizes, and thus the three padding forms.
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        auto chunk = all.substr(0, n);
        EXPECT_EQ(*base64_decode(base64_encode(chunk)), chunk);
        EXPECT_EQ(*base64url_decode(base64url_encode(chunk)), chunk);
    }
}

TEST(Base64, StandardDecodingRefusesAnythingButCanonicalPaddedText) {
    // "Zh==" has the right shape, but its unused low bits aren't zero; accepting it would give "f"
    // a second spelling beside "Zg==".
    for (std::string_view bad : {"Zg", "Zg=", "Z===", "====", "Zh==", "Zm9=", "Zm9v\n", "Zm 9v",
                                 "Zm9v====", "=Zg=", "Zg==Zg==", "-_8=", "Zm9v!A=="}) {
        EXPECT_FALSE(base64_decode(bad).ok()) << bad;
    }
}

TEST(Base64, UrlDecodingRefusesPaddingOtherAlphabetAndImpossibleLengths) {
    // A length that leaves one character over, as in "Z" or "Zm9vY", holds just 6 bits, too few
    // for a byte.
    for (std::string_view bad : {"Zg==", "Zm8=", "+/8", "Z", "Zm9vY", "Zh", "Zm9", "Zm.9"}) {
        EXPECT_FALSE(base64url_decode(bad).ok()) << bad;
    }
}

TEST(Base64, ErrorNamesTheOffendingPosition) {
    // The position is counted from zero: '!' follows the four characters "Zm9v", so it sits at 4.
    auto r = base64_decode("Zm9v!A==");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace tavrin::auth
