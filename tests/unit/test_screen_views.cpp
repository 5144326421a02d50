// The screen-view listing's query rules: which filters read, the local day
// bounds of the dates, and the page-size bound.
#include <gtest/gtest.h>

#include <ctime>
#include <optional>

#include "audit/screen_views.hpp"
#include "fixtures/scoped_env.hpp"

using namespace tavrin;
using namespace tavrin::audit;

namespace {

// A zone with daylight-saving changes, so that a day is not always 24 h.
class ScreenViewFilter : public ::testing::Test {
  protected:
    // The variable is set when the fixture is constructed; the C library takes up the new zone
    // with this call.
    void SetUp() override { tzset(); }
    void TearDown() override {
        // The old value has to be back before tzset reads it, or later tests would go on in this
        // zone.
        tz_.reset();
        tzset();
    }
    // A POSIX rule that needs no zone database: one hour ahead of UTC, with summer time from the
    // last Sunday in March to the last Sunday in October.
    std::optional<test::ScopedEnv> tz_{std::in_place, "TZ", "CET-1CEST,M3.5.0,M10.5.0/3"};
};

Time midnight(int y, int m, int d) {
    return from_local(LocalTime{y, m, d, 0, 0, 0, 0});
}

// An empty key means no filter. Ids are plain digits from 1 up to the largest value of their type,
// so one more than 18446744073709551615 is refused. Dates need two-digit months and must exist,
// and 2026 has no 29 February. Equal dates are fine and mean one day.
TEST_F(ScreenViewFilter, ReadsEachKeyOrRefusesIt) {
    struct Case {
        const char *staff, *student, *from, *to;
        std::optional<FilterRefusal> refusal;
    } cases[] = {
        {"", "", "", "", std::nullopt},
        {"7", "123456789012", "2026-03-01", "2026-03-31", std::nullopt},
        {"18446744073709551615", "9223372036854775807", "", "", std::nullopt},
        {"0", "", "", "", FilterRefusal::bad_staff_id},
        {"-1", "", "", "", FilterRefusal::bad_staff_id},
        {"+7", "", "", "", FilterRefusal::bad_staff_id},
        {"7x", "", "", "", FilterRefusal::bad_staff_id},
        {"18446744073709551616", "", "", "", FilterRefusal::bad_staff_id},
        {"", "0", "", "", FilterRefusal::bad_student_id},
        {"", "-3", "", "", FilterRefusal::bad_student_id},
        {"", "1.5", "", "", FilterRefusal::bad_student_id},
        {"", "", "2026-02-29", "", FilterRefusal::bad_from},
        {"", "", "2026-3-01", "", FilterRefusal::bad_from},
        {"", "", "", "2026-03-01T00:00", FilterRefusal::bad_to},
        {"", "", "2026-03-02", "2026-03-01", FilterRefusal::from_after_to},
        {"", "", "2026-03-01", "2026-03-01", std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.staff) + "|" + c.student + "|" + c.from + "|" + c.to);
        auto r = ReadFilter(c.staff, c.student, c.from, c.to);
        if (c.refusal) {
            ASSERT_TRUE(std::holds_alternative<FilterRefusal>(r));
            EXPECT_EQ(std::get<FilterRefusal>(r), *c.refusal);
        } else {
            ASSERT_TRUE(std::holds_alternative<ViewFilter>(r));
        }
    }
    auto f = std::get<ViewFilter>(ReadFilter("7", "12", "", ""));
    EXPECT_EQ(f.staff_id, 7u);
    EXPECT_EQ(f.student_rk_id, 12);
    EXPECT_FALSE(f.from);
    EXPECT_FALSE(f.until);
}

TEST_F(ScreenViewFilter, DatesAreWholeLocalDaysAcrossClockChanges) {
    // 29 March 2026 has 23 hours in Berlin; 25 October 25.
    auto spring = std::get<ViewFilter>(ReadFilter("", "", "2026-03-29", "2026-03-29"));
    EXPECT_EQ(*spring.from, midnight(2026, 3, 29));
    // The upper bound is the midnight after the last day, found by the calendar. Adding 24 hours
    // to the start would give 01:00 on 30 March.
    EXPECT_EQ(*spring.until, midnight(2026, 3, 30));
    EXPECT_EQ(*spring.until - *spring.from, std::chrono::hours(23));
    auto autumn = std::get<ViewFilter>(ReadFilter("", "", "2026-10-25", "2026-10-25"));
    EXPECT_EQ(*autumn.until - *autumn.from, std::chrono::hours(25));
    // The last day of a month and of a year roll over.
    auto year_end = std::get<ViewFilter>(ReadFilter("", "", "", "2026-12-31"));
    EXPECT_EQ(*year_end.until, midnight(2027, 1, 1));
}

// A page or size that is below 1 or cannot be read gets its default, 1 or 20. A size above 500 is
// cut to 500, but one too long for 64 bits counts as unreadable and gives 20.
TEST(ScreenViewPaging, ReadsAsTheDirectoryWithAtMost500) {
    struct Case {
        const char *page, *size;
        std::int64_t want_page, want_size;
    } cases[] = {
        {"", "", 1, 20},      {"0", "-1", 1, 20},   {"3", "499", 3, 499},
        {"2", "500", 2, 500}, {"2", "501", 2, 500}, {"x", "99999999999999999999", 1, 20},
    };
    for (auto& c : cases) {
        auto p = ReadPaging(c.page, c.size);
        EXPECT_EQ(p.page, c.want_page) << c.page;
        EXPECT_EQ(p.page_size, c.want_size) << c.size;
    }
}

TEST(ScreenViewSeconds, WholeSecondsOnceEnded) {
    models::ScreenViewAudit row;
    row.started_at = Time{std::chrono::seconds(1000)};
    // A view still open has no length, which differs from the 0 of one that ended at once.
    EXPECT_FALSE(seconds_watched(row));
    row.ended_at = row.started_at + std::chrono::milliseconds(59'999);
    // 59.999 s count as 59: the fraction is cut off, not rounded.
    EXPECT_EQ(seconds_watched(row), 59);
    row.ended_at = row.started_at;
    EXPECT_EQ(seconds_watched(row), 0);
}

}  // namespace
