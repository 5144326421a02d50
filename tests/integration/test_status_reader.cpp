// Status polls read together, against the real schema: every answer of a
// batch must be the one its poll gets when read alone, and polls that gather
// while the readers wait on the database go out as one batch.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "agent/status.hpp"
#include "agent/status_reader.hpp"
#include "db/record.hpp"
#include "models/exams.hpp"
#include "support/school.hpp"
#include "support/test_database.hpp"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;

namespace {

// Everything an answer shows, as one line to compare.
std::string describe(const agent::StudentStatus& st) {
    // Answers are compared as one string, so a mismatch prints both in full. A field left out here
    // can differ between two ways of reading without any test noticing, so new fields of the
    // answer belong in this line.
    std::string out = fmt::format(
        "{} {} [{}] class {} {} {} period {} {} {}-{} in {} blocker {} [{}]", st.session_date,
        st.monitor_mode, st.monitor_label, st.class_rk_id, st.class_name, st.class_code,
        st.current_period, st.current_course_name, st.current_shift_start, st.current_shift_end,
        st.in_schedule_now, st.blocker_active, st.allowed_keywords);
    // Shifts are appended in the order the answer holds them, so a different order counts as a
    // difference, as does a missing shift.
    for (auto& sh : st.shifts)
        out += fmt::format(" | {} {} {}-{} {} {}/{} {} {}", sh.period, sh.course_name,
                           sh.start_time, sh.end_time, sh.active_now, sh.online_seconds,
                           sh.offline_seconds, sh.attendance_status, sh.attendance_label);
    // Of the time the paper was sent, only whether it is set is shown. Without an exam nothing is
    // appended.
    if (st.exam)
        out += fmt::format(" | exam {} sent {} submitted {}", st.exam->info.Room.id,
                           st.exam->info.Enrollment.paper_sent_at.has_value(), st.exam->submitted);
    return out;
}

// Each test works on a database of its own, filled by seed(). The helpers that insert rows return
// void because ASSERT_TRUE needs that; a failed insert leaves just the helper, and the test
// carries on with the row missing.
class StatusReads : public ::testing::Test {
  protected:
    void SetUp() override {
        TAVRIN_REQUIRE_DB();
        // The zone is set before any test works out today's date or a slot's times, since those
        // depend on it. TearDown puts it back for the tests that follow.
        use_school_tz();
        db_ = fresh_database();
    }
    void TearDown() override { restore_tz(); }

    // Adds one record for today, with offline_seconds fixed at 2. Period 0 is accepted too, and
    // seed() uses it.
    void presence(std::int64_t student, std::int64_t klass, std::int64_t period,
                  std::int64_t online) {
        ASSERT_TRUE(db_->exec(
            "INSERT INTO student_sessions (student_rk_id, class_rk_id, session_date, period, "
            "online_seconds, offline_seconds) VALUES (?, ?, ?, ?, ?, 2)",
            {student, klass, today(), period, online}));
    }
    // Always for period 1 of today and with an empty label; the status number is what the tests
    // look at.
    void attendance(std::int64_t student, std::int64_t klass, std::int64_t status) {
        ASSERT_TRUE(
            db_->exec("INSERT INTO attendance_results (class_rk_id, session_date, period, "
                      "student_rk_id, status, status_label) VALUES (?, ?, 1, ?, ?, '')",
                      {klass, today(), student, status}));
    }
    void keywords(std::int64_t klass, const std::string& list) {
        ASSERT_TRUE(db_->exec(
            "INSERT INTO class_allowed_apps (class_rk_id, keywords) VALUES (?, ?)", {klass, list}));
    }
    // Creates an exam that began ten minutes ago and runs for another fifty, so it is live for the
    // whole test. EXPECT is used instead of ASSERT because ASSERT returns without a value, which a
    // function returning an id cannot do.
    std::uint64_t live_exam(std::int64_t student, bool submitted) {
        models::ExamRoom room;
        room.name = "Giữa kỳ";
        room.start_time = round_ms(now() - 10min);
        room.end_time = round_ms(now() + 50min);
        room.allowed_apps = "excel";
        room.status = "ready";
        // The room goes in first because its id is needed for the enrolment and the submission.
        EXPECT_TRUE(db::insert(*db_, room).ok());
        models::ExamRoomStudent e;
        e.exam_room_id = room.id;
        e.student_rk_id = student;
        EXPECT_TRUE(db::insert(*db_, e).ok());
        if (submitted) {
            models::ExamSubmission sub;
            sub.exam_room_id = room.id;
            sub.student_rk_id = student;
            sub.file_path = "x.zip";
            EXPECT_TRUE(db::insert(*db_, sub).ok());
        }
        return room.id;
    }

