// The directory's pure rules: paging defaults and filters.
#include <gtest/gtest.h>

#include "directory/directory.hpp"

using namespace tavrin;
using namespace tavrin::directory;

namespace {

// Page and size fall back independently: a page too large for 64 bits becomes 1 while the size
// beside it, 1, is kept. A plus sign is accepted, and a size of 1000000 passes uncapped.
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

// Blank text means no search, and other text is trimmed. An unreadable id leaves the filter unset,
// while a negative one is a real id. "TRUE" in capitals does not switch the flag on.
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

}  // namespace
