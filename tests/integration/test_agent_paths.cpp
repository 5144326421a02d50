// The student agent's endpoints against the real server, with slots built
// around the current time in a fixed zone. The class and exam cases run
// twice: with the agent cache off and on, where the answers must agree.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>
#include <tuple>

#include "agent/policy.hpp"
#include "db/record.hpp"
#include "models/attendance.hpp"
#include "models/exams.hpp"
#include "support/http_client.hpp"
#include "support/school.hpp"
#include "support/server_process.hpp"
#include "support/server_suite.hpp"
#include "support/test_database.hpp"

using namespace tavrin;
using namespace tavrin::test;
namespace json = boost::json;

namespace {

// Taken from the policy code itself, so the expected lists below follow when the built-in ones
// change.
const std::string kBuiltin(agent::builtinAllowedKeywords);

// What a case gets to work with: a staff client with a token, an agent client without one, and the
// database for rows that no endpoint makes here. A row written directly does not tell the server's
// cache anything, so cases mostly write such rows before the first poll of the student concerned.
struct School {
    Client staff, agent;
    db::Database& db;
    bool cached;

    // EXPECT is used because ASSERT cannot leave a function that returns a value; the body is
    // parsed even after a wrong status.
    json::value status(std::int64_t student) const {
        auto r = agent.get("/api/student/status?studentRkId=" + std::to_string(student));
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json();
    }
    // Today's timetable of a class through the staff endpoint, so a cache
    // that is on learns of it as it would in service.
    void timetable(std::int64_t klass, const std::string& slots) const {
        // `slots` is one or more objects from slot_json joined by commas; the brackets that make
        // them an array are added here.
        auto r = staff.post_json("/api/classes/" + std::to_string(klass) + "/schedule",
                                 R"({"schedules":[)" + slots + "]}");
        ASSERT_EQ(r.status, 200) << r.body;
    }
    void keywords(std::int64_t klass, const std::string& list) const {
        json::object body{{"keywords", list}};
        auto r = staff.post_json("/api/classes/" + std::to_string(klass) + "/allowed-apps",
                                 json::serialize(body));
        ASSERT_EQ(r.status, 200) << r.body;
    }
    // The status is returned with the body instead of being checked, so that cases can examine
    // refusals too.
    json::value sync(const json::object& body) const {
        auto r = agent.post_json("/api/student/sync-log", json::serialize(body));
        return json::object{{"status", r.status}, {"body", r.json()}};
    }
};

// With no course name the slot still carries courseId 1 and an empty name, which is how the "no
// course" case is made.
std::string slot_json(int day, int period, const std::string& start, const std::string& end,
                      const std::string& course = "") {
    json::object o{{"dayOfWeek", day}, {"period", period}, {"startTime", start},
                   {"endTime", end},   {"courseId", 1},    {"courseName", course}};
    return json::serialize(o);
}

// By default the room began 10 minutes ago and ends in 50, so it is live throughout the test, and
// its status is "ready". The student is entered in it; the id comes from the insert, which fills
// it in on the model.
std::uint64_t add_exam(db::Database& db, std::int64_t student, const std::string& name,
                       const std::string& apps, const std::string& status = "ready",
                       std::chrono::minutes started = std::chrono::minutes(10)) {
    models::ExamRoom room;
    room.name = name;
    room.start_time = round_ms(now() - started);
    room.end_time = round_ms(now() + std::chrono::minutes(50));
    room.allowed_apps = apps;
    room.status = status;
    EXPECT_TRUE(db::insert(db, room).ok());
    models::ExamRoomStudent e;
    e.exam_room_id = room.id;
    e.student_rk_id = student;
    EXPECT_TRUE(db::insert(db, e).ok());
    return room.id;
}

// db_ and token_ are statics of a template, so each cache mode has its own pair.
template <bool Cached>
class AgentSuite : public ServerSuite<AgentSuite<Cached>> {
  public:
    static ServerOptions options() {
        // The test process and the server are put in the same zone. Otherwise today_index and
        // hhmm_from_now could build slots for another day or hour than the server's own.
        use_school_tz();
        ServerOptions o;
        o.env = {{"TZ", kSchoolTz}, {"AGENT_CACHE_SECONDS", Cached ? "60" : "0"}};
        return o;
    }
    static void prepare(ServerProcess& server) {
        db_ = connect_database(server.db_name());
        token_ = make_staff_token(*db_, "teacher@school.edu.vn");
    }
    static void TearDownTestSuite() {
        // This function hides the base's TearDownTestSuite, so it must call it itself. restore_tz
        // undoes the zone set in options.
        ServerSuite<AgentSuite<Cached>>::TearDownTestSuite();
        db_.reset();
        restore_tz();
    }

