// Pushing a period's attendance to the portal: the checks in their order,
// the payload as the portal receives it, and a refused push marking nothing.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <future>

#include "db/record.hpp"
#include "models/attendance.hpp"
#include "support/fake_portal.hpp"
#include "support/http_client.hpp"
#include "support/school.hpp"
#include "support/server_suite.hpp"
#include "support/test_database.hpp"

using namespace tavrin;
using namespace tavrin::test;
namespace json = boost::json;

namespace {

// Serves as both SUPER_ADMIN_EMAIL and the account behind the staff token, so the tests call the
// server as its super admin. The two uses must stay equal.
constexpr const char* kAdmin = "admin@school.edu.vn";
// A portal token whose claims say {"id": 77}.
constexpr const char* kPortalToken = "h.eyJpZCI6IDc3fQ.s";

// Pushes attendance through a real server whose portal is a fake one that records what it
// receives. Portal, database handle and staff token are static and shared by the suite, and so is
// the portal token once a test has stored it. Each test keeps to its own class (701, 702, 703) and
// students so that rows do not mix. ChecksComeFirstAndARefusalMarksNothing has to run before the
// others: it expects no stored portal token and no stamped record in the whole table.
class AttendancePush : public ServerSuite<AttendancePush> {
  public:
    // The portal is created here because its address goes into the server's environment, which is
    // needed before the server starts.
    static ServerOptions options() {
        portal_ = std::make_unique<FakePortal>();
        ServerOptions o;
        o.env = {{"QLDT_BASE_URL", portal_->base_url()},
                 {"QLDT_TOKEN", ""},
                 {"SUPER_ADMIN_EMAIL", kAdmin}};
        return o;
    }
    // Connects to the server's own database, so tests can plant slots and students and read stamps
    // without going through the routes.
    static void prepare(ServerProcess& server) {
        db_ = connect_database(server.db_name());
        token_ = make_staff_token(*db_, kAdmin);
    }
    // Hides the base version, so it has to call it by name. The database handle and the portal are
    // dropped only after the base teardown has finished.
    static void TearDownTestSuite() {
        ServerSuite<AttendancePush>::TearDownTestSuite();
        db_.reset();
        portal_.reset();
    }

  protected:
    static Client staff() { return client(token_); }
    // Stores the token through the API, which replaces the one in use for the rest of the suite. A
    // failed ASSERT here leaves only this helper, not the calling test.
    static void use_portal_token(const std::string& t) {
        auto r = staff().post_json("/api/qldt-token", json::serialize(json::object{{"token", t}}));
        ASSERT_EQ(r.status, 200) << r.body;
    }
    static HttpResponse push(const std::string& body) {
        return staff().post_json("/api/classes/701/attendance/push-qldt", body);
    }
    // Counts stamped records of every class, not just 701. A failed query gives -1, so it cannot
    // pass for the expected 0.
    static std::int64_t pushed_records() {
        auto r = db_->query(
            "SELECT COUNT(*) FROM attendance_results WHERE pushed_to_qldt_at IS NOT NULL");
        return r ? db::as_int(r->rows.at(0).at(0)) : -1;
    }
    static json::value error(const std::string& msg) { return json::object{{"error", msg}}; }

