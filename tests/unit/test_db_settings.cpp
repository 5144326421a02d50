// DB_TIMEOUT: a whole number of seconds, anything else falls back to 30 s.
#include <gtest/gtest.h>

#include "core/settings.hpp"

using tavrin::settings::kDefaultDbTimeout;
using tavrin::settings::parse_db_timeout;

// Both ends of the range count, 1 and 86400 seconds; 86401 falls back and is not clamped. A
// leading zero does not mean octal, which would turn "030" into 24.
TEST(DbTimeoutSetting, AcceptsWholeSecondsAndFallsBackOtherwise) {
    struct Case {
        const char* text;
        long long seconds;
    };
    const Case cases[] = {
        {"3", 3},   {"1", 1},   {"86400", 86400}, {"030", 30}, {"", 30},
        {"0", 30},  {"-5", 30}, {"86401", 30},    {"2.5", 30}, {"5s", 30},
        {" 5", 30}, {"5 ", 30}, {"+5", 30},       {"abc", 30}, {"99999999999999999999999", 30},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(parse_db_timeout(tc.text).count(), tc.seconds) << '"' << tc.text << '"';
    // Ties the 30 written in the table to the constant.
    EXPECT_EQ(kDefaultDbTimeout.count(), 30);
}