  protected:
    // Clients are made afresh for each case, while the database and token are shared. `this->` is
    // needed because server_ belongs to a base that depends on the template parameter.
    School school() {
        Client staff(this->server_->base_url());
        staff.set_token(token_);
        return School{staff, Client(this->server_->base_url()), *db_, Cached};
    }
    static inline std::unique_ptr<db::Database> db_;
    static inline std::string token_;
};

using AgentPaths = AgentSuite<false>;
using AgentPathsCached = AgentSuite<true>;

// Declares the case as a plain function, defines one test per mode that calls it, and ends with
// the function's head, so the braces after the macro become its body. An ASSERT in the body
// returns from that function, which is all the test does. Cases of one mode share a database, so
// each keeps to class and student ids of its own.
#define BOTH_CACHE_MODES(name)       \
    void name(const School& s);      \
    TEST_F(AgentPaths, name) {       \
        name(school());              \
    }                                \
    TEST_F(AgentPathsCached, name) { \
        name(school());              \
    }                                \
    void name(const School& s)

BOTH_CACHE_MODES(PresenceDuringASlotShowsInTheStatus) {
    const int day = today_index();
    add_class(s.db, 601, "Lớp 601", "L601");
    add_student(s.db, 6001, "An");
    enrol(s.db, 601, 6001);
    // The outer blanks must go and the inner one stay: the status shows "word, excel," followed by
    // the built-in list.
    s.keywords(601, " word, excel ");
    const auto start = hhmm_from_now(-30), end = hhmm_from_now(30);
    s.timetable(601, slot_json(day, 2, start, end, "Lập trình"));

    // This poll comes before any report, so the shift shows zero seconds and attendance -1 with
    // the label for "not computed yet". In the cached mode it also gives the cache a state that
    // the later reports must change.
    auto st = s.status(6001);
    EXPECT_EQ(st.at("monitorMode"), "learning");
    EXPECT_EQ(st.at("monitorLabel"), json::value("Ca 2 — Lập trình (" + start + "–" + end + ")"));
    EXPECT_EQ(st.at("className"), "Lớp 601");
    EXPECT_EQ(st.at("classCode"), "L601");
    EXPECT_EQ(st.at("currentPeriod"), 2);
    EXPECT_EQ(st.at("inScheduleNow"), true);
    EXPECT_EQ(st.at("blockerActive"), true);
    EXPECT_EQ(st.at("allowedKeywords"), json::value("word, excel," + kBuiltin));
    EXPECT_EQ(st.at("sessionDate"), json::value(today()));
    EXPECT_EQ(st.at("shifts").at(0),
              json::parse(R"({"period":2,"courseName":"Lập trình","startTime":")" + start +
                          R"(","endTime":")" + end +
                          R"(","isActiveNow":true,"onlineSeconds":0,
        "offlineSeconds":0,"attendanceStatus":-1,"attendanceLabel":"Chưa tính"})"));