    static inline std::unique_ptr<FakePortal> portal_;
    static inline std::unique_ptr<db::Database> db_;
    static inline std::string token_;
};

// Each request gets one check further than the one before, so the error that comes back shows the
// order: token present, date, course of the period, user id in the token.
TEST_F(AttendancePush, ChecksComeFirstAndARefusalMarksNothing) {
    // Monday 2026-12-14: period 1 teaches course 55; period 2 has no course.
    add_slot(*db_, 701, 0, 1, "07:00", "09:00", "Toán", true, 55);
    add_slot(*db_, 701, 0, 2, "09:10", "11:10", "", true, 0);
    EXPECT_EQ(push(R"({"date":"2024-02-30"})").json(), error("QLDT_TOKEN chưa cấu hình"))
        << "the token is checked before the date";
    // This token counts as configured but has no JWT parts to split, so it passes the first check
    // and fails only where the claims are read.
    use_portal_token("no-dots");
    // February 2024 ends on the 29th, so this date is well formed but does not exist. The same
    // body got the token error a moment ago.
    EXPECT_EQ(push(R"({"date":"2024-02-30"})").json(), error("Invalid date"));
    EXPECT_EQ(push(R"({"date":"2026-12-14","period":2})").json(),
              error("Ca học chưa cấu hình môn học (courseId)"));
    // Period 3 has no slot at all, while period 2 has one with course 0. Both must give the same
    // answer.
    EXPECT_EQ(push(R"({"date":"2026-12-14","period":3})").json(),
              error("Ca học chưa cấu hình môn học (courseId)"));
    // Without a period the request gets past the course check that stops periods 2 and 3, and ends
    // at the unreadable token.
    EXPECT_EQ(push(R"({"date":"2026-12-14"})").json(),
              error("Không đọc được users_id từ QLDT_TOKEN: invalid jwt"));
    // A date of the wrong type is reported as a bad payload even though the stored token is still
    // unreadable.
    EXPECT_EQ(push(R"({"date":5})").json(), error("Invalid payload"));
    EXPECT_TRUE(portal_->requests_to("/attendance").empty());

    use_portal_token(kPortalToken);
    portal_->on("POST", "/attendance", reply(401, R"({"message":"token expired"})"));
    // An enrolled student gives the push something to send, so the zero count at the end means
    // that nothing was stamped, not that nothing was there.
    add_student(*db_, 7001, "An");
    enrol(*db_, 701, 7001);
    auto refused = push(R"({"date":"2026-12-14","period":0})");
    // The portal's 401 must not become the route's own status. The caller gets 502, with the
    // portal's status and raw body passed on in separate fields and joined in the error text.
    EXPECT_EQ(refused.status, 502);
    auto r = refused.json().as_object();
    EXPECT_EQ(r.at("statusCode"), 401);
    EXPECT_EQ(r.at("body"), R"({"message":"token expired"})");
    EXPECT_EQ(r.at("error"), R"(qldt attendance post 401: {"message":"token expired"})");
    EXPECT_EQ(pushed_records(), 0);
}

// Pushes twice with a view in between. The first push finds only the corrected record of 7103; the
// view adds those of 7101 and 7102, and the second push sends all three.
TEST_F(AttendancePush, SendsThePeriodAndStampsIt) {
    use_portal_token(kPortalToken);
    portal_->on("POST", "/attendance", reply(200, R"({"statusCode":200})"));
    add_slot(*db_, 702, 1, 1, "07:00", "09:00", "Lý", true, 66);  // Tuesday
    for (std::int64_t s : {7101, 7102, 7103}) {
        add_student(*db_, s, "S" + std::to_string(s));
        enrol(*db_, 702, s);
    }
    models::StudentSession present;
    present.student_rk_id = 7101;
    present.class_rk_id = 702;
    present.session_date = "2026-12-15";
    present.period = 1;
    // 7200 seconds is the whole slot from 07:00 to 09:00; the payload below carries status 4 for
    // this student. 7102 gets no session and goes out as 0.
    present.online_seconds = 7200;
    ASSERT_TRUE(db::insert(*db_, present).ok());
    // A teacher's status goes as set, even before the period was viewed.
    auto corrected =
        staff().put_json("/api/classes/702/attendance/status",
                         R"({"date":"2026-12-15","period":1,"studentRkId":7103,"status":1})");
    ASSERT_EQ(corrected.status, 200);

    auto sent = staff().post_json("/api/classes/702/attendance/push-qldt",
                                  R"({"date":"2026-12-15","period":1})");
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(sent.json(),
              json::parse(R"({"ok":true,"message":"Đã đẩy điểm danh lên QLĐT","studentCount":1})"))
        << "records exist (the correction), so nothing is computed";

    auto view = staff().get("/api/classes/702/attendance?date=2026-12-15&period=1").json();
    EXPECT_EQ(view.at("shift").at("qldtDirty"), false)
        << "a view that changes no value of a pushed record leaves it pushed";
    auto again = staff().post_json("/api/classes/702/attendance/push-qldt",
                                   R"({"date":"2026-12-15","period":1})");
    ASSERT_EQ(again.status, 200) << again.body;
    auto calls = portal_->requests_to("/attendance");
    // The portal is shared by the suite, so its log may also hold calls of other tests. Only a
    // lower bound is fixed, and the newest call is the one examined.
    ASSERT_GE(calls.size(), 2u);
    auto& last = calls.back();
    EXPECT_EQ(last.header("Authorization"), std::string("Bearer ") + kPortalToken);
    // Keys in the portal's order, teacher corrections and zero statuses included.
    auto payload = json::parse(last.body);
    // 77 is the id claim in kPortalToken and 66 the course of the slot. The order of the students
    // counts in this comparison: 7103 comes first despite its higher id.
    EXPECT_EQ(payload, json::parse(R"({"users_id":77,"courses_id":66,"period":1,
        "students":[{"student_id":7103,"status":1},{"student_id":7101,"status":4},
                    {"student_id":7102,"status":0}],
        "class_id":702,"date":"2026-12-15","type":"OFFLINE"})"));
    // Comparing JSON objects ignores the order of their keys, so the order is checked separately
    // on the list of names.
    std::vector<std::string> keys;
    for (auto& kv : payload.as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"users_id", "courses_id", "period", "students",
                                              "class_id", "date", "type"}));
    auto after = staff().get("/api/classes/702/attendance?date=2026-12-15&period=1").json();
    EXPECT_FALSE(after.at("shift").at("pushedToQldtAt").is_null());
    EXPECT_EQ(after.at("data").at(0).as_object().contains("pushedToQldtAt"), true);
}

