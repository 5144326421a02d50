// Timetables and attendance through the staff endpoints: save, template,
// conflicts, overview; computed statuses, corrections that survive
// recomputation, shifts and session logs.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "db/record.hpp"
#include "models/attendance.hpp"
#include "support/http_client.hpp"
#include "support/school.hpp"
#include "support/server_suite.hpp"
#include "support/test_database.hpp"

using namespace tavrin;
using namespace tavrin::test;
namespace json = boost::json;

namespace {

// The tests share one server process and one database, so each test works with class and student
// ids of its own (101, 102, the 200s, 300s and so on). Rows left by one test stay in place for the
// next, and class 999 must stay unused because two tests read it as empty.
class Timetables : public ServerSuite<Timetables> {
  public:
    // The server gets the school's time zone through its environment, while use_school_tz() is for
    // the test process itself and is paired with restore_tz() at teardown.
    static ServerOptions options() {
        use_school_tz();
        ServerOptions o;
        o.env = {{"TZ", kSchoolTz}};
        return o;
    }
    // Connects to the server's own database, so that tests can plant rows directly and then read
    // them back through the endpoints. The token made here goes with each staff() request.
    static void prepare(ServerProcess& server) {
        db_ = connect_database(server.db_name());
        token_ = make_staff_token(*db_, "teacher@school.edu.vn");
    }
    // This hides the base class's function of the same name, so the base version has to be called
    // by hand.
    static void TearDownTestSuite() {
        ServerSuite<Timetables>::TearDownTestSuite();
        db_.reset();
        restore_tz();
    }

  protected:
    static Client staff() { return client(token_); }
    static json::value error(const char* msg) { return json::object{{"error", msg}}; }
    static void add_session(std::int64_t student, std::int64_t klass, const std::string& date,
                            std::int64_t period, std::int64_t online,
                            const std::string& ssids = "") {
        models::StudentSession s;
        s.student_rk_id = student;
        s.class_rk_id = klass;
        s.session_date = date;
        s.period = period;
        s.online_seconds = online;
        s.wifi_ssids = ssids;
        s.period = period;
        // A failed ASSERT here leaves only this helper; the calling test carries on.
        ASSERT_TRUE(db::insert(*db_, s).ok());
        // The update finds the row by s.id, so it relies on the insert having filled in the id.
        if (period == 0) {
            // Inserting applies the column default to a zero period.
            ASSERT_TRUE(db_->exec("UPDATE student_sessions SET period = 0 WHERE id = ?", {s.id}));
        }
    }

    static inline std::unique_ptr<db::Database> db_;
    static inline std::string token_;
};

TEST_F(Timetables, SaveReplacesTheWholeTimetable) {
    const std::string path = "/api/classes/101/schedule";
    auto saved = staff().post_json(path, R"({"schedules":[
        {"dayOfWeek":2,"period":0,"startTime":"09:10","endTime":"11:10","courseId":7,"courseName":"C++","isActive":false},
        {"dayOfWeek":1,"period":7,"startTime":"07:00","endTime":"09:00"},
        {"dayOfWeek":1,"period":2,"startTime":"08:00","endTime":"  "}]})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.json(), json::parse(R"({"ok":true,"message":"Schedule saved successfully"})"));
    auto got = staff().get(path).json().at("data").as_array();
    // Three slots were posted, but the one whose endTime is only blanks is dropped. The rest come
    // back ordered by day, so the day 1 slot, posted second, is got[0].
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].at("dayOfWeek"), 1);
    // Periods are brought into 1 to 4: the posted 7 becomes 4, and the posted 0 becomes 1.
    EXPECT_EQ(got[0].at("period"), 4);
    EXPECT_EQ(got[1].at("period"), 1);
    // The slot was posted with isActive false and still comes back true. Tests that need an
    // inactive slot therefore plant it with add_slot.
    EXPECT_EQ(got[1].at("isActive"), true);
    EXPECT_EQ(got[1].at("courseName"), "C++");
    for (const char* key : {"id", "classRkId", "dayOfWeek", "period", "startTime", "endTime",
                            "courseId", "courseName", "isActive"})
        EXPECT_TRUE(got[1].as_object().contains(key)) << key;

    // Every slot without a time: refused, and the old timetable stays.
    auto refused =
        staff().post_json(path, R"({"schedules":[{"dayOfWeek":0,"startTime":"07:00"}]})");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.json(), error("Failed to insert new schedules"));
    EXPECT_EQ(staff().get(path).json().at("data").as_array().size(), 2u);

    EXPECT_EQ(staff().post_json(path, R"({"schedules":"x"})").json(),
              error("Invalid payload format"));
    // An empty list is a valid way to clear the timetable, unlike the list above, which had a slot
    // but none that could be stored.
    EXPECT_EQ(staff().post_json(path, R"({"schedules":[]})").status, 200);
    EXPECT_EQ(staff().get(path).json(), json::parse(R"({"data":[]})"));
    EXPECT_EQ(staff().get("/api/classes/x1/schedule").json(), error("Invalid class rkId"));
    // The timetable is already empty here, and deleting it still succeeds.
    EXPECT_EQ(staff().del(path).json(),
              json::parse(R"({"ok":true,"message":"Schedule deleted successfully"})"));
}

