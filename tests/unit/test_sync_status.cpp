// A sync job's status stored by one instance reads back on another as the
// same answer, and a stored text that is not such a status is refused.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "sync/classes_job.hpp"
#include "sync/students_job.hpp"

using namespace tavrin;
namespace json = boost::json;

TEST(SyncStatus, StoredStatusesReadBackAsTheSameAnswer) {
    // The initialisers are positional, so moving a member in either status struct silently changes
    // what these rows mean. The empty row covers a status in which nothing has been set.
    sync::ClassesSyncStatus classes[] = {
        {},
        {true, false, "", 40, 12, 1'765'000'000},
        {false, false, "Failed to fetch classes: down", 0, 0, 1'765'000'001},
        {false, true, "", 40, 40, 1'765'000'002},
    };
    for (const auto& s : classes) {
        auto back = sync::classes_status_from_json(sync::to_json(s));
        // ASSERT rather than EXPECT: it leaves the test before an empty result is dereferenced
        // below.
        ASSERT_TRUE(back) << back.error().message;
        // Equality is judged on the serialised form, so a member that to_json leaves out could be
        // lost on the way without failing here.
        EXPECT_EQ(sync::to_json(*back), sync::to_json(s));
    }
    sync::StudentsSyncStatus students[] = {
        {},
        {true, false, "", 2, 100, 250, 200, 1'765'000'000},
        {false, false, "qldt students http 500: broke", 1, 100, 300, 100, 1'765'000'001},
    };
    for (const auto& s : students) {
        auto back = sync::students_status_from_json(sync::to_json(s));
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(sync::to_json(*back), sync::to_json(s));
    }
}

TEST(SyncStatus, TextsThatAreNotAStatusAreRefused) {
    const char* bad[] = {
        R"({})",
        R"({"running":"yes","done":false,"total":1,"synced":1,"updatedAt":1})",
        R"({"running":true,"done":false,"total":1.5,"synced":1,"updatedAt":1})",
        R"({"running":true,"done":false,"total":1,"synced":1,"updatedAt":1,"error":7})",
        R"({"running":true,"done":false,"synced":1,"updatedAt":1})",
    };
    // Each text is valid JSON with an object at the top, so parse and as_object succeed and the
    // refusal has to come from the status readers.
    for (auto text : bad) {
        EXPECT_FALSE(sync::classes_status_from_json(json::parse(text).as_object())) << text;
        EXPECT_FALSE(sync::students_status_from_json(json::parse(text).as_object())) << text;
    }
}
