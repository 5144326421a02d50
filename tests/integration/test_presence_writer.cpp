// The presence writer against the real schema, when the student's classes
// cannot be read: the report must fail as the server's fault rather than
// land on a record guessed from the agent's own class.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "agent/presence_writer.hpp"
#include "support/school.hpp"
#include "support/test_database.hpp"

using namespace tavrin;
using namespace tavrin::test;

namespace {

// The parameter is the policy cache's time in seconds, so each test runs with 0 and with 60.
class PresenceWriterReads : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        TAVRIN_REQUIRE_DB();
        // The zone is set before the slot is added, because today_index and hhmm_from_now depend
        // on the local time. TearDown puts it back.
        use_school_tz();
        db_ = fresh_database();
        add_class(*db_, 31, "Sáng");
        add_student(*db_, 3101, "HS");
        enrol(*db_, 31, 3101);
        // The slot reaches 20 minutes to either side of now, so a report made now falls into
        // period 2.
        add_slot(*db_, 31, today_index(), 2, hhmm_from_now(-20), hhmm_from_now(20));
    }
    void TearDown() override { restore_tz(); }

    // Turns the writer's callback into a plain return value. Capturing the promise by reference
    // works because get() blocks until the callback has set it.
    agent::PresenceOutcome report(agent::PresenceWriter& writer) {
        agent::PresenceReport r;
        r.student_rk_id = 3101;
        r.class_rk_id = 99;  // the agent's own idea of its class
        r.session_date = today();
        r.add_online_seconds = 10;
        std::promise<agent::PresenceOutcome> answered;
        writer.submit(r, now(), [&](agent::PresenceOutcome o) { answered.set_value(o); });
        return answered.get_future().get();
    }
    std::int64_t records() {
        auto rows = db_->query("SELECT COUNT(*) FROM student_sessions");
        EXPECT_TRUE(rows.ok());
        // A failed count gives -1, which cannot be mistaken for "no records".
        return rows ? db::as_int(rows->rows.at(0).at(0)) : -1;
    }

    std::unique_ptr<db::Database> db_;
};

TEST_P(PresenceWriterReads, AReportWhoseClassesCannotBeReadFails) {
    agent::PolicyCache cache{std::chrono::seconds(GetParam())};
    agent::PresenceWriter writer(*db_, cache);
    // With the table renamed the read fails outright, which differs from a student who has no
    // class.
    ASSERT_TRUE(db_->exec("RENAME TABLE class_students TO class_students_away"));
    auto failed = report(writer);
    EXPECT_EQ(failed.failure, agent::PresenceFailure::lookup);
    EXPECT_FALSE(failed.detail.empty());
    EXPECT_EQ(records(), 0) << "nothing is written under a guessed class";

    ASSERT_TRUE(db_->exec("RENAME TABLE class_students_away TO class_students"));
    // The same writer and cache are used again, so a failed lookup must not be remembered, even
    // with 60 seconds of caching.
    auto written = report(writer);
    ASSERT_EQ(written.failure, agent::PresenceFailure::none) << written.detail;
    // The class comes from the enrolment, 31, not from the 99 the agent sent.
    EXPECT_EQ(written.session.class_rk_id, 31);
    EXPECT_EQ(written.session.period, 2);
}

INSTANTIATE_TEST_SUITE_P(CacheOffAndOn, PresenceWriterReads, ::testing::Values(0, 60));

}  // namespace
