/*
 * Checks the staff session tokens: signing, issuing, parsing and the claim rules beneath them.
 * IssueToken and ParseToken read JWT_SECRET from the environment, while SignHS256 takes its key as
 * an argument, which lets tests build tokens with chosen times. Fixtures made by PyJWT tie the
 * format to an independent implementation. The last tests call the time and number helpers
 * directly, with fixed instants in place of the clock.
 */
#include "auth/base64.hpp"
#include "auth/digest.hpp"
#include "auth/jwt.hpp"
#include "auth/token.hpp"
#include "core/time.hpp"
#include "unit/fixtures/fixture_file.hpp"
#include "unit/fixtures/scoped_env.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <limits>

namespace tavrin::auth {
namespace {

namespace json = boost::json;
using std::chrono::microseconds;
using std::chrono::seconds;

constexpr const char* kSecret = "unit-test secret";

// The microseconds are added to the seconds, also before 1970: at(-1, 1) is one microsecond after
// second -1, not before it.
Time at(std::int64_t secs, std::int64_t micros = 0) {
    return Time(seconds(secs) + microseconds(micros));
}

std::int64_t now_seconds() {
    return std::chrono::floor<seconds>(now()).time_since_epoch().count();
}

// Makes claims with chosen times, so that expired tokens can be signed without waiting or moving
// the clock.
json::object staff_claims(std::int64_t iat, std::int64_t exp) {
    return {{"staffId", 7}, {"email", "gv@truong.vn"}, {"exp", exp}, {"iat", iat}};
}

TEST(ParseToken, AgreesWithTokensMadeByPyJwt) {
    const auto fixtures = test::load_fixture("jwt_fixtures.json");
    ASSERT_TRUE(fixtures.is_object());
    test::ScopedEnv secret("JWT_SECRET", std::string(fixtures.at("secret").as_string()));
    for (const auto& v : fixtures.at("cases").as_array()) {
        const auto& c = v.as_object();
        SCOPED_TRACE(std::string(c.at("name").as_string()));
        auto parsed = ParseToken(c.at("token").as_string());
        // Refused cases end here, because a failed result has no claims to compare.
        if (!c.at("valid").as_bool()) {
            EXPECT_FALSE(parsed.ok());
            continue;
        }
        ASSERT_TRUE(parsed.ok()) << parsed.error().message;
        EXPECT_EQ(parsed->staff_id, c.at("staffId").to_number<std::uint64_t>());
        EXPECT_EQ(parsed->email, c.at("email").as_string());
    }
}

TEST(SignHS256, WritesTheSameBytesAsPyJwt) {
    const auto fixtures = test::load_fixture("jwt_fixtures.json");
    ASSERT_TRUE(fixtures.is_object());
    const auto& first = fixtures.at("cases").at(0);
    // The case is picked by its position, so this stops the test if the fixture's order changes.
    ASSERT_EQ(first.at("name"), "hs256");
    // The comparison is byte for byte, so the order of the members matters as well as their
    // values: it decides the serialized text, and with it the signature.
    const json::object claims = {
        {"staffId", 42}, {"email", "gv@truong.edu.vn"}, {"exp", 4102444800}, {"iat", 1717200000}};
    auto token = SignHS256(claims, std::string(fixtures.at("secret").as_string()));
    ASSERT_TRUE(token.ok()) << token.error().message;
    EXPECT_EQ(*token, first.at("token").as_string());
}

TEST(IssueToken, CarriesExactlyTheStaffClaimsForSevenDays) {
    test::ScopedEnv secret("JWT_SECRET", kSecret);
    // The clock may tick during the call, so iat is checked against readings taken before and
    // after it instead of one exact value.
    const auto before = now_seconds();
    // The id is the largest unsigned 64-bit value; passing it through a signed integer or a double
    // on the way would change it.
    auto token = IssueToken(18446744073709551615u, "gv@truong.vn");
    const auto after = now_seconds();
    ASSERT_TRUE(token.ok()) << token.error().message;

    // A token is header, claims and signature joined by dots. The middle part starts after the
    // first dot and is dot2 - dot1 - 1 characters long.
    const auto dot1 = token->find('.');
    const auto dot2 = token->find('.', dot1 + 1);
    EXPECT_EQ(*base64url_decode(token->substr(0, dot1)), R"({"alg":"HS256","typ":"JWT"})");
    auto claims =
        json::parse(*base64url_decode(token->substr(dot1 + 1, dot2 - dot1 - 1))).as_object();
    EXPECT_EQ(claims.size(), 4u);
    const auto iat = claims.at("iat").as_int64();
    EXPECT_GE(iat, before);
    EXPECT_LE(iat, after);
    // Seven days are 7 * 24 * 3600 = 604800 seconds.
    EXPECT_EQ(claims.at("exp").as_int64(), iat + 604800);

    auto parsed = ParseToken(*token);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(parsed->staff_id, 18446744073709551615u);
    EXPECT_EQ(parsed->email, "gv@truong.vn");
    EXPECT_EQ(parsed->iat, iat);
    EXPECT_EQ(parsed->exp, iat + 604800);
    EXPECT_EQ(parsed->nbf, std::nullopt);
}

TEST(ParseToken, RefusesATokenIssuedSevenDaysAndOneSecondAgo) {
    test::ScopedEnv secret("JWT_SECRET", kSecret);
    const auto t = now_seconds();
    // Both tokens keep the seven-day span: t - 604801 + 604800 = t - 1 has passed, while the other
    // ends at t + 5. The five seconds leave room for ParseToken to read the clock later than this
    // test did.
    auto stale = SignHS256(staff_claims(t - 604801, t - 1), kSecret);
    auto fresh = SignHS256(staff_claims(t - 604795, t + 5), kSecret);
    ASSERT_TRUE(stale.ok() && fresh.ok());
    EXPECT_FALSE(ParseToken(*stale).ok());
    EXPECT_TRUE(ParseToken(*fresh).ok());
}

// The same token is refused under another secret and accepted once the first one is back, so
// neither the key nor an earlier verdict may be cached between calls.
TEST(ParseToken, ReadsTheSecretAtEveryCall) {
    std::string token;
    {
        test::ScopedEnv secret("JWT_SECRET", kSecret);
        auto issued = IssueToken(1, "a@b.vn");
        ASSERT_TRUE(issued.ok());
        token = *issued;
    }
    {
        test::ScopedEnv secret("JWT_SECRET", "rotated");
        EXPECT_FALSE(ParseToken(token).ok());
    }
    test::ScopedEnv secret("JWT_SECRET", kSecret);
    EXPECT_TRUE(ParseToken(token).ok());
}

TEST(ParseToken, EmptySecretIsNeverAKey) {
    const auto t = now_seconds();
    // Runs once with the variable set to an empty text and once with no value given; both must
    // count as no secret.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>{""}, std::optional<std::string>{}}) {
        test::ScopedEnv secret("JWT_SECRET", value);
        auto issued = IssueToken(1, "a@b.vn");
        ASSERT_FALSE(issued.ok());
        EXPECT_EQ(issued.error().message, "JWT_SECRET is not set");

        // What an empty key would have signed.
        const std::string head = base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                                 base64url_encode(json::serialize(staff_claims(t, t + 60)));
        // The signature is computed by hand because IssueToken refuses an empty secret. The claims
        // are current and the MAC is right for an empty key, so a parser that accepted such a key
        // would let this token through.
        auto mac = hmac(HashAlg::sha256, "", head);
        ASSERT_TRUE(mac.ok());
        EXPECT_FALSE(ParseToken(head + "." + base64url_encode(*mac)).ok());
    }
    EXPECT_FALSE(SignHS256(staff_claims(t, t + 60), "").ok());
    EXPECT_FALSE(VerifyHMAC("a.b.c", "", now()).ok());
}

TEST(ParseToken, RefusesTextThatIsNotAToken) {
    test::ScopedEnv secret("JWT_SECRET", kSecret);
    auto good = IssueToken(3, "a@b.vn");
    ASSERT_TRUE(good.ok());
    // The later entries add one piece to a valid token, so the addition is the sole cause of
    // refusal. ParseToken expects the bare token: neither blanks nor a "Bearer " prefix are
    // stripped.
    for (const std::string& bad : {std::string("."), std::string(".."), std::string("a.b.c"),
                                   " " + *good, *good + " ", *good + "=", "Bearer " + *good}) {
        EXPECT_FALSE(ParseToken(bad).ok()) << bad;
    }
}

// Both bounds are inclusive: a token still holds at the instant of exp and already holds at the
// instant of nbf, but not one microsecond outside. A missing claim sets no bound. The row with the
// 64-bit limits rules out converting the claims to microseconds, since multiplying them by a
// million would overflow.
TEST(CheckTimeClaims, HasNoLeewayAtEitherEnd) {
    struct Case {
        std::optional<std::int64_t> exp, nbf;
        Time now;
        bool ok;
    };
    const Case cases[] = {
        {100, {}, at(100), true},  // the instant of exp itself
        {100, {}, at(100, 1), false},
        {100, {}, at(99, 999999), true},
        {-1, {}, at(-1), true},  // instants before 1970 split the same way
        {-1, {}, at(-1, 1), false},
        {{}, 100, at(99, 999999), false},
        {{}, 100, at(100), true},
        {{}, {}, at(std::numeric_limits<std::int32_t>::max()), true},
        {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(), at(0),
         true},
    };
    for (const auto& c : cases) {
        // -999 stands for an absent claim in the trace text; no case uses it as a real value.
        SCOPED_TRACE(testing::Message()
                     << "exp=" << c.exp.value_or(-999) << " nbf=" << c.nbf.value_or(-999)
                     << " now_us=" << c.now.time_since_epoch().count());
        EXPECT_EQ(CheckTimeClaims(c.exp, c.nbf, c.now).ok(), c.ok);
    }
}

// Fractions round down, not toward zero: 1.9 becomes 1 and -1.5 becomes -2. Numbers beyond the
// signed 64-bit range stop at its ends instead of wrapping, so an unsigned maximum stays a time in
// the far future. A missing or null claim succeeds with no value, whereas a text such as "42" is
// an error.
TEST(NumericDateClaim, TakesAnyJsonNumberAndNothingElse) {
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    const std::pair<const char*, std::optional<std::int64_t>> ok[] = {
        {R"({})", std::nullopt},
        {R"({"d":null})", std::nullopt},
        {R"({"d":42})", 42},
        {R"({"d":-42})", -42},
        {R"({"d":1.9})", 1},
        {R"({"d":-1.5})", -2},
        {R"({"d":18446744073709551615})", max},
        {R"({"d":1e300})", max},
        {R"({"d":-1e300})", min},
    };
    for (const auto& [text, want] : ok) {
        auto got = NumericDateClaim(json::parse(text).as_object(), "d");
        ASSERT_TRUE(got.ok()) << text;
        EXPECT_EQ(*got, want) << text;
    }
    for (const char* text : {R"({"d":"42"})", R"({"d":true})", R"({"d":[1]})", R"({"d":{}})"}) {
        EXPECT_FALSE(NumericDateClaim(json::parse(text).as_object(), "d").ok()) << text;
    }
}

}  // namespace
}  // namespace tavrin::auth