    // Two classes in progress and one later; students in one, two or no
    // class, with records in each, one in a live exam.
    void seed() {
        const int day = today_index();
        add_class(*db_, 21, "Sáng", "S21");
        add_class(*db_, 22, "Chiều", "C22");
        add_class(*db_, 23, "Không danh sách", "K23");
        // Class 23 gets no such row on purpose: it is the class in session that has no list of
        // allowed applications.
        keywords(21, "word, excel");
        keywords(22, "paint");
        // Times are relative to now, so a slot from -20 to 20 minutes is in progress whenever the
        // test runs, and one from 30 to 60 is still to come.
        add_slot(*db_, 21, day, 1, hhmm_from_now(-20), hhmm_from_now(20), "Toán");
        add_slot(*db_, 21, day, 2, hhmm_from_now(30), hhmm_from_now(60), "Lý");
        add_slot(*db_, 22, day, 1, hhmm_from_now(120), hhmm_from_now(150));
        add_slot(*db_, 23, day, 1, hhmm_from_now(-20), hhmm_from_now(20));
        for (std::int64_t s : {2101, 2102, 2103, 2104, 2105}) add_student(*db_, s, "HS");
        // Student 2101 is in two classes, of which 21 is in session and 22 starts in two hours, so
        // the answer must choose 21. Student 2103 is enrolled nowhere.
        enrol(*db_, 21, 2101);
        enrol(*db_, 22, 2101);
        enrol(*db_, 21, 2102);
        enrol(*db_, 23, 2104);
        enrol(*db_, 21, 2105);
        presence(2101, 21, 0, 5);  // shown as period 1, beside the later record
        presence(2101, 21, 1, 40);
        presence(2101, 22, 1, 900);  // the other class: never shown
        presence(2102, 21, 1, 70);
        presence(2102, 21, 2, 15);
        // The status numbers differ by student and class, so a row matched to the wrong one shows:
        // 2101 must get 1, not the 3 recorded for class 22.
        attendance(2101, 21, 1);
        attendance(2102, 21, 2);
        attendance(2101, 22, 3);
        live_exam(2105, true);
    }

    // Replaced by SetUp for each test. Readers and caches borrow it by reference, so they live
    // inside the test body.
    std::unique_ptr<db::Database> db_;
};

TEST_F(StatusReads, PollsReadTogetherAnswerAsEachReadAlone) {
    seed();
    // One instant for the joint and the single reads; otherwise they could fall on different sides
    // of a slot's edge.
    const Time at = now();
    // A repeated student, one that polled an hour ago (before its slot) and
    // one no class knows; six polls fill a padded list of eight.
    std::vector<agent::StatusPoll> polls{{2101, at},         {2102, at}, {2103, at}, {2104, at},
                                         {2101, at - 60min}, {2105, at}, {2102, at}};
    // A lifetime of zero turns the cache off. The single reads below use this one in both rounds,
    // so they come from the database even when the batch has a cache.
    agent::PolicyCache uncached(0s);
    // With the cache on, the batch fills it as it reads.
    agent::PolicyCache cached(60s);
    for (auto* cache : {&uncached, &cached}) {
        SCOPED_TRACE(cache->enabled() ? "cache on" : "cache off");
        auto together = agent::read_statuses(*db_, *cache, polls);
        // The answers are matched to the polls by position, so the sizes must agree before
        // indexing.
        ASSERT_EQ(together.size(), polls.size());
        for (std::size_t i = 0; i < polls.size(); ++i) {
            SCOPED_TRACE(fmt::format("poll {} of {}", i, polls[i].student_rk_id));
            auto alone = agent::read_statuses(*db_, uncached, {polls[i]});
            ASSERT_EQ(alone.size(), 1u);
            EXPECT_EQ(describe(together[i]), describe(alone[0]));
            // The call for a single poll has to agree as well, so three ways of reading are held
            // to the same answer.
            EXPECT_EQ(
                describe(together[i]),
                describe(agent::read_status(*db_, uncached, polls[i].student_rk_id, polls[i].now)));
        }
        // What each answer must show, so that "the same" is not "the same and
        // empty".
        EXPECT_EQ(together[0].class_rk_id, 21);
        ASSERT_EQ(together[0].shifts.size(), 2u);
        // 40 comes from the record of period 1. A 5 would mean the record of period 0 had won, and
        // 900 that the other class had leaked in.
        EXPECT_EQ(together[0].shifts[0].online_seconds, 40);
        EXPECT_EQ(together[0].shifts[0].attendance_status, 1);
        EXPECT_EQ(together[1].shifts[1].online_seconds, 15);
        EXPECT_EQ(together[1].shifts[0].attendance_status, 2);
        // Poll 2 is student 2103, who is in no class.
        EXPECT_EQ(together[2].monitor_mode, "not_configured");
        EXPECT_EQ(together[3].monitor_label, "Lớp chưa cấu hình ứng dụng được phép");
        // The same student as poll 0, asked as of an hour ago: the slot began twenty minutes ago,
        // so this poll must be judged by its own time and not by the batch's.
        EXPECT_FALSE(together[4].in_schedule_now);
        ASSERT_TRUE(together[5].exam);
        EXPECT_TRUE(together[5].exam->submitted);
    }

    // Changed by hand: the batch kept what it read, and answers from memory
    // until the entries expire; whether the exam was handed in is read
    // every time.
    ASSERT_TRUE(
        db_->exec("UPDATE student_sessions SET online_seconds = 41 WHERE student_rk_id = "
                  "2101 AND class_rk_id = 21 AND period = 1"));
    ASSERT_TRUE(db_->exec("UPDATE class_allowed_apps SET keywords = '' WHERE class_rk_id = 21"));
    ASSERT_TRUE(db_->exec("DELETE FROM exam_submissions WHERE student_rk_id = 2105"));
    // Takes no database, so what it returns can only come from the cache that the second round
    // filled.
    auto kept = agent::kept_status(cached, 2101, at);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->shifts[0].online_seconds, 40);
    auto again = agent::read_statuses(*db_, cached, {{2101, at}, {2102, at}, {2105, at}});
    // Still 40 although the row now says 41, because the entry has not expired.
    EXPECT_EQ(again[0].shifts[0].online_seconds, 40);
    // The emptied keyword list has not been seen yet either; once it is, the mode becomes
    // "not_configured", as the uncached read below shows.
    EXPECT_EQ(again[1].monitor_mode, "learning");
    ASSERT_TRUE(again[2].exam);
    // The cached batch must notice the deleted submission even though the exam itself is
    // remembered.
    EXPECT_FALSE(again[2].exam->submitted);
    auto fresh = agent::read_statuses(*db_, uncached, {{2101, at}, {2102, at}});
    EXPECT_EQ(fresh[0].shifts[0].online_seconds, 41);
    EXPECT_EQ(fresh[1].monitor_mode, "not_configured");
}