    // The report names no class or period; the server has to find class 601 and period 2 from the
    // enrolment and the timetable. The avatar has blanks around it and no scheme, for the check at
    // the end.
    json::object report{{"studentRkId", 6001},    {"sessionDate", today()},
                        {"addOnlineSeconds", 60}, {"addOfflineSeconds", 5},
                        {"wifiSsid", "Lab-1"},    {"avatar", " //cdn.example/a.png "}};
    auto first = s.sync(report);
    ASSERT_EQ(first.at("status"), 200) << first;
    auto session = first.at("body").at("session");
    EXPECT_EQ(first.at("body").at("ok"), true);
    EXPECT_EQ(session.at("classRkId"), 601);
    EXPECT_EQ(session.at("period"), 2);
    EXPECT_EQ(session.at("onlineSeconds"), 60);
    EXPECT_EQ(session.at("wifiSsids"), "Lab-1");
    // These values vary from run to run or are checked elsewhere, so only their presence matters.
    for (const char* key : {"id", "createdAt", "updatedAt", "studentRkId", "sessionDate",
                            "offlineSeconds", "lastActiveAt"})
        EXPECT_TRUE(session.as_object().contains(key)) << key;

    // Network names collect in one comma-separated list. A name already there is not added again,
    // case counts as a difference, and an empty name adds nothing, so the list ends as three names
    // after five reports.
    struct Step {
        const char* ssid;
        const char* stored;
    } steps[] = {{"Lab-1", "Lab-1"},
                 {"Lab-2", "Lab-1,Lab-2"},
                 {"lab-1", "Lab-1,Lab-2,lab-1"},
                 {"", "Lab-1,Lab-2,lab-1"}};
    for (auto& step : steps) {
        report["wifiSsid"] = step.ssid;
        // Blank from here on: a report without a picture must not wipe the one stored by the first
        // report.
        report["avatar"] = "";
        auto r = s.sync(report);
        ASSERT_EQ(r.at("status"), 200) << r;
        EXPECT_EQ(r.at("body").at("session").at("wifiSsids"), step.stored) << step.ssid;
        // The same id shows that reports add to one session instead of making a new one each.
        EXPECT_EQ(r.at("body").at("session").at("id"), session.at("id"));
    }
    // Five reports were sent, the first and the four steps, each with 60 s online and 5 s offline:
    // 300 and 25.
    EXPECT_EQ(s.status(6001).at("shifts").at(0).at("onlineSeconds"), 300);
    EXPECT_EQ(s.status(6001).at("shifts").at(0).at("offlineSeconds"), 25);
    auto avatar = s.db.query("SELECT avatar FROM students WHERE rk_id = 6001");
    ASSERT_TRUE(avatar.ok());
    // The blanks are gone and the address that began with two slashes has got https in front.
    EXPECT_EQ(db::as_string(avatar->rows.at(0).at(0)), "https://cdn.example/a.png");
}

BOTH_CACHE_MODES(PresenceRefusalsAndFallbackClass) {
    auto err = [](const char* m) { return json::value(json::object{{"error", m}}); };
    // This student has no enrolment and the report names no class, so there is nothing to file it
    // under.
    json::object lone{{"studentRkId", 6099}, {"sessionDate", today()}, {"addOnlineSeconds", 10}};
    auto refused = s.sync(lone);
    EXPECT_EQ(refused.at("status"), 400);
    EXPECT_EQ(refused.at("body"), err("Student does not belong to any class"));
    // With a class in the report it is accepted, although the student is not enrolled there. That
    // class has no timetable, and the period falls back to 1.
    lone["classRkId"] = 699;
    auto guessed = s.sync(lone);
    ASSERT_EQ(guessed.at("status"), 200) << guessed;
    EXPECT_EQ(guessed.at("body").at("session").at("classRkId"), 699);
    EXPECT_EQ(guessed.at("body").at("session").at("period"), 1);

    // An id of 0 counts as missing even when the other fields are given, and so does an empty date
    // in the next check.
    EXPECT_EQ(s.sync({{"studentRkId", 0}, {"sessionDate", "x"}, {"classRkId", 1}}).at("body"),
              err("Missing key parameters"));
    EXPECT_EQ(s.sync({{"studentRkId", 1}, {"sessionDate", ""}}).at("body"),
              err("Missing key parameters"));
    // A number sent as text is a format error with a message of its own, not a missing parameter.
    EXPECT_EQ(s.sync({{"studentRkId", "1"}}).at("body"), err("Invalid payload format"));
    // A missing, unreadable, negative or zero id all get the same answer.
    for (const char* q : {"", "?studentRkId=abc", "?studentRkId=-5", "?studentRkId=0"}) {
        auto r = s.agent.get(std::string("/api/student/status") + q);
        EXPECT_EQ(r.status, 400) << q;
        EXPECT_EQ(r.json(), err("studentRkId is required"));
    }
}

