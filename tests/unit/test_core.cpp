// Settings file parsing and time formatting.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "core/dotenv.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

using namespace tavrin;

namespace {

// One input holds the syntax forms side by side, and the result is compared as an ordered list of
// pairs. The comment and the blank line must therefore yield nothing, and the keys must come out
// in file order. Unquoted text ends at " #" and loses the space before it, while a # inside double
// quotes stays. The C++ "\\n" in E reaches the parser as a backslash and an n and becomes a
// newline; F holds a real newline between its quotes.
TEST(DotEnv, ParsesTheUsualForms) {
    auto e = dotenv::parse(
        "# comment\n"
        "\n"
        "A=plain value # trailing comment\n"
        "export B=exported\n"
        "C=\"quoted # not a comment\"\n"
        "D='single $literal'\n"
        "E=\"line\\nbreak\"\n"
        "F=\"multi\nline\"\n"
        "G=\n"
        "MAIL_AUTH_PASS=\"secret\"\n");
    ASSERT_TRUE(e.ok()) << e.error().message;
    std::vector<std::pair<std::string, std::string>> want = {{"A", "plain value"},
                                                             {"B", "exported"},
                                                             {"C", "quoted # not a comment"},
                                                             {"D", "single $literal"},
                                                             {"E", "line\nbreak"},
                                                             {"F", "multi\nline"},
                                                             {"G", ""},
                                                             {"MAIL_AUTH_PASS", "secret"}};
    EXPECT_EQ(*e, want);
    // A line without "=" and a quote left open fail the whole parse instead of being skipped.
    EXPECT_FALSE(dotenv::parse("NOEQUALS\n").ok());
    EXPECT_FALSE(dotenv::parse("X=\"open\n").ok());
}

TEST(DotEnv, LoadNeverOverridesTheEnvironment) {
    // A writable array, because mkstemp replaces the six X characters in place; path then names
    // the file that load reads.
    char path[] = "/tmp/dotenv_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string text = "TAVRIN_T_SET=file\nTAVRIN_T_NEW=file\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    // One name is set and the other removed first, so the result does not hang on the environment
    // the tests were started in.
    setenv("TAVRIN_T_SET", "env", 1);
    unsetenv("TAVRIN_T_NEW");
    ASSERT_TRUE(dotenv::load(path).ok());
    EXPECT_STREQ(std::getenv("TAVRIN_T_SET"), "env");
    EXPECT_STREQ(std::getenv("TAVRIN_T_NEW"), "file");
    unlink(path);
    // With the file unlinked, load must report the missing file as an error.
    EXPECT_FALSE(dotenv::load(path).ok());
}

// TZ belongs to the whole process, so this fixture puts back what it found; otherwise the last
// zone used here would leak into later tests.
class TimeZone : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // The value is copied, since a later setenv may invalidate the pointer from getenv.
        // nullopt records that TZ was unset, which TearDown must restore differently from an empty
        // value.
        saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    }
    void TearDown() override {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // The C library keeps its own idea of the zone until tzset reads TZ again.
        tzset();
    }
    void use(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    std::optional<std::string> saved_;
};

