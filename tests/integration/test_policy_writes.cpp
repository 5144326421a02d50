// Every write that changes what agents are told (timetables, allowed
// application lists, exam rooms, enrolments, papers and their delivery)
// tells the change hook itself once its change is stored, and a refused
// write tells nothing. The server's hook drops the agents' cache.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "agent/stores.hpp"
#include "attendance/timetable.hpp"
#include "db/record.hpp"
#include "exams/delivery.hpp"
#include "exams/papers.hpp"
#include "exams/rooms.hpp"
#include "models/exams.hpp"
#include "support/test_database.hpp"
#include "support/test_env.hpp"

using namespace tavrin;
using namespace std::chrono_literals;

namespace {

// Counts calls of one change hook around writes made on a fresh database. A write goes as a
// closure to expect_told, which compares the counter before and after it, while the closure itself
// checks the write's result. So a step pins down two things: whether the write succeeded and
// whether it was announced. Steps within a test build on the rows and ids of earlier ones, so
// moving a step changes what later ones prove.
class PolicyWrites : public ::testing::Test {
  protected:
    void SetUp() override {
        TAVRIN_REQUIRE_DB();
        db_ = test::fresh_database();
        upload_ = test::make_temp_dir("policy-writes");
        ::setenv("UPLOAD_DIR", upload_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("UPLOAD_DIR");
        std::error_code ec;
        // upload_ is still empty if SetUp ended before making the directory, so there is nothing
        // to remove then. The error_code form keeps a failed removal from throwing.
        if (!upload_.empty()) std::filesystem::remove_all(upload_, ec);
    }

    // Runs `write` and checks how many times the hook heard of it.
    void expect_told(const char* what, int times, const std::function<void()>& write) {
        // Comparing a difference lets steps share one counter without resetting it. Only hook
        // calls made before write() returns are counted.
        const int before = told_;
        write();
        EXPECT_EQ(told_ - before, times) << what;
    }

    // Creates the room with the counting hook, so callers wrap it in expect_told. A refusal
    // records a test failure and gives id 0, and the test carries on.
    std::uint64_t room(Time start, Time end) {
        exams::RoomFields f{"Phòng thi", format_rfc3339(start), format_rfc3339(end), "calc", ""};
        auto made = exams::create_room(*db_, f, changed_);
        auto* row = std::get_if<models::ExamRoom>(&made);
        EXPECT_NE(row, nullptr);
        return row ? row->id : 0;
    }

    std::unique_ptr<db::Database> db_;
    std::string upload_;
    int told_ = 0;
    // Captures the fixture, so a copy of the hook must not be called after the test object is
    // gone.
    ChangeHook changed_ = [this] { ++told_; };
};

// An Outcome is a variant: holding T means the write succeeded, any other alternative is a
// refusal.
template <class T>
bool done(const exams::Outcome<T>& o) {
    return std::holds_alternative<T>(o);
}

TEST_F(PolicyWrites, TimetablesAndAppListsTellTheHook) {
    db::Database& db = *db_;
    const std::vector<attendance::SlotInput> slots{{0, 1, "07:00", "09:00", 0, "Toán"}};
    expect_told("timetable saved", 1, [&] {
        EXPECT_EQ(attendance::replace_timetable(db, 901, slots, changed_).failure,
                  attendance::SaveFailure::none);
    });
    expect_told("timetable without times refused", 0, [&] {
        EXPECT_EQ(
            attendance::replace_timetable(db, 901, {{0, 1, " ", "", 0, ""}}, changed_).failure,
            attendance::SaveFailure::insert);
    });
    expect_told("standard template added", 1,
                [&] { EXPECT_TRUE(attendance::apply_standard_template(db, 902, changed_)); });
    expect_told("timetable deleted", 1,
                [&] { EXPECT_TRUE(attendance::delete_timetable(db, 901, changed_)); });
    expect_told("allowed applications saved", 1,
                [&] { EXPECT_TRUE(agent::save_class_apps(db, 901, "word", changed_)); });
}

TEST_F(PolicyWrites, ExamRoomsEnrolmentsAndPapersTellTheHook) {
    db::Database& db = *db_;
    // Taken once so that the room windows and the sweep's clock below are offsets from the same
    // instant.
    const Time t = now();
    std::uint64_t live = 0;
    expect_told("room created", 1, [&] { live = room(t - 10min, t + 1h); });
    expect_told("room edited", 1, [&] {
        exams::RoomFields f;
        f.allowed_apps = "calc, word";
        EXPECT_TRUE(done(exams::update_room(db, live, f, changed_)));
    });
    expect_told("edit of a missing room", 0, [&] {
        EXPECT_FALSE(done(exams::update_room(db, 999999, exams::RoomFields{}, changed_)));
    });
    const std::vector<std::int64_t> students{9001, 9002};
    expect_told("students enrolled", 1,
                [&] { EXPECT_TRUE(done(exams::add_students(db, live, students, changed_))); });
    // Succeeds without a notice: nobody new was enrolled, so there is no change to tell.
    expect_told("the same students again", 0,
                [&] { EXPECT_TRUE(done(exams::add_students(db, live, students, changed_))); });

    // Inserted straight through the record layer, which gets no hook. The ids start at 0, and b.id
    // is used below, so the insert must write the new key back.
    models::ExamPaper a{0, live, "A", "", 0}, b{0, live, "B", "", 1};
    ASSERT_TRUE(db::insert(db, a));
    ASSERT_TRUE(db::insert(db, b));
    expect_told("papers dealt", 1,
                [&] { EXPECT_TRUE(done(exams::assign_papers_at_random(db, live, changed_))); });
    expect_told("paper deleted", 1,
                [&] { EXPECT_TRUE(done(exams::delete_paper(db, live, b.id, changed_))); });
    // The deleted paper's students have none now; deal the one left.
    expect_told("papers dealt again", 1,
                [&] { EXPECT_TRUE(done(exams::assign_papers_at_random(db, live, changed_))); });
    expect_told("room published", 1,
                [&] { EXPECT_TRUE(done(exams::publish_room(db, live, changed_))); });
    expect_told("published twice", 0,
                [&] { EXPECT_FALSE(done(exams::publish_room(db, live, changed_))); });
    expect_told("papers sent", 1, [&] {
        auto sent = exams::send_papers(db, live, exams::SendRequest{}, nullptr, changed_);
        // Leaves only the closure on failure, before std::get could throw on a refusal.
        ASSERT_TRUE(done(sent));
        // Two, because both students hold the remaining paper after the second deal.
        EXPECT_EQ(std::get<exams::SendCounts>(sent).sent, 2u);
    });
    expect_told("room cancelled", 1,
                [&] { EXPECT_TRUE(done(exams::cancel_room(db, live, changed_))); });
    expect_told("room deleted", 1,
                [&] { EXPECT_TRUE(done(exams::delete_room(db, live, changed_))); });

    std::uint64_t later = 0;
    expect_told("second room created", 1, [&] { later = room(t + 1h, t + 2h); });
    expect_told("student enrolled", 1, [&] {
        EXPECT_TRUE(
            done(exams::add_students(db, later, std::vector<std::int64_t>{9003}, changed_)));
    });
    expect_told("student removed", 1,
                [&] { EXPECT_TRUE(done(exams::remove_student(db, later, 9003, changed_))); });
    expect_told("student enrolled again", 1, [&] {
        EXPECT_TRUE(
            done(exams::add_students(db, later, std::vector<std::int64_t>{9003}, changed_)));
    });
    expect_told("published", 1,
                [&] { EXPECT_TRUE(done(exams::publish_room(db, later, changed_))); });
    expect_told("unpublished", 1,
                [&] { EXPECT_TRUE(done(exams::unpublish_room(db, later, changed_))); });
    // Leaves the room published for the sweep below.
    expect_told("published again", 1,
                [&] { EXPECT_TRUE(done(exams::publish_room(db, later, changed_))); });
    // Passing t + 3h as the current time puts the room's end at t + 2h an hour in the past, so no
    // waiting is needed.
    expect_told("the sweep ends the room", 1, [&] {
        EXPECT_TRUE(exams::ProcessScheduledExamSends(db, {}, changed_, t + 3h).changed);
    });
    // The same instant again: the room has already ended, so a repeated sweep must change nothing
    // and stay silent.
    expect_told("a sweep with nothing to do", 0, [&] {
        EXPECT_FALSE(exams::ProcessScheduledExamSends(db, {}, changed_, t + 3h).changed);
    });
}

}  // namespace