BOTH_CACHE_MODES(MonitorModes) {
    const int day = today_index();
    auto no_class = s.status(7001);
    // The date changes daily, so it is taken out and the rest of the answer is compared whole.
    // This pins down every field an agent gets when its student has no class.
    no_class.as_object().erase("sessionDate");
    EXPECT_EQ(no_class, json::parse(R"({"monitorMode":"not_configured",
        "monitorLabel":"Chưa xác định được lớp học","classRkId":0,"className":"","classCode":"",
        "currentPeriod":0,"currentCourseName":"","currentShiftStart":"","currentShiftEnd":"",
        "inScheduleNow":false,"blockerActive":false,"allowedKeywords":"","shifts":[]})"));

    // Each row makes its own class and student. No list and a blank list give the same mode, with
    // the blocker off even though a slot is running. The last row has a slot two hours ahead and
    // one covering the whole of tomorrow: the latter must neither count as running nor be listed,
    // and the current period falls back to 1 although today's slot is 3.
    struct Case {
        const char* name;
        std::int64_t klass, student;
        const char* keywords;  // null: no list row
        std::string slot;
        const char* mode;
        std::string label;
        bool in_schedule, blocker;
        std::int64_t period;
    } cases[] = {
        {"no list", 702, 7002, nullptr, slot_json(day, 3, hhmm_from_now(-5), hhmm_from_now(5)),
         "not_configured", "Lớp chưa cấu hình ứng dụng được phép", true, false, 3},
        {"blank list", 703, 7003, "  ", slot_json(day, 3, hhmm_from_now(-5), hhmm_from_now(5)),
         "not_configured", "Lớp chưa cấu hình ứng dụng được phép", true, false, 3},
        {"no course", 704, 7004, "zalo", slot_json(day, 3, hhmm_from_now(-5), hhmm_from_now(5)),
         "learning", "Đang giám sát — Ca 3", true, true, 3},
        {"between slots", 705, 7005, "zalo",
         slot_json(day, 3, hhmm_from_now(120), hhmm_from_now(180)) + "," +
             slot_json((day + 1) % 7, 1, "00:00", "23:59"),
         "outside_schedule", "Ngoài giờ học", false, false, 1},
    };
    // An attendance record without a label shows its status's label. Made
    // by hand, so before the first poll, which may keep the day.
    models::AttendanceResult a;
    // Belongs to the "between slots" row, whose only slot today is also period 3; the label is
    // left empty on purpose.
    a.class_rk_id = 705;
    a.session_date = today();
    a.period = 3;
    a.student_rk_id = 7005;
    a.status = 4;
    ASSERT_TRUE(db::insert(s.db, a).ok());
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        add_class(s.db, c.klass, c.name);
        enrol(s.db, c.klass, c.student);
        // A null list makes no request at all, which differs from sending a blank one.
        if (c.keywords) s.keywords(c.klass, c.keywords);
        // The timetable goes in last, through the staff endpoint, so the poll below is made with
        // everything in place in both modes.
        s.timetable(c.klass, c.slot);
        auto st = s.status(c.student);
        EXPECT_EQ(st.at("monitorMode"), c.mode);
        EXPECT_EQ(st.at("monitorLabel"), json::value(c.label));
        EXPECT_EQ(st.at("inScheduleNow"), c.in_schedule);
        EXPECT_EQ(st.at("blockerActive"), c.blocker);
        EXPECT_EQ(st.at("currentPeriod"), c.period);
        EXPECT_EQ(st.at("shifts").as_array().size(), 1u) << "only today's slots";
    }

    auto shift = s.status(7005).at("shifts").at(0);
    EXPECT_EQ(shift.at("attendanceStatus"), 4);
    // The stored label is empty, so this text must come from status 4.
    EXPECT_EQ(shift.at("attendanceLabel"), "Đi học đầy đủ");
}