// The template covers five weekdays with four periods each, 20 slots. One is taken beforehand, so
// 19 are created and 1 is skipped; a second run finds all 20 taken and creates nothing.
TEST_F(Timetables, TemplateFillsTheFreeWeekdayPeriods) {
    add_slot(*db_, 102, 0, 2, "10:00", "11:00", "Kept");
    auto first = staff().post_json("/api/classes/102/schedule/apply-template", "");
    EXPECT_EQ(first.json(), json::parse(R"({"ok":true,"created":19,"skipped":1})"));
    auto again = staff().post_json("/api/classes/102/schedule/apply-template", "");
    EXPECT_EQ(again.json(), json::parse(R"({"ok":true,"created":0,"skipped":20})"));
    auto slots = staff().get("/api/classes/102/schedule").json().at("data").as_array();
    ASSERT_EQ(slots.size(), 20u);
    // Day 0 is Monday, so a limit of 4 means nothing was created for Saturday or Sunday.
    for (auto& s : slots) EXPECT_LE(s.at("dayOfWeek").as_int64(), 4);
    EXPECT_EQ(slots[1].at("startTime"), "10:00");  // Monday period 2 kept
    // Index 2 is Monday period 3, a slot that came from the template.
    EXPECT_EQ(slots[2].at("startTime"), "12:10");
}

// A conflict here is a student of the class who is also enrolled in another one; times need not
// overlap. Class 201 has no slots at all and the only slot of 203 is inactive, yet the shared
// enrolments with both 202 and 203 are reported.
TEST_F(Timetables, ConflictsAndOverview) {
    add_class(*db_, 201, "Lop A", "A");
    add_class(*db_, 202, "Lop B", "B");
    add_class(*db_, 203, "Lop C", "C");
    add_student(*db_, 2001, "An", "S1");
    add_student(*db_, 2002, "Binh", "S2");
    // The pairs are class, then student. Only the first names std::pair; that fixes the element
    // type, which bare braces could not do.
    for (auto [c, s] : {std::pair{201, 2001}, {202, 2001}, {203, 2001}, {201, 2002}, {203, 2002}})
        enrol(*db_, c, s);
    add_slot(*db_, 202, 0, 1, "07:00", "09:00");
    add_slot(*db_, 203, 3, 1, "07:00", "09:00", "", false);

    auto c = staff().get("/api/classes/201/schedule-conflicts").json();
    // The request itself succeeded; ok is false because conflicts were found, and true below where
    // there are none.
    EXPECT_EQ(c.at("ok"), false);
    auto list = c.at("conflicts").as_array();
    // One entry per student and other class: 2001 with 202, 2001 with 203, and 2002 with 203.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], json::parse(R"({"studentRkId":2001,"fullName":"An","studentCode":"S1",
        "conflictClassRkId":202,"conflictClassName":"Lop B","conflictClassCode":"B"})"));
    EXPECT_EQ(list[2].at("studentRkId"), 2002);
    EXPECT_EQ(staff().get("/api/classes/999/schedule-conflicts").json(),
              json::parse(R"({"conflicts":[],"ok":true})"));

    ASSERT_EQ(staff().post_json("/api/classes/203/allowed-apps", R"({"keywords":"word"})").status,
              200);
    // Classes from other tests in the suite may be listed too, so the entry is found by rkId and
    // not by position.
    auto overview = staff().get("/api/classes/schedules").json().at("data").as_array();
    const json::object* c203 = nullptr;
    for (auto& o : overview)
        if (o.at("rkId") == 203) c203 = &o.as_object();
    ASSERT_NE(c203, nullptr) << "a class whose only slots are inactive is listed";
    EXPECT_EQ(c203->at("allowedApps"), "word");
    EXPECT_EQ(c203->at("specializeName"), "");
    EXPECT_EQ(c203->at("schedules").as_array().size(), 1u);
}