// A teacher's correction that lands while the portal is still answering
// was not in the payload: the push must not stamp it, so the period reads
// as changed since its push and the next push sends it.
TEST_F(AttendancePush, ACorrectionDuringTheCallStaysUnpushed) {
    // Set again, although an earlier test stores the same token, so that this test also works when
    // run alone.
    use_portal_token(kPortalToken);
    add_slot(*db_, 703, 2, 1, "07:00", "09:00", "Hóa", true, 77);  // Wednesday
    for (std::int64_t s : {7201, 7202}) {
        add_student(*db_, s, "S" + std::to_string(s));
        enrol(*db_, 703, s);
    }
    const std::string view_path = "/api/classes/703/attendance?date=2026-12-16&period=1";
    const std::string push_path = "/api/classes/703/attendance/push-qldt";
    const std::string push_body = R"({"date":"2026-12-16","period":1})";
    // Finds a row by student, so the checks do not depend on row order. A missing row is recorded
    // as a failure and gives an empty object, on which the caller's at() then throws.
    auto row_of = [](const json::value& view, std::int64_t student) {
        for (auto& r : view.at("data").as_array())
            if (r.at("studentRkId") == student) return r.as_object();
        ADD_FAILURE() << "no row of " << student;
        return json::object{};
    };

    // This first push is answered at once and stamps both records, which gives the later checks an
    // earlier stamp to compare with.
    portal_->on("POST", "/attendance", reply(200, R"({"statusCode":200})"));
    ASSERT_EQ(staff().post_json(push_path, push_body).status, 200);
    auto first = staff().get(view_path).json();
    EXPECT_EQ(first.at("shift").at("qldtDirty"), false) << "viewing a pushed period";
    EXPECT_EQ(staff().get(view_path).json().at("shift").at("qldtDirty"), false);
    const auto first_stamp = row_of(first, 7202).at("pushedToQldtAt");

    // The portal holds the second push until the correction is saved. The
    // route outlives this test in the suite's portal: it owns its state.
    struct Gate {
        std::promise<void> arrived, release;
        // Initialised from release, so it must be declared after it. The future can be taken from
        // the promise only once; the shared copy is what the handler waits on.
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> once{false};
    };
    auto gate = std::make_shared<Gate>();
    portal_->on("POST", "/attendance", [gate](const RecordedRequest&) {
        // exchange returns the old value, so only the first call enters. A second set_value on
        // arrived would throw.
        if (!gate->once.exchange(true)) {
            gate->arrived.set_value();
            // The wait is bounded because a failed ASSERT below can end the test before release is
            // set. The future from std::async blocks in its destructor until the push returns, and
            // without a limit that would hang.
            gate->released.wait_for(std::chrono::seconds(30));
        }
        return reply(200, R"({"statusCode":200})");
    });
    auto pushing =
        std::async(std::launch::async, [&] { return staff().post_json(push_path, push_body); });
    // Once the portal has the request, the payload is already built, so the correction that
    // follows is certain to come too late for it.
    ASSERT_EQ(gate->arrived.get_future().wait_for(std::chrono::seconds(30)),
              std::future_status::ready);
    auto corrected =
        staff().put_json("/api/classes/703/attendance/status",
                         R"({"date":"2026-12-16","period":1,"studentRkId":7202,"status":1})");
    ASSERT_EQ(corrected.status, 200) << corrected.body;
    // Released only after the correction was answered with 200, so it is stored before the server
    // can stamp anything.
    gate->release.set_value();
    auto pushed = pushing.get();
    ASSERT_EQ(pushed.status, 200) << pushed.body;
    auto sent = json::parse(portal_->requests_to("/attendance").back().body);
    EXPECT_EQ(sent.at("students"),
              json::parse(R"([{"student_id":7201,"status":0},{"student_id":7202,"status":0}])"))
        << "the payload was read before the correction";

    auto after = staff().get(view_path).json();
    // The held push succeeded, yet the period reads as changed: 7201 has a new stamp, while 7202
    // has its new status and the old stamp.
    EXPECT_EQ(after.at("shift").at("qldtDirty"), true);
    EXPECT_EQ(row_of(after, 7202).at("status"), 1);
    EXPECT_EQ(row_of(after, 7202).at("pushedToQldtAt"), first_stamp)
        << "the corrected record keeps its earlier push";
    EXPECT_NE(row_of(after, 7201).at("pushedToQldtAt"), first_stamp);

    portal_->on("POST", "/attendance", reply(200, R"({"statusCode":200})"));
    ASSERT_EQ(staff().post_json(push_path, push_body).status, 200);
    // Index 1 is 7202, as in the list sent before; its status has gone from 0 to 1.
    EXPECT_EQ(json::parse(portal_->requests_to("/attendance").back().body).at("students").at(1),
              json::parse(R"({"student_id":7202,"status":1})"));
    EXPECT_EQ(staff().get(view_path).json().at("shift").at("qldtDirty"), false);
}

