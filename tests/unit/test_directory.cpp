// The directory's pure rules: paging defaults, filters, and whether a
// timetable slot covers an instant.
#include <gtest/gtest.h>

#include "directory/directory.hpp"

using namespace tavrin;
using namespace tavrin::directory;

namespace {

TEST(DirectoryPaging, DefaultsForUnreadableOrNonPositive) {
    struct Case {
        const char* page;
        const char* size;
        std::int64_t want_page, want_size;
    };
    const Case cases[] = {
        {"", "", 1, 20},
        {"0", "-5", 1, 20},
        {"3", "50", 3, 50},
        {"2x", " 5", 1, 20},
        {"+2", "1000000", 2, 1000000},
        {"99999999999999999999", "1", 1, 1},
    };
    for (auto& c : cases) {
        auto p = ReadPaging(c.page, c.size);
        EXPECT_EQ(p.page, c.want_page) << c.page;
        EXPECT_EQ(p.page_size, c.want_size) << c.size;
    }
}

TEST(DirectoryFilter, Readings) {
    auto f = ReadClassFilter(std::nullopt, "  ", "TRUE");
    EXPECT_FALSE(f.system_rk_id);
    EXPECT_TRUE(f.q.empty());
    EXPECT_FALSE(f.studying_only);
    f = ReadClassFilter("abc", " _ ", "1");
    EXPECT_FALSE(f.system_rk_id);
    EXPECT_EQ(f.q, "_");
    EXPECT_TRUE(f.studying_only);
    f = ReadClassFilter("-42", "", "true");
    EXPECT_EQ(f.system_rk_id, -42);
    EXPECT_TRUE(f.studying_only);
}

TEST(DirectorySlots, TimeReaderAndInclusiveBounds) {
    EXPECT_EQ(parseTimeMinutes("7:05"), 425);
    EXPECT_EQ(parseTimeMinutes("07:30"), 450);
    EXPECT_EQ(parseTimeMinutes("08:00:00"), 0);
    EXPECT_EQ(parseTimeMinutes("0800"), 0);
    EXPECT_EQ(parseTimeMinutes(" 8:00"), 0);

    models::ClassSchedule slot;
    slot.day_of_week = 1;
    slot.start_time = "09:10";
    slot.end_time = "11:10";
    EXPECT_TRUE(SlotCovers(slot, 1, 10 * 60));
    EXPECT_TRUE(SlotCovers(slot, 1, 9 * 60 + 10));
    EXPECT_TRUE(SlotCovers(slot, 1, 11 * 60 + 10));
    EXPECT_FALSE(SlotCovers(slot, 1, 9 * 60 + 9));
    EXPECT_FALSE(SlotCovers(slot, 1, 11 * 60 + 11));
    EXPECT_FALSE(SlotCovers(slot, 2, 10 * 60));

    // 2025-03-03 was a Monday; 2025-03-09 a Sunday.
    EXPECT_EQ(scheduleDayIndex({2025, 3, 3, 10, 0, 0, 0}), 0);
    EXPECT_EQ(scheduleDayIndex({2025, 3, 4, 10, 0, 0, 0}), 1);
    EXPECT_EQ(scheduleDayIndex({2025, 3, 9, 10, 0, 0, 0}), 6);
}

}  // namespace
