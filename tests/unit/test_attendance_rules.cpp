// Timetable texts, dates, slot coverage at its boundaries, period
// resolution and the attendance thresholds.
#include <gtest/gtest.h>

#include <ctime>

#include "attendance/rules.hpp"
#include "fixtures/scoped_env.hpp"

using namespace tavrin;
using namespace tavrin::attendance;

namespace {

// Builds an active slot from the fields these tests vary; other ClassSchedule fields keep their
// defaults. The times stay text because the functions under test do the parsing.
models::ClassSchedule slot(std::int64_t klass, std::int64_t day, std::int64_t period,
                           const char* start, const char* end) {
    models::ClassSchedule s;
    s.class_rk_id = klass;
    s.day_of_week = day;
    s.period = period;
    s.start_time = start;
    s.end_time = end;
    s.is_active = true;
    return s;
}

// Pins strict parsing around a single colon. "08:00:00" and "0800" both give 0, as does an empty
// text, so a result of 0 can mean midnight or unreadable text. The two halves fail separately: in
// "07: 30" the minutes don't parse and count as 0 while the hour still gives 420, and "ab:10"
// gives 10. A sign belongs to its own half, so "-1:30" is -60 + 30 = -30. Numbers too large for
// the result give 0 instead of wrapping.
TEST(TimetableTexts, ParseTimeMinutes) {
    struct Case {
        const char* text;
        std::int64_t minutes;
    } cases[] = {
        {"7:05", 425},
        {"07:30", 450},
        {"00:00", 0},
        {"23:59", 1439},
        {"08:00:00", 0},
        {"0800", 0},
        {"", 0},
        {" 07:00", 0},
        {"07: 30", 420},
        {"ab:10", 10},
        {"+7:05", 425},
        {"-1:30", -30},
        {"7:5x", 420},
        {"99999999999999999999:00", 0},
        {" 8:00", 0},
        {"+-5:00", 0},
        {"00:-9223372036854775808", 0},
    };
    for (auto& c : cases) EXPECT_EQ(parseTimeMinutes(c.text), c.minutes) << c.text;
}

// The portal's reader scans "%d:%d": a seconds part and trailing text are
// ignored, blanks before a number skipped.
TEST(TimetableTexts, ShiftDurationReadsLikeAScan) {
    // These rows differ from parseTimeMinutes on purpose: "07:00:00" is 420 here but would be 0
    // there. An unreadable text counts as 0, so "" to "09:00" is 540. "0900" without a colon also
    // counts as 0, while "07h:00" keeps the hour read before the stray letter and gives 480 - 420
    // = 60. The result is signed, so an end before the start comes out negative.
    struct Case {
        const char* start;
        const char* end;
        std::int64_t minutes;
    } cases[] = {
        {"07:00", "09:00", 120},       {"12:10", "14:10", 120},       {"", "09:00", 540},
        {"07:00:00", "09:00:00", 120}, {" 7:00", "9:00x", 120},       {"09:00", "07:00", -120},
        {"0700", "0900", 0},           {"07:00:00", "09:00:30", 120}, {" 7:05", "7:35", 30},
        {"07h:00", "08:00", 60},       {"0900", "10:00", 600},        {"-1:00", "00:00", 60},
        {"x:y", "01:+30", 90},
    };
    for (auto& c : cases)
        EXPECT_EQ(ShiftDurationMinutes(c.start, c.end), c.minutes) << c.start << " " << c.end;
}

TEST(TimetableTexts, CoverageIsOnTheSlotsDayWithBothEndsIncluded) {
    // The slot runs from minute 550 to minute 670 of day 1. The cases try both ends, one minute
    // beyond them, and a matching minute on the wrong day.
    const auto s = slot(10, 1, 2, "09:10", "11:10");
    struct Case {
        int day, minute;
        bool covered;
    } cases[] = {
        {1, 10 * 60, true},     {1, 9 * 60 + 10, true},   {1, 11 * 60 + 10, true},
        {1, 9 * 60 + 9, false}, {1, 11 * 60 + 11, false}, {2, 10 * 60, false},
    };
    for (auto& c : cases)
        EXPECT_EQ(covers(s, c.day, c.minute), c.covered) << c.day << " " << c.minute;
}

// Weekdays count from Monday as 0 to Sunday as 6, so 2026-12-14 gives 0 and 2026-12-20 gives 6.
// Field widths are fixed, which is why "2024-1-05" fails, and nothing may follow the day. The
// February rows check the leap rule for centuries: 2000 has a 29th, 1900 doesn't. A refused date
// gives nullopt, which can't be mistaken for Monday's 0.
TEST(TimetableTexts, DatesAreRealCalendarDates) {
    struct Case {
        const char* text;
        std::optional<int> day;
    } cases[] = {
        {"2026-12-14", 0},
        {"2026-12-20", 6},
        {"2024-02-29", 3},
        {"2024-02-30", std::nullopt},
        {"2023-02-29", std::nullopt},
        {"2024-13-01", std::nullopt},
        {"2024-00-10", std::nullopt},
        {"2024-1-05", std::nullopt},
        {"2024-01-05x", std::nullopt},
        {"", std::nullopt},
        {"2000-02-29", 1},
        {"1900-02-29", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(scheduleDayFromDate(c.text), c.day) << c.text;
}

TEST(TimetableTexts, WeekdayOfALocalTime) {
    // 2025-03-03 was a Monday; 2025-03-09 a Sunday.
    EXPECT_EQ(scheduleDayIndex(LocalTime{2025, 3, 3, 10, 0, 0, 0}), 0);
    EXPECT_EQ(scheduleDayIndex(LocalTime{2025, 3, 4, 10, 0, 0, 0}), 1);
    EXPECT_EQ(scheduleDayIndex(LocalTime{2025, 3, 9, 10, 0, 0, 0}), 6);
}

TEST(TimetableTexts, DayAndMinuteFollowTheLocalZone) {
    // 2026-12-13T23:30:00Z is Sunday in UTC and Monday 06:30 seven hours east.
    const Time t = Time{std::chrono::seconds{1797204600}};
    {
        // POSIX TZ offsets count westward, so "ICT-7" further down means seven hours ahead of UTC.
        // tzset must follow each change of TZ, or the C library may go on using the zone it loaded
        // before.
        test::ScopedEnv tz("TZ", "UTC0");
        tzset();
        EXPECT_EQ(scheduleDayIndex(t), 6);
        EXPECT_EQ(minute_of_day(t), 23 * 60 + 30);
    }
    {
        test::ScopedEnv tz("TZ", "ICT-7");
        tzset();
        EXPECT_EQ(scheduleDayIndex(t), 0);
        EXPECT_EQ(minute_of_day(t), 6 * 60 + 30);
    }
    // The overrides above have gone out of scope, so this reloads the zone from the restored
    // environment for the tests that follow.
    tzset();
}

// The slot holds period 2 while the fallback period is 1, so the period alone tells a match from a
// fallback. Minutes 420 and 540 match; 419 and 541 fall back, as do the right minutes on another
// day.
TEST(PeriodResolution, SlotBoundsAreInclusiveToTheMinute) {
    std::vector<std::int64_t> classes{10};
    std::vector<models::ClassSchedule> slots{slot(10, 0, 2, "07:00", "09:00")};
    struct Case {
        int day, minute;
        ActiveClass want;
    } cases[] = {
        {0, 6 * 60 + 59, {10, 1}}, {0, 7 * 60, {10, 2}}, {0, 9 * 60, {10, 2}},
        {0, 9 * 60 + 1, {10, 1}},  {6, 7 * 60, {10, 1}}, {1, 8 * 60, {10, 1}},
    };
    for (auto& c : cases) {
        auto got = resolve_active_class(classes, slots, c.day, c.minute);
        EXPECT_EQ(got.class_rk_id, c.want.class_rk_id) << c.day << " " << c.minute;
        EXPECT_EQ(got.period, c.want.period) << c.day << " " << c.minute;
    }
}

// Each case is resolved for day 0 at minute 540. When no slot covers that minute, a class that
// owns a slot on some day is preferred to one that owns none: with classes 5 and 10 and a day 3
// slot for 10, the answer is class 10, period 1. With no classes the result is zero for both
// fields. "08:00:00" to "10:00:00" parses as 0 to 0, so it covers midnight but not 540.
TEST(PeriodResolution, FallbacksAndOrder) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> classes;
        std::vector<models::ClassSchedule> slots;
        ActiveClass want;
    } cases[] = {
        {"no class", {}, {}, {0, 0}},
        {"no slot", {5, 10}, {}, {5, 1}},
        {"first class owning a slot", {5, 10}, {slot(10, 3, 1, "07:00", "09:00")}, {10, 1}},
        {"first covering slot wins",
         {5, 10},
         {slot(5, 0, 3, "08:00", "10:00"), slot(10, 0, 1, "07:00", "09:00")},
         {5, 3}},
        {"stored period 0 shows 1", {5}, {slot(5, 0, 0, "08:00", "10:00")}, {5, 1}},
        {"seconds in the text read as midnight",
         {5},
         {slot(5, 0, 4, "08:00:00", "10:00:00")},
         {5, 1}},
        {"end before start never matches", {5}, {slot(5, 0, 2, "10:00", "08:00")}, {5, 1}},
    };
    for (auto& c : cases) {
        auto got = resolve_active_class(c.classes, c.slots, 0, 9 * 60);
        EXPECT_EQ(got.class_rk_id, c.want.class_rk_id) << c.name;
        EXPECT_EQ(got.period, c.want.period) << c.name;
    }
}

// Seconds are cut to whole minutes before the comparison. Of 120 minutes, 102 (85 percent) earn
// status 4, while 6119 seconds are 101 minutes and give 2. Half the slot, 60 minutes, is the lower
// edge of status 2, and one full minute the lower edge of 3. The codes don't rise with time
// attended: 3 stands for less time than 2.
TEST(AttendanceStatus, ThresholdsOfATwoHourSlot) {
    const auto slot_minutes = ShiftDurationMinutes("07:00", "09:00");
    struct Case {
        std::int64_t seconds, status;
    } cases[] = {{6120, 4}, {6119, 2}, {3600, 2}, {3599, 3}, {60, 3}, {59, 0}, {0, 0}, {7200, 4}};
    for (auto& c : cases)
        EXPECT_EQ(status_for(c.seconds / 60, slot_minutes), c.status) << c.seconds;
}

TEST(AttendanceStatus, SlotWithoutLengthAndLabels) {
    // A length that isn't positive leaves no share to compute, so a single minute counts as
    // present and zero minutes as absent.
    EXPECT_EQ(status_for(1, -120), kPresent);
    EXPECT_EQ(status_for(0, 0), kAbsent);
    struct Case {
        std::int64_t status;
        const char* label;
    } cases[] = {{0, "Nghỉ không phép"}, {1, "Nghỉ có phép"},  {2, "Nghỉ nửa buổi"},
                 {3, "Đi học muộn"},     {4, "Đi học đầy đủ"}, {9, "Nghỉ không phép"},
                 {-1, "Nghỉ không phép"}};
    // Codes outside 0 to 4, here 9 and -1, get the label of status 0 instead of an empty text.
    for (auto& c : cases) EXPECT_EQ(AttendanceStatusLabel(c.status), c.label) << c.status;
}

// Periods run from 1 to 4. Values outside move to the nearer end, so -3 becomes 1 and 7 becomes 4.
TEST(Periods, SavedPeriodsStayWithinTheDay) {
    EXPECT_EQ(clamp_period(0), 1);
    EXPECT_EQ(clamp_period(-3), 1);
    EXPECT_EQ(clamp_period(3), 3);
    EXPECT_EQ(clamp_period(7), 4);
}

}  // namespace