// A database that fails to give the period's records must not send the
// portal an empty list as the period's attendance: the push fails, and
// nothing reaches the portal or is stamped.
TEST(AttendancePushFailures, RecordsTheDatabaseFailsToGiveAreNotSent) {
    TAVRIN_REQUIRE_DB();
    FakePortal portal;
    portal.on("POST", "/attendance", reply(200, R"({"statusCode":200})"));
    // This test runs its own server instead of the suite's because it needs its own DB_TIMEOUT.
    // The reply is awaited while the table is still locked, so the server's query has to give up
    // by itself.
    ServerOptions o;
    o.env = {{"QLDT_BASE_URL", portal.base_url()},
             {"QLDT_TOKEN", ""},
             {"SUPER_ADMIN_EMAIL", kAdmin},
             {"DB_TIMEOUT", "2"}};
    ServerProcess server(o);
    auto db = connect_database(server.db_name());
    Client staff(server.base_url());
    staff.set_token(make_staff_token(*db, kAdmin));
    ASSERT_EQ(
        staff.post_json("/api/qldt-token", json::serialize(json::object{{"token", kPortalToken}}))
            .status,
        200);
    // With a token, a course, a student and a portal that would answer 200, the locked table is
    // the only thing left that can make the push fail.
    add_slot(*db, 704, 0, 1, "07:00", "09:00", "Toán", true, 55);  // Monday
    add_student(*db, 7301, "An");
    enrol(*db, 704, 7301);
    {
        // A WRITE lock keeps other connections from reading the table as well. The inner scope
        // must end before the count below, which reads the same table.
        HeldLock held(*db, {"LOCK TABLES attendance_results WRITE"}, "UNLOCK TABLES");
        auto r = staff.post_json("/api/classes/704/attendance/push-qldt",
                                 R"({"date":"2026-12-14","period":1})");
        // 500 and not 502, since the portal was never asked.
        EXPECT_EQ(r.status, 500) << r.body;
    }
    EXPECT_TRUE(portal.requests_to("/attendance").empty());
    auto stamped =
        db->query("SELECT COUNT(*) FROM attendance_results WHERE pushed_to_qldt_at IS NOT NULL");
    ASSERT_TRUE(stamped.ok());
    EXPECT_EQ(db::as_int(stamped->rows.at(0).at(0)), 0);
}

}  // namespace