// A student in two classes today: the slots and records shown are those of
// the class in progress, and a teacher's correction or a report shows at
// the next poll whether the day is kept or read.
BOTH_CACHE_MODES(TodaysRecordsAreThoseOfTheClassInProgress) {
    const int day = today_index();
    add_class(s.db, 611, "Sáng");
    add_class(s.db, 612, "Chiều");
    add_student(s.db, 6101, "Bình");
    enrol(s.db, 611, 6101);
    enrol(s.db, 612, 6101);
    s.keywords(611, "word");
    // Both classes have a period 1 today, one running now and one in two hours. Records matched by
    // period alone would mix the two.
    s.timetable(611, slot_json(day, 1, hhmm_from_now(-20), hhmm_from_now(20)));
    s.timetable(612, slot_json(day, 1, hhmm_from_now(120), hhmm_from_now(150)));
    // By hand, before the first poll: stored periods 0 and 1 both show as
    // 1 and the later record counts; the other class's records never show.
    for (auto [klass, period, online] : {std::tuple{611, 0, 5}, {611, 1, 40}, {612, 1, 900}}) {
        ASSERT_TRUE(
            s.db.exec("INSERT INTO student_sessions (student_rk_id, class_rk_id, "
                      "session_date, period, online_seconds, offline_seconds) VALUES "
                      "(6101, ?, ?, ?, ?, 3)",
                      {klass, today(), period, online}));
    }
    // The other class's row has status 2 for the same student, day and period, so showing 2 would
    // mean that the class was ignored.
    for (auto [klass, status] : {std::pair{612, 2}, {611, 1}}) {
        ASSERT_TRUE(
            s.db.exec("INSERT INTO attendance_results (class_rk_id, session_date, period, "
                      "student_rk_id, status, status_label) VALUES (?, ?, 1, 6101, ?, '')",
                      {klass, today(), status}));
    }
    // Polls again on each call, so each check below sees what an agent would get after the change
    // just made.
    auto shift = [&] {
        auto st = s.status(6101);
        EXPECT_EQ(st.at("classRkId"), 611);
        EXPECT_EQ(st.at("shifts").as_array().size(), 1u);
        return st.at("shifts").at(0);
    };
    auto first = shift();
    // 40 is the record stored last for this class. Adding up periods 0 and 1 would give 45, and
    // the other class's record 900; likewise offline stays 3, not 6.
    EXPECT_EQ(first.at("onlineSeconds"), 40);
    EXPECT_EQ(first.at("offlineSeconds"), 3);
    EXPECT_EQ(first.at("attendanceStatus"), 1);

    // A teacher opening the period computes it: 40 s online is absent.
    auto view = s.staff.get("/api/classes/611/attendance?date=" + today() + "&period=1");
    ASSERT_EQ(view.status, 200) << view.body;
    auto computed = view.json().at("data").at(0).at("status");
    // The inserted status 1 must have been replaced, or the comparison after it could pass on an
    // old value.
    EXPECT_NE(computed, 1);
    EXPECT_EQ(shift().at("attendanceStatus"), computed);

    auto corrected = s.staff.put_json(
        "/api/classes/611/attendance/status",
        json::serialize(
            json::object{{"date", today()}, {"period", 1}, {"status", 3}, {"studentRkId", 6101}}));
    ASSERT_EQ(corrected.status, 200) << corrected.body;
    // The teacher's status must win over the computed one at the very next poll, also with the
    // cache on.
    EXPECT_EQ(shift().at("attendanceStatus"), 3);

    // Names no class, so it must reach the running one: 40 + 20 = 60 in the record for period 1.
    auto r = s.sync({{"studentRkId", 6101}, {"sessionDate", today()}, {"addOnlineSeconds", 20}});
    ASSERT_EQ(r.at("status"), 200) << r;
    EXPECT_EQ(r.at("body").at("session").at("onlineSeconds"), 60);
    EXPECT_EQ(shift().at("onlineSeconds"), 60);
}