TEST_F(StatusReads, PollsThatGatherWhileTheReaderWaitsGoOutAsOneBatch) {
    seed();
    agent::PolicyCache uncached(0s);
    // With a single thread, one blocked read is enough to keep every later poll waiting.
    agent::StatusReader reader(*db_, uncached, {.threads = 1});
    // One promise for each poll. A promise can be set once, so a poll answered twice would throw,
    // and one never answered would leave the wait below hanging.
    std::vector<std::promise<Result<agent::StudentStatus>>> answers(12);
    auto submit = [&](std::size_t i, std::int64_t student) {
        reader.submit({student, now()}, [&answers, i](Result<agent::StudentStatus> st) {
            answers[i].set_value(std::move(st));
        });
    };
    const std::int64_t students[] = {2101, 2102, 2103, 2104, 2105};
    {
        // The write lock stops the first batch at its read of class_students and is released at
        // the end of the scope. The answers are collected after that, since waiting for them in
        // here would never end.
        HeldLock lock(*db_, {"LOCK TABLES class_students WRITE"}, "UNLOCK TABLES");
        submit(0, 2101);
        // The first poll must be seen waiting before the others are submitted. Otherwise they
        // could join its batch and the count at the end would be 1.
        ASSERT_TRUE(waits_on_table_lock(*db_, "FROM class_students"));
        // The index wraps round the five students: 1 gives 2102, 5 gives 2101 and 11 gives 2102
        // again, so the batch holds repeated students.
        for (std::size_t i = 1; i < answers.size(); ++i) submit(i, students[i % 5]);
    }
    for (std::size_t i = 0; i < answers.size(); ++i) {
        auto st = answers[i].get_future().get();
        ASSERT_TRUE(st.ok()) << st.error().message;
        // Must follow the choice made when submitting, where poll 0 is 2101.
        const std::int64_t student = i == 0 ? 2101 : students[i % 5];
        // This read uses a later instant than the poll did. The texts still agree because describe
        // shows the slots' times and not the poll's, and the seeded slots are many minutes from
        // their edges.
        EXPECT_EQ(describe(*st), describe(agent::read_status(*db_, uncached, student, now())))
            << "poll " << i << " of " << student;
    }
    // The first poll went alone and the other eleven together.
    EXPECT_EQ(reader.batches(), 2u);
}

}  // namespace
