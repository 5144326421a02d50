// Settings file parsing and time formatting.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "core/dotenv.hpp"
#include "core/time.hpp"

using namespace tavrin;

namespace {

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
    EXPECT_FALSE(dotenv::parse("NOEQUALS\n").ok());
    EXPECT_FALSE(dotenv::parse("X=\"open\n").ok());
}

TEST(DotEnv, LoadNeverOverridesTheEnvironment) {
    char path[] = "/tmp/dotenv_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string text = "TAVRIN_T_SET=file\nTAVRIN_T_NEW=file\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    setenv("TAVRIN_T_SET", "env", 1);
    unsetenv("TAVRIN_T_NEW");
    ASSERT_TRUE(dotenv::load(path).ok());
    EXPECT_STREQ(std::getenv("TAVRIN_T_SET"), "env");
    EXPECT_STREQ(std::getenv("TAVRIN_T_NEW"), "file");
    unlink(path);
    EXPECT_FALSE(dotenv::load(path).ok());
}

class TimeZone : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    }
    void TearDown() override {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    void use(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    std::optional<std::string> saved_;
};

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
    EXPECT_EQ(*parse_rfc3339("2024-03-05T08:02:03+07:00"), t);
    EXPECT_EQ(local_date(t), "2024-03-05");
    auto lt = to_local(t);
    EXPECT_EQ(lt.hour, 8);
    EXPECT_EQ(from_local(lt), t);
    for (const char* bad : {"", "2024-03-05", "2024-13-05T00:00:00Z", "2024-03-05T00:00:00",
                            "2024-02-30T00:00:00Z", "2024-03-05T00:00:00.Z"})
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST(Time, RoundsToTheNearestMillisecond) {
    Time t{std::chrono::microseconds(1'000'499)};
    EXPECT_EQ(round_ms(t).time_since_epoch().count(), 1'000'000);
    EXPECT_EQ(round_ms(Time{std::chrono::microseconds(1'000'500)}).time_since_epoch().count(),
              1'001'000);
}

}  // namespace