BOTH_CACHE_MODES(ExamOverridesTheClass) {
    add_class(s.db, 801, "Lớp thi");
    enrol(s.db, 801, 8002);
    s.keywords(801, "word");
    s.timetable(801, slot_json(today_index(), 1, hhmm_from_now(-5), hhmm_from_now(5), "Toán"));
    // A draft room covering the same time must not count as an exam.
    add_exam(s.db, 8001, "Draft room", "x", "draft");
    // With no apps of its own, the room allows just the built-in list.
    auto room = add_exam(s.db, 8001, "Giữa kỳ", "");
    add_exam(s.db, 8002, "Cuối kỳ", " excel ");

    auto st = s.status(8001);
    EXPECT_EQ(st.at("monitorMode"), "exam");
    EXPECT_EQ(st.at("monitorLabel"), "Phòng thi: Giữa kỳ");
    // This student has no class, which does not keep the exam from being shown; the class fields
    // simply stay empty.
    EXPECT_EQ(st.at("classRkId"), 0);
    EXPECT_EQ(st.at("shifts"), json::array{});
    EXPECT_EQ(st.at("blockerActive"), true);
    EXPECT_EQ(st.at("allowedKeywords"), json::value(kBuiltin));
    auto exam = st.at("exam").as_object();
    EXPECT_EQ(exam.at("examRoomId"), room);
    EXPECT_EQ(exam.at("paperSent"), false);
    EXPECT_EQ(exam.at("submitted"), false);
    // The field is left out, not set to zero, until a paper has been sent.
    EXPECT_FALSE(exam.contains("paperId"));

    // A class slot is running too, but the exam sets the mode and the allowed apps: "excel" from
    // the room, not "word" from the class. The class and its slots are still listed, while the
    // current period and course are blank.
    auto in_class = s.status(8002);
    EXPECT_EQ(in_class.at("monitorMode"), "exam");
    EXPECT_EQ(in_class.at("classRkId"), 801);
    EXPECT_EQ(in_class.at("currentPeriod"), 0);
    EXPECT_EQ(in_class.at("inScheduleNow"), false);
    EXPECT_EQ(in_class.at("currentCourseName"), "");
    EXPECT_EQ(in_class.at("shifts").as_array().size(), 1u);
    EXPECT_EQ(in_class.at("allowedKeywords"), json::value("excel," + kBuiltin));

    // Of two live rooms, the one that started last.
    add_exam(s.db, 8003, "Sớm", "", "ready", std::chrono::minutes(20));
    add_exam(s.db, 8003, "Muộn", "", "ready", std::chrono::minutes(5));
    add_exam(s.db, 8003, "Đã xong", "", "ready", std::chrono::minutes(1));
    // This room started last and would win by its start time. Ending it the moment it began takes
    // it out, which leaves the rooms started 20 and 5 minutes ago.
    ASSERT_TRUE(s.db.exec("UPDATE exam_rooms SET end_time = start_time WHERE name = 'Đã xong'"));
    EXPECT_EQ(s.status(8003).at("monitorLabel"), "Phòng thi: Muộn");

    // The class in the path is echoed although no such class was made; the exam found through
    // studentId decides the rest.
    auto apps = s.agent.get("/api/classes/12345/allowed-apps?studentId=8001").json();
    EXPECT_EQ(apps, (json::object{{"classRkId", 12345},
                                  {"keywords", kBuiltin},
                                  {"exit", false},
                                  {"examMode", true},
                                  {"examRoomId", room}}));

    models::ExamSubmission sub;
    sub.exam_room_id = room;
    sub.student_rk_id = 8001;
    sub.file_path = "x.zip";
    sub.file_name = "x.zip";
    ASSERT_TRUE(db::insert(s.db, sub).ok());
    // The hand-in was stored directly, and both modes must show it at the next poll.
    EXPECT_EQ(s.status(8001).at("exam").at("submitted"), true);
    if (s.cached) return;  // paper delivery goes through the exam paths
    models::ExamPaper paper;
    paper.exam_room_id = room;
    paper.title = "Đề 1";
    paper.pdf_path = "p.pdf";
    ASSERT_TRUE(db::insert(s.db, paper).ok());
    // Being assigned is not enough: the paper stays hidden while paper_sent_at is empty. The
    // student's row in the draft room is updated as well, but that room does not count.
    ASSERT_TRUE(
        s.db.exec("UPDATE exam_room_students SET assigned_paper_id = ? WHERE student_rk_id = 8001",
                  {paper.id}));
    EXPECT_FALSE(s.status(8001).at("exam").as_object().contains("paperId")) << "not sent yet";
    // Setting the time alone releases the paper's id and title.
    ASSERT_TRUE(s.db.exec(
        "UPDATE exam_room_students SET paper_sent_at = NOW(3) WHERE student_rk_id = 8001"));
    auto sent = s.status(8001).at("exam");
    EXPECT_EQ(sent.at("paperSent"), true);
    EXPECT_EQ(sent.at("paperId"), paper.id);
    EXPECT_EQ(sent.at("paperTitle"), "Đề 1");
}