TEST_F(Timetables, ComputedStatusesAndCorrections) {
    const std::int64_t klass = 301;
    const std::string date = "2026-12-14";  // a Monday
    add_slot(*db_, klass, 0, 1, "07:00", "09:00", "Toán", true, 55);
    // The slot lasts two hours, 7200 seconds. 6120 is 85 percent of that and 3600 is half, so the
    // values sit exactly on each limit and one second below it. The last one is less than a whole
    // minute.
    const std::int64_t seconds[] = {6120, 6119, 3600, 3599, 59};
    const std::int64_t expected[] = {4, 2, 2, 3, 0};
    for (int i = 0; i < 5; ++i) {
        add_student(*db_, 3001 + i, "Student " + std::to_string(i));
        enrol(*db_, klass, 3001 + i);
        add_session(3001 + i, klass, date, 1, seconds[i]);
    }
    // Period 0 rows count for period 1; the period-1 row wins.
    add_session(3001, klass, date, 0, 1800);

    const std::string view = "/api/classes/301/attendance?date=" + date + "&period=1";
    auto first = staff().get(view);
    ASSERT_EQ(first.status, 200) << first.body;
    auto rows = first.json().at("data").as_array();
    ASSERT_EQ(rows.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(rows[i].at("status"), expected[i]) << seconds[i];
        // Minutes are rounded down, as integer division does: 6119 seconds give 101, and 59 give
        // 0.
        EXPECT_EQ(rows[i].at("onlineMinutes"), seconds[i] / 60);
        // The push state belongs to the shift as a whole and is checked there, not on each
        // student's row.
        EXPECT_FALSE(rows[i].as_object().contains("pushedToQldtAt"));
    }
    auto shift = first.json().at("shift");
    EXPECT_EQ(shift, json::parse(R"({"pushedToQldtAt":null,"qldtDirty":false,"startTime":"07:00",
        "endTime":"09:00","courseId":55,"courseName":"Toán","isActive":true})"));

    // Period 0 in the request is taken as period 1, the same rule as for stored sessions, and the
    // reply shows the period actually used. Student 3005 is the one with 59 seconds, rows[4].
    auto corrected =
        staff().put_json("/api/classes/301/attendance/status",
                         R"({"date":"2026-12-14","period":0,"studentRkId":3005,"status":1})");
    ASSERT_EQ(corrected.status, 200) << corrected.body;
    EXPECT_EQ(corrected.json().at("data").at("statusEditedByTeacher"), true);
    EXPECT_EQ(corrected.json().at("data").at("period"), 1);
    // More presence arrives; the view recomputes minutes but keeps the status.
    ASSERT_TRUE(
        db_->exec("UPDATE student_sessions SET online_seconds = 7000 WHERE "
                  "student_rk_id = 3005 AND period = 1"));
    auto later = staff().get(view).json().at("data").as_array();
    // 7000 seconds are above the 6120 limit and would compute to status 4, so a 1 here can only be
    // the teacher's correction. The minutes do follow the new data: 7000 / 60 is 116.
    EXPECT_EQ(later[4].at("status"), 1);
    EXPECT_EQ(later[4].at("statusLabel"), "Nghỉ có phép");
    EXPECT_EQ(later[4].at("onlineMinutes"), 116);

    // Student 3001 is named twice on purpose: a repeated id must not make the bulk update fail.
    auto bulk = staff().put_json(
        "/api/classes/301/attendance/bulk-status",
        R"({"date":"2026-12-14","period":1,"studentRkIds":[3001,3001,3002],"status":9})");
    EXPECT_EQ(bulk.json(), json::parse(R"({"ok":true})"));
    rows = staff().get(view).json().at("data").as_array();
    EXPECT_EQ(rows[0].at("status"), 9);
    EXPECT_EQ(rows[0].at("statusLabel"), "Nghỉ không phép");
    // With nobody selected the call succeeds without doing anything, even though the date and
    // period are absent.
    EXPECT_EQ(staff()
                  .put_json("/api/classes/301/attendance/bulk-status",
                            R"({"studentRkIds":[],"status":1})")
                  .json(),
              json::parse(R"({"ok":true,"message":"No students selected"})"));
    EXPECT_EQ(staff().put_json("/api/classes/301/attendance/status", R"({"status":"x"})").json(),
              error("Invalid payload"));
    // The date is well formed but does not exist, since February 2024 has 29 days. It must be
    // refused and not rolled over into March.
    EXPECT_EQ(staff().get("/api/classes/301/attendance?date=2024-02-30").json(),
              error("Invalid date"));
}