// The rows format one instant plus some microseconds in several zones. Trailing zeros of the
// fraction go: 120000 µs gives ".12", 1 µs gives ".000001", and 0 gives no fraction at all. In New
// York 01:02:03 less five hours falls on the day before.
TEST_F(TimeZone, Rfc3339UsesTheLocalOffsetAndTrimsFractions) {
    auto t = *parse_rfc3339("2024-03-05T01:02:03Z");
    struct Case {
        const char* tz;
        std::chrono::microseconds extra;
        const char* want;
    } cases[] = {
        {"UTC", std::chrono::microseconds(0), "2024-03-05T01:02:03Z"},
        {"UTC", std::chrono::microseconds(120000), "2024-03-05T01:02:03.12Z"},
        {"UTC", std::chrono::microseconds(1), "2024-03-05T01:02:03.000001Z"},
        {"Asia/Ho_Chi_Minh", std::chrono::microseconds(500000), "2024-03-05T08:02:03.5+07:00"},
        {"America/New_York", std::chrono::microseconds(0), "2024-03-04T20:02:03-05:00"},
    };
    for (auto& c : cases) {
        use(c.tz);
        EXPECT_EQ(format_rfc3339(t + c.extra), c.want) << c.tz;
    }
    use("Asia/Ho_Chi_Minh");
    // The same instant written with an offset must equal the one written with Z: 08:02:03 less
    // seven hours is 01:02:03.
    EXPECT_EQ(*parse_rfc3339("2024-03-05T08:02:03+07:00"), t);
    EXPECT_EQ(local_date(t), "2024-03-05");
    auto lt = to_local(t);
    EXPECT_EQ(lt.hour, 8);
    EXPECT_EQ(from_local(lt), t);
    // Refused are the empty text, a date alone, month 13, a time without an offset, 30 February
    // and a dot without digits after it.
    for (const char* bad : {"", "2024-03-05", "2024-13-05T00:00:00Z", "2024-03-05T00:00:00",
                            "2024-02-30T00:00:00Z", "2024-03-05T00:00:00.Z"})
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST(Time, RoundsToTheNearestMillisecond) {
    // The counts stay in microseconds: 499 past the millisecond rounds down, and the tie at 500
    // rounds up.
    Time t{std::chrono::microseconds(1'000'499)};
    EXPECT_EQ(round_ms(t).time_since_epoch().count(), 1'000'000);
    EXPECT_EQ(round_ms(Time{std::chrono::microseconds(1'000'500)}).time_since_epoch().count(),
              1'001'000);
}

// One table for every decimal reader: each call site picks the variant whose
// accepted inputs it has always had.
TEST(DecimalReaders, EachVariantAcceptsExactlyItsForm) {
    using std::nullopt;
    // nullopt means that the reader refuses the text. The scanning reader has no such answer: it
    // skips leading space, stops at the first character that does not fit ("12x" gives 12), and
    // returns 0 both for "0" and for text or values it cannot take, such as 2147483648.
    struct Case {
        const char* text;
        std::optional<std::int64_t> int64;     // optional "+" or "-"
        std::optional<std::uint64_t> digits;   // digits only
        std::optional<std::int64_t> positive;  // digits only, at least 1
        int scanned;                           // "%d"
    } cases[] = {
        {"42", 42, 42u, 42, 42},
        {"+42", 42, nullopt, nullopt, 42},
        {"-42", -42, nullopt, nullopt, -42},
        {"0", 0, 0u, nullopt, 0},
        {"", nullopt, nullopt, nullopt, 0},
        {"+", nullopt, nullopt, nullopt, 0},
        {"-", nullopt, nullopt, nullopt, 0},
        {"+-1", nullopt, nullopt, nullopt, 0},
        {"++1", nullopt, nullopt, nullopt, 0},
        {" 7", nullopt, nullopt, nullopt, 7},
        {"7 ", nullopt, nullopt, nullopt, 7},
        {"12x", nullopt, nullopt, nullopt, 12},
        {"1.5", nullopt, nullopt, nullopt, 1},
        {"9223372036854775807", INT64_MAX, 9223372036854775807u, INT64_MAX, 0},
        {"9223372036854775808", nullopt, 9223372036854775808u, nullopt, 0},
        {"-9223372036854775808", INT64_MIN, nullopt, nullopt, 0},
        {"18446744073709551616", nullopt, nullopt, nullopt, 0},
        {"-2147483648", -2147483648LL, nullopt, nullopt, INT_MIN},
        {"2147483648", 2147483648LL, 2147483648u, 2147483648LL, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_int64(c.text), c.int64);
        EXPECT_EQ(parse_decimal<std::uint64_t>(c.text), c.digits);
        EXPECT_EQ(parse_positive_id(c.text), c.positive);
        EXPECT_EQ(scan_int(c.text), c.scanned);
    }
    // Unsigned with a "+" allowed (the socket's staff id).
    EXPECT_EQ(parse_decimal<std::uint64_t>("+7", Plus::allowed), 7u);
    // Allowing a plus does not let a minus through.
    EXPECT_EQ(parse_decimal<std::uint64_t>("-7", Plus::allowed), nullopt);
}

TEST(DecimalReaders, RangeWithFallback) {
    // Both bounds are accepted, and a value outside them becomes the fallback and is not clamped:
    // 201 gives 50, not 200.
    struct Case {
        const char* text;
        long long want;
    } cases[] = {{"5", 5}, {"1", 1},   {"200", 200}, {"0", 50},  {"201", 50},
                 {"", 50}, {"+5", 50}, {" 5", 50},   {"5s", 50}, {"-5", 50}};
    for (auto& c : cases) EXPECT_EQ(decimal_in_range_or(c.text, 50, 1, 200), c.want) << c.text;
}

}  // namespace