BOTH_CACHE_MODES(AllowedAppsOfAClass) {
    const int day = today_index();
    add_class(s.db, 901, "In slot");
    add_class(s.db, 902, "Between slots");
    enrol(s.db, 901, 9001);
    s.keywords(901, " word ");
    s.keywords(902, "word");
    s.timetable(901, slot_json(day, 1, hhmm_from_now(-5), hhmm_from_now(5)));
    s.timetable(902, slot_json(day, 1, hhmm_from_now(60), hhmm_from_now(90)));
    // Both flags are set by hand, so that a change made by the requests below can be seen.
    ASSERT_TRUE(s.db.exec("UPDATE classes SET is_studying = TRUE WHERE rk_id IN (901, 902)"));

    // The student's class wins over the path's.
    auto in = s.agent.get("/api/classes/902/allowed-apps?studentId=9001").json();
    EXPECT_EQ(
        in, (json::object{{"classRkId", 901}, {"keywords", "word," + kBuiltin}, {"exit", false}}));
    // An unreadable studentId is ignored and the path's class is used. It has a list, but its slot
    // begins in an hour, so the agent is told to exit and the list is withheld.
    auto out = s.agent.get("/api/classes/902/allowed-apps?studentId=x").json();
    EXPECT_EQ(out, (json::object{{"classRkId", 902},
                                 {"keywords", ""},
                                 {"exit", true},
                                 {"reason", "Hiện tại ngoài giờ học theo lịch đã cài đặt."}}));
    // The request has a side effect: the answer for class 902 outside its hours cleared the flag,
    // while 901, in its slot, keeps it. The ordering makes the first row 901.
    auto studying = s.db.query(
        "SELECT rk_id, is_studying FROM classes WHERE rk_id IN (901, 902) ORDER BY rk_id");
    ASSERT_TRUE(studying.ok());
    EXPECT_TRUE(db::as_bool(studying->rows.at(0).at(1)));
    EXPECT_FALSE(db::as_bool(studying->rows.at(1).at(1)));
    // A class without a list gets another reason than one outside its hours.
    EXPECT_EQ(s.agent.get("/api/classes/903/allowed-apps").json().at("reason"),
              "Lớp chưa được xét danh sách ứng dụng được phép.");
    // Class 901 is still in its slot, so the exit can only come from the emptied list.
    s.keywords(901, "");
    EXPECT_EQ(s.agent.get("/api/classes/901/allowed-apps?studentId=9001").json().at("exit"), true)
        << "an empty list counts as none";
    EXPECT_EQ(s.agent.get("/api/classes/x/allowed-apps").json(),
              (json::object{{"error", "Invalid class rkId"}}));
}

