/*
 * Checks how mail settings are read from environment variables and when they count as complete.
 * The LoadConfigFromEnv tests put variables in place through ScopedEnv objects and then load, so
 * the guards must still be alive when the load runs. The Enabled test builds Config values
 * directly instead.
 */
#include "mail/mail.hpp"
#include "unit/fixtures/scoped_env.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tavrin::mail {
namespace {

using test::ScopedEnv;

TEST(LoadConfigFromEnv, TrimsValuesAndUnquotesThePassword) {
    ScopedEnv host("MAIL_HOST", "  smtp.truong.edu.vn \t");
    ScopedEnv port("MAIL_PORT", " 465 ");
    ScopedEnv secure("MAIL_SECURE", "TRUE");
    ScopedEnv user("MAIL_AUTH_USER", " noreply@truong.edu.vn ");
    ScopedEnv pass("MAIL_AUTH_PASS", "  \"app pass\"  ");
    // A blank sender trims to the empty string, and fromAddr() then yields the user address.
    ScopedEnv from("MAIL_FROM", "  ");
    const Config c = LoadConfigFromEnv();
    EXPECT_EQ(c.host, "smtp.truong.edu.vn");
    EXPECT_EQ(c.port, "465");
    EXPECT_TRUE(c.secure);
    EXPECT_EQ(c.user, "noreply@truong.edu.vn");
    EXPECT_EQ(c.password, "app pass");
    EXPECT_EQ(c.from, "");
    EXPECT_EQ(c.fromAddr(), "noreply@truong.edu.vn");
    EXPECT_TRUE(c.Enabled());
}

TEST(LoadConfigFromEnv, SecureOnlyForTrueInAnyCaseUntrimmed) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"true", true}, {"True", true}, {"tRuE", true}, {" true", false},      {"true ", false},
        {"1", false},   {"yes", false}, {"", false},    {std::nullopt, false},
    };
    for (const auto& [value, want] : cases) {
        // The guard lives for one iteration; nullopt stands for the unset variable.
        ScopedEnv secure("MAIL_SECURE", value);
        EXPECT_EQ(LoadConfigFromEnv().secure, want) << value.value_or("<unset>");
    }
}

TEST(LoadConfigFromEnv, PasswordLosesEveryOuterQuoteAfterTrimming) {
    const std::pair<std::string, std::string> cases[] = {
        {"\"secret\"", "secret"},
        {"\"\"secret\"\"\"", "secret"},
        {"sec\"ret", "sec\"ret"},  // inner quotes stay
        {" \" padded \" ", " padded "},
        {"\"\"", ""},
        {"plain", "plain"},
    };
    for (const auto& [value, want] : cases) {
        // Trimming comes before unquoting, so the blanks inside the quotes of the padded case
        // survive.
        ScopedEnv pass("MAIL_AUTH_PASS", value);
        EXPECT_EQ(LoadConfigFromEnv().password, want) << value;
    }
}

TEST(Config, EnabledNeedsHostPortUserAndPassword) {
    const Config full{"smtp.x", "587", false, "u", "p", ""};
    EXPECT_TRUE(full.Enabled());
    for (auto field : {&Config::host, &Config::port, &Config::user, &Config::password}) {
        Config c = full;
        // Blanking one field of a fresh copy ties a failure to that field.
        c.*field = "";
        EXPECT_FALSE(c.Enabled());
    }
    Config without_from = full;
    without_from.from = "";
    EXPECT_TRUE(without_from.Enabled());
}

}  // namespace
}  // namespace tavrin::mail