TEST_F(Timetables, PeriodWithoutItsNumberAndShifts) {
    const std::int64_t klass = 401;
    add_student(*db_, 4001, "Chi");
    enrol(*db_, klass, 4001);
    // Wednesday 2026-12-16 (day 2): periods 1, 2 and 4.
    add_slot(*db_, klass, 2, 4, "14:20", "16:20", "Late");
    // Period 4 was planted before these two, so choosing by insertion order would give period 2 as
    // the third slot instead of "Late".
    add_slot(*db_, klass, 2, 1, "07:00", "09:00");
    add_slot(*db_, klass, 2, 2, "09:10", "11:10");
    auto v = staff().get("/api/classes/401/attendance?date=2026-12-16&period=3").json();
    EXPECT_EQ(v.at("shift").at("courseName"), "Late") << "the third slot by start time";
    // A Thursday, which has no slots. The enrolled student is still listed, with an empty label,
    // and the shift leaves out startTime altogether.
    auto none = staff().get("/api/classes/401/attendance?date=2026-12-17&period=1").json();
    EXPECT_EQ(none.at("data").at(0).at("statusLabel"), "");
    EXPECT_FALSE(none.at("shift").as_object().contains("startTime"));

    auto shifts = staff().get("/api/classes/401/attendance/shifts?date=2026-12-16").json();
    EXPECT_EQ(shifts.at("dayOfWeek"), 2);
    ASSERT_EQ(shifts.at("data").as_array().size(), 3u);
    // On a day with slots the list holds just those slots under their own numbers, so the third
    // entry is period 4 and no blank period 3 is put in.
    EXPECT_EQ(shifts.at("data").at(2).at("period"), 4);
    // A Saturday without slots gets blank placeholder periods instead of an empty list; index 3 is
    // period 4.
    auto empty = staff().get("/api/classes/401/attendance/shifts?date=2026-12-19").json();
    EXPECT_EQ(empty.at("data").at(3), json::parse(R"({"period":4,"startTime":"","endTime":"",
        "courseId":0,"courseName":"","isActive":false})"));
}

TEST_F(Timetables, SessionLogs) {
    const std::int64_t klass = 501;
    add_student(*db_, 5001, "Dung", "S51", "d@x");
    add_student(*db_, 5002, "Em", "S52");
    enrol(*db_, klass, 5001);
    enrol(*db_, klass, 5002);
    // Wednesday: active periods 2 and 4, an inactive period 1.
    add_slot(*db_, klass, 2, 4, "14:20", "16:20");
    add_slot(*db_, klass, 2, 2, "09:10", "11:10");
    add_slot(*db_, klass, 2, 1, "07:00", "09:00", "", false);
    add_session(5001, klass, "2026-12-16", 2, 300, "Lab-1");

    auto v = staff().get("/api/classes/501/session-logs?date=2026-12-16").json();
    // No period was asked for, so the first active one is chosen. Period 1 is earlier but inactive
    // and is passed over.
    EXPECT_EQ(v.at("period"), 2);
    auto rows = v.at("data").as_array();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("onlineSeconds"), 300);
    EXPECT_EQ(rows[0].at("wifiSsids"), "Lab-1");
    // Enrolled students without a session still get a row, with id 0, zero seconds, a dash for the
    // network and the year 1 as last activity.
    EXPECT_EQ(rows[1], json::parse(R"({"id":0,"studentRkId":5002,"studentCode":"S52",
        "fullName":"Em","email":"","period":2,"onlineSeconds":0,"offlineSeconds":0,
        "wifiSsids":"—","lastActiveAt":"0001-01-01T00:00:00Z"})"));

    add_session(5001, klass, "2026-12-16", 0, 100);
    add_session(5001, klass, "2026-12-16", 1, 200);
    // Both the period 0 row and the period 1 row could answer for period 1; the 200 shows that the
    // real period 1 row wins, as in the attendance view.
    auto p1 = staff().get("/api/classes/501/session-logs?date=2026-12-16&period=1").json();
    EXPECT_EQ(p1.at("data").at(0).at("onlineSeconds"), 200);
    // Unlike the attendance view, this endpoint does not answer an impossible date with an error;
    // it replies with period 1.
    auto bad = staff().get("/api/classes/501/session-logs?date=2024-13-45").json();
    EXPECT_EQ(bad.at("period"), 1);
    // A class with nobody enrolled gets an empty list and no period field.
    EXPECT_EQ(staff().get("/api/classes/999/session-logs").json(), json::parse(R"({"data":[]})"));
}

}  // namespace
