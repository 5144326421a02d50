// Today's records kept for the status poll, against the real schema. What
// the presence writer hands over shows without a read; whatever might be
// stale (a fill that overlapped a write, two stored periods shown as one,
// a class whose attendance changed) is read again.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "agent/today_cache.hpp"
#include "db/database.hpp"
#include "support/test_database.hpp"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kStudent = 41, kClass = 7;
const std::string kDate = "2026-12-16";

// Each test starts with its own database and cache. The cache keeps entries for 60 seconds, long
// enough that nothing is meant to expire during a test. Tests give the table and the cache
// different numbers, so the number that comes back tells which of them answered.
class TodayCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TAVRIN_REQUIRE_DB();
        db_ = fresh_database();
    }

    // A record changed by hand: the kept copy cannot know of it.
    void put(std::int64_t period, std::int64_t online, std::int64_t klass = kClass) {
        // An upsert, so that a second put for the same period changes the stored seconds in place.
        ASSERT_TRUE(
            db_->exec("INSERT INTO student_sessions (student_rk_id, class_rk_id, "
                      "session_date, period, online_seconds, offline_seconds) VALUES "
                      "(?, ?, ?, ?, ?, 0) ON DUPLICATE KEY UPDATE online_seconds = "
                      "VALUES(online_seconds)",
                      {kStudent, klass, kDate, period, online}));
    }
    void put_attendance(std::int64_t status) {
        ASSERT_TRUE(
            db_->exec("INSERT INTO attendance_results (class_rk_id, session_date, period, "
                      "student_rk_id, status, status_label) VALUES (?, ?, 1, ?, ?, '') "
                      "ON DUPLICATE KEY UPDATE status = VALUES(status)",
                      {kClass, kDate, kStudent, status}));
    }
    // Builds a record as the presence writer would hand it over. Nothing is stored, so its value
    // can only ever be seen through the cache.
    static models::StudentSession written(std::int64_t period, std::int64_t online,
                                          std::string date = kDate) {
        models::StudentSession s;
        s.student_rk_id = kStudent;
        s.class_rk_id = kClass;
        s.session_date = std::move(date);
        s.period = period;
        s.online_seconds = online;
        return s;
    }
    agent::TodayRecords get() {
        auto r = cache_.get(*db_, kStudent, kClass, kDate);
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        // After a failure the caller gets empty records.
        EXPECT_TRUE(r.ok()) << r.error().message;
        return r ? *r : agent::TodayRecords{};
    }
    std::int64_t online(std::int64_t period) {
        auto today = get();
        auto it = today.presence.find(period);
        // -1 stands for no record at all, which is different from a record with 0 seconds.
        return it == today.presence.end() ? -1 : it->second.online_seconds;
    }

    std::unique_ptr<db::Database> db_;
    agent::TodayCache cache_{std::chrono::seconds(60)};
};

TEST_F(TodayCacheTest, WrittenRecordsShowWithoutAReadAndAreAnnounced) {
    std::vector<agent::TodayCache::Change> told;
    cache_.set_announce([&](const agent::TodayCache::Change& c) { told.push_back(c); });
    put(2, 10);
    EXPECT_EQ(online(2), 10);
    put(2, 99);
    EXPECT_EQ(online(2), 10) << "kept, not read again";

    cache_.written({written(2, 70), written(3, 5)});
    // The table holds 99 for period 2 and nothing for period 3, so 70 and 5 come from the records
    // handed over.
    EXPECT_EQ(online(2), 70);
    EXPECT_EQ(online(3), 5);
    // Two records written together make one announcement, and their student is named once.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].students, std::vector<std::int64_t>{kStudent});
    EXPECT_EQ(told[0].class_rk_id, 0);

    // What another instance wrote: the database answers again.
    cache_.drop_students({kStudent});
    // The table answers again: period 2 is back to 99, and period 3 is gone because it was never
    // stored.
    EXPECT_EQ(online(2), 99);
    EXPECT_EQ(online(3), -1);
    EXPECT_EQ(told.size(), 1u) << "a drop is not announced again";
}

TEST_F(TodayCacheTest, AFillThatOverlappedAWriteIsNotKept) {
    put(2, 10);
    agent::TodayRecords filled;
    // The fill waits on the table while the writer's commit lands.
    std::optional<HeldLock> lock;
    // Kept in an optional so that the lock can be released at a chosen moment, before the end of
    // the test.
    lock.emplace(*db_, std::vector<std::string>{"LOCK TABLES student_sessions WRITE"},
                 "UNLOCK TABLES");
    std::thread fill([&] { filled = get(); });
    // The write may only be reported once the fill is really blocked on the table. Reported
    // earlier, it could come before the fill began, and the two would not overlap.
    EXPECT_TRUE(waits_on_table_lock(*db_, "FROM student_sessions"));
    cache_.written({written(2, 50)});
    lock.reset();  // the fill reads what the table holds now
    fill.join();
    // Only read after the join, since the other thread assigns it. The table never held 50, so the
    // fill itself returns 10.
    EXPECT_EQ(filled.presence.at(2).online_seconds, 10);
    put(2, 20);
    EXPECT_EQ(online(2), 20) << "the overlapping fill must not have been kept";
    put(2, 30);
    EXPECT_EQ(online(2), 20) << "a fill with no write beside it is kept";
}

TEST_F(TodayCacheTest, AmbiguousOrForeignWritesAndAttendanceChangesAreReadAgain) {
    // Stored periods 0 and 1 both show as 1; the later record counts.
    put(0, 5);
    put(1, 7);
    EXPECT_EQ(online(1), 7);
    put(1, 8);
    cache_.written({written(0, 9)});
    // 8 is neither the kept 7 nor the 9 just reported, so the entry was dropped and read again.
    EXPECT_EQ(online(1), 8) << "which record is later is the database's to say";

    put(1, 11);
    // The trailing space makes the string differ from kDate, yet the record may still be today's.
    // The cache neither takes over the 12 nor keeps the old 8.
    cache_.written({written(1, 12, "2026-12-16 ")});
    EXPECT_EQ(online(1), 11) << "a date the database may read as today's";

    put(1, 13, kClass + 1);
    cache_.written({[] {
        auto s = written(1, 14);
        s.class_rk_id = kClass + 1;
        return s;
    }()});
    // Changes this class's own row behind the cache; if the other class's write had dropped the
    // entry, 15 would show below.
    put(1, 15);
    EXPECT_EQ(online(1), 11) << "another class's record leaves this one kept";

    // Attendance is kept together with presence, so this row stays unseen until its own class is
    // forgotten.
    put_attendance(2);
    EXPECT_EQ(get().attendance.size(), 0u) << "still kept";
    cache_.forget_class(kClass + 1);
    EXPECT_EQ(get().attendance.size(), 0u);
    cache_.forget_class(kClass);
    EXPECT_EQ(get().attendance.at(1).status, 2);
    put_attendance(3);
    cache_.drop_all();
    EXPECT_EQ(get().attendance.at(1).status, 3);
}

TEST_F(TodayCacheTest, OffReadsEveryTime) {
    // A keeping time of zero turns the cache off: neither the first read (10) nor the reported
    // record (99) may show, only the stored 11.
    agent::TodayCache off{std::chrono::seconds(0)};
    put(2, 10);
    ASSERT_TRUE(off.get(*db_, kStudent, kClass, kDate).ok());
    put(2, 11);
    off.written({written(2, 99)});
    auto r = off.get(*db_, kStudent, kClass, kDate);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->presence.at(2).online_seconds, 11);
}

}  // namespace