// A table held by another connection makes the server's reads of it fail
// once DB_TIMEOUT runs out. Released when it goes.
class HeldTable {
  public:
    // Takes one connection and keeps it, because the lock belongs to the session that asked for
    // it. A WRITE lock keeps other sessions from reading the table as well as from writing to it.
    HeldTable(db::Database& db, const std::string& table) : lease_(db.acquire()) {
        EXPECT_TRUE(lease_.ok()) << lease_.error().message;
        if (lease_) held_ = (*lease_)->exec_text("LOCK TABLES " + table + " WRITE").ok();
        EXPECT_TRUE(held_);
    }
    ~HeldTable() {
        // Unlocking comes before the lease member is destroyed; a connection given back with its
        // lock would keep the table blocked.
        if (held_) {
            EXPECT_TRUE((*lease_)->exec_text("UNLOCK TABLES").ok());
        }
    }

  private:
    Result<db::Lease> lease_;
    bool held_ = false;
};

// With the cache on, a database failure while an exam runs must not tell
// the agent "no exam, blocker off": a failed refill answers from the last
// good snapshot, and a snapshot built from a failed read is never kept.
TEST(AgentCacheFailures, AFailedRefillAnswersFromTheLastGoodSnapshot) {
    TAVRIN_REQUIRE_DB();
    use_school_tz();
    ServerOptions o;
    // Ten minutes of cache time rule out a refill because of age during the test, and the 2 s
    // limit keeps the blocked reads short. These settings need a server of their own, so the test
    // does not use the suites above.
    o.env = {{"TZ", kSchoolTz}, {"AGENT_CACHE_SECONDS", "600"}, {"DB_TIMEOUT", "2"}};
    ServerProcess server(o);
    auto db = connect_database(server.db_name());
    Client staff(server.base_url());
    staff.set_token(make_staff_token(*db, "teacher@school.edu.vn"));
    School s{staff, Client(server.base_url()), *db, true};
    const int day = today_index();
    add_class(*db, 651, "Lớp thi");
    add_class(*db, 652, "Lớp học");
    add_student(*db, 6501, "An");
    add_student(*db, 6502, "Bình");
    enrol(*db, 651, 6501);
    enrol(*db, 652, 6502);
    s.keywords(651, "word");
    s.keywords(652, "excel");
    // Written directly, which is fine here since no student has been polled yet.
    add_slot(*db, 651, day, 1, hhmm_from_now(-30), hhmm_from_now(30), "Toán");
    add_slot(*db, 652, day, 1, hhmm_from_now(-30), hhmm_from_now(30), "Lý");
    add_exam(*db, 6501, "Giữa kỳ", "calc");

    // This poll makes the good snapshot that the test falls back on, hence ASSERT. Student 6502 is
    // left unpolled on purpose, so as to have none.
    ASSERT_EQ(s.status(6501).at("monitorMode"), "exam");
    // Any staff write makes every kept snapshot out of date: the next poll
    // reads again.
    s.keywords(653, "paint");
    {
        // Lasts to the end of the block. With class_students blocked the server cannot look up
        // enrolments, so the class 651 expected below can only come from the earlier snapshot.
        HeldTable held(*db, "class_students");
        auto during = s.status(6501);
        EXPECT_EQ(during.at("monitorMode"), "exam") << during;
        EXPECT_EQ(during.at("blockerActive"), true);
        EXPECT_EQ(during.at("classRkId"), 651);
        // The other endpoint agents poll must hold on to the exam in the same way.
        auto apps = s.agent.get("/api/classes/651/allowed-apps?studentId=6501").json();
        EXPECT_EQ(apps.at("examMode"), true) << apps;
        // No earlier snapshot of this student: the failure reads as no class.
        EXPECT_EQ(s.status(6502).at("monitorMode"), "not_configured");
    }
    // The lock is gone and no staff write has happened since, so a kept "not_configured" would
    // still be served here. Getting class 652 shows that the server read again.
    auto after = s.status(6502);
    EXPECT_EQ(after.at("monitorMode"), "learning") << "the failed snapshot was not kept";
    EXPECT_EQ(after.at("classRkId"), 652);
    restore_tz();
}

}  // namespace
