// The portal endpoints through the real server and a loopback fake portal:
// the token setting, starting and polling both sync jobs, class courses with
// their fallbacks, and the class and student directory.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <thread>

#include "core/time.hpp"
#include "db/record.hpp"
#include "directory/directory.hpp"
#include "models/classes.hpp"
#include "models/system_settings.hpp"
#include "support/fake_portal.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/server_suite.hpp"
#include "support/test_database.hpp"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

// Drives a running server over HTTP and checks its answers against rows in its database and
// against the requests the fake portal recorded. A suite builds its server from options(), then
// prepare() opens a second connection to the same database and makes the staff tokens. Tests of a
// suite share that server and its data, so they use class ids of their own or put settings back
// when done. Checks that count whole tables depend on the order of the tests.
constexpr const char* kAdmin = "admin@school.edu.vn";
// The exact hint that goes with a 502 when courses can come neither from the portal nor from the
// stored copy.
constexpr const char* kHint =
    "Cập nhật QLDT_TOKEN trong server/.env rồi chạy Sync lớp học để tải danh sách môn.";

// Comparing a whole body with this object also proves that the answer has no other field.
json::value error(const std::string& msg) {
    return json::object{{"error", msg}};
}

// Puts a course in the stored copy without going through the portal. No course code is set, which
// the answers show as an empty string. A failed insert ends only this helper, not the calling
// test.
void add_course(db::Database& db, std::int64_t class_rk_id, std::int64_t course, const char* name) {
    models::ClassCourse c;
    c.class_rk_id = class_rk_id;
    c.course_rk_id = course;
    c.name = name;
    ASSERT_TRUE(db::insert(db, c));
}

// Waits until the job's status says it is no longer running.
json::object wait_done(const Client& c, const std::string& path) {
    // Gives up after 300 polls 50ms apart, about 15 seconds plus the time of the requests.
    for (int i = 0; i < 300; ++i) {
        auto st = c.get(path).json().as_object();
        if (!st.at("running").as_bool()) return st;
        std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "job still running";
    // An empty object makes the caller's next at() throw, so the test ends there instead of
    // checking a half-finished job.
    return {};
}

// ---- With a portal token in the environment ------------------------------

class PortalEndpoints : public ServerSuite<PortalEndpoints> {
  public:
    static ServerOptions options() {
        // The fake portal has to exist before the server starts, because its address goes into the
        // server's environment.
        fake_ = std::make_unique<FakePortal>();
        ServerOptions o;
        // The portal address gets an extra trailing slash on purpose: the fake's routes must still
        // match.
        o.env = {{"SUPER_ADMIN_EMAIL", kAdmin},
                 {"QLDT_TOKEN", "env-token"},
                 {"QLDT_BASE_URL", fake_->base_url() + "/"},
                 {"QLDT_ORIGIN", "https://qldt.school.example"}};
        return o;
    }
    static void prepare(ServerProcess& server) {
        db_ = connect_database(server.db_name());
        // This address equals SUPER_ADMIN_EMAIL above, which makes the account the
        // super-administrator. The teacher's account is ordinary staff.
        admin_ = make_staff_token(*db_, kAdmin);
        teacher_ = make_staff_token(*db_, "teacher@school.edu.vn");
    }
    static void TearDownTestSuite() {
        // The base class goes first, so that the fake portal and the database connection outlive
        // whatever it shuts down.
        ServerSuite::TearDownTestSuite();
        db_.reset();
        fake_.reset();
    }

  protected:
    static Client as(const std::string& token) { return client(token); }

    // Static because the suite's set-up and tear-down are static functions and the tests share
    // these objects.
    static inline std::unique_ptr<FakePortal> fake_;
    static inline std::unique_ptr<db::Database> db_;
    static inline std::string admin_, teacher_;
};

TEST_F(PortalEndpoints, TokenSettingIsTheSuperAdministratorsAndStoredEnciphered) {
    const char* no_read = "Bạn không có quyền truy cập thông tin này";
    const char* no_write = "Bạn không có quyền thực hiện thao tác này";
    EXPECT_EQ(as(teacher_).get("/api/qldt-token").json(), error(no_read));
    // The body is not JSON, yet the answer is 403 and not 400: rights are checked before the body
    // is read.
    auto r = as(teacher_).post_json("/api/qldt-token", "not json at all");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json(), error(no_write));

    // Nothing stored: the environment's token.
    EXPECT_EQ(as(admin_).get("/api/qldt-token").json(), json::parse(R"({"token":"env-token"})"));
    r = as(admin_).post_json("/api/qldt-token", "{oops");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json(), error("Yêu cầu không hợp lệ"));
    // Valid JSON with a token of the wrong type is refused like malformed JSON.
    EXPECT_EQ(as(admin_).post_json("/api/qldt-token", R"({"token":5})").status, 400);
    // The result has two layers: the outer one says whether the query ran, the inner one whether a
    // row was found. No row here means that neither refused write stored anything.
    auto none =
        db::first<models::SystemSetting>(*db_, "setting_key = ?", {std::string("QLDT_TOKEN")});
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // The blanks around the token are part of the test: they must survive storing, reading back
    // and sending.
    r = as(admin_).post_json("/api/qldt-token", R"({"token":" stored-tok "})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(),
              json::parse(R"({"ok":true,"message":"Đã cập nhật QLDT_TOKEN thành công"})"));
    auto row =
        db::first<models::SystemSetting>(*db_, "setting_key = ?", {std::string("QLDT_TOKEN")});
    ASSERT_TRUE(row && *row);
    // The stored value must not contain the token in clear, while the next GET still returns it,
    // so the server can turn the stored form back.
    EXPECT_EQ((*row)->setting_value.find("stored-tok"), std::string::npos);
    EXPECT_FALSE((*row)->setting_value.empty());
    EXPECT_EQ(as(admin_).get("/api/qldt-token").json(), json::parse(R"({"token":" stored-tok "})"));

    // Consumers send the stored token exactly, blanks included.
    fake_->set_courses(4242, {});
    fake_->http().clear();
    as(teacher_).get("/api/classes/4242/courses");
    auto sent = fake_->requests_to("/courses/class/4242");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer  stored-tok ");
    EXPECT_EQ(sent[0].header("Origin"), "https://qldt.school.example");

    // An empty token hands control back to the environment.
    EXPECT_EQ(as(admin_).post_json("/api/qldt-token", R"({"token":""})").status, 200);
    EXPECT_EQ(as(admin_).get("/api/qldt-token").json(), json::parse(R"({"token":"env-token"})"));
    // A value stored in clear before enciphering is used as it is.
    ASSERT_TRUE(db_->exec("UPDATE system_settings SET setting_value = ? WHERE setting_key = ?",
                          {std::string("plain-tok"), std::string("QLDT_TOKEN")}));
    EXPECT_EQ(as(admin_).get("/api/qldt-token").json(), json::parse(R"({"token":"plain-tok"})"));
    // Later tests of this suite then start from the environment's token again.
    ASSERT_TRUE(db_->exec("DELETE FROM system_settings"));
    // The token never reaches the log.
    EXPECT_EQ(server_->stderr_text().find("stored-tok"), std::string::npos);
    EXPECT_EQ(server_->stdout_text().find("stored-tok"), std::string::npos);
}

TEST_F(PortalEndpoints, SyncJobsMirrorThePortalAndTheDirectoryListsIt) {
    json::array courses{json::object{{"id", 11}, {"name", "Toán"}}};
    // The class records bring their own courses, 11 and 21, while the separate course lists set
    // below are empty. The dashboards are asked for by these ids, so the job takes them from the
    // records.
    fake_->set_classes({FakePortal::class_record(101, "Lớp A", courses),
                        FakePortal::class_record(
                            102, "Lớp B", json::array{json::object{{"id", 21}, {"name", "Hoá"}}})});
    fake_->set_courses(101, {});
    fake_->set_courses(102, {});
    // Listed with Bình before An, so that An coming first in the member list below proves the
    // sorting.
    json::array entries{FakePortal::dashboard_entry(1, "Bình"),
                        FakePortal::dashboard_entry(2, "An")};
    fake_->set_dashboard(
        101, 11,
        reply(200, json::serialize(json::object{{"data", json::object{{"rows", entries}}}})));
    // One failing dashboard must not fail the job: class 102 still counts as synced, has no
    // members, and leaves a warning in the log.
    fake_->set_dashboard(102, 21, reply(500, "dashboard down"));
    std::vector<json::object> students;
    // With pages of 100, 250 students take three requests: 100, 100 and 50.
    for (int i = 1; i <= 250; ++i) students.push_back(FakePortal::student_record(i, "SV"));
    fake_->set_students(students, 250, 200ms);

    // The token the super-administrator saved is the one the jobs use.
    ASSERT_EQ(as(admin_).post_json("/api/qldt-token", R"({"token":"saved-tok"})").status, 200);
    // The loop over the recorded requests further down must see only what the two jobs sent.
    fake_->http().clear();
    auto c = as(teacher_);
    // Status before any start: neither running nor done, and without an error key. This needs a
    // server on which no class sync has run yet.
    auto initial = c.get("/api/sync/classes/status").json().as_object();
    EXPECT_EQ(initial.at("running"), false);
    EXPECT_EQ(initial.at("done"), false);
    EXPECT_FALSE(initial.contains("error"));

    auto r = c.post_json("/api/sync/classes/start", "");
    EXPECT_EQ(r.json(), json::parse(R"({"ok":true,"message":"Classes sync job started"})"));
    auto st = wait_done(c, "/api/sync/classes/status");
    EXPECT_EQ(st.at("done"), true);
    EXPECT_EQ(st.at("total"), 2);
    EXPECT_EQ(st.at("synced"), 2);
    // Boost.JSON compares objects without regard to order but iterates them in the order received,
    // so the key order needs its own check. The list also shows that there is no error key despite
    // the failed dashboard.
    std::vector<std::string> keys;
    for (auto& kv : st) keys.push_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"running", "done", "total", "synced", "updatedAt"}));
    EXPECT_NE(server_->stderr_text().find(
                  "Warning: failed to get dashboard for class ID 102, course ID 21: qldt "
                  "classes/dashboard/102/21 http 500: dashboard down"),
              std::string::npos);

    // The student job has not run yet, so these two names can only come from the dashboard
    // entries.
    auto members = c.get("/api/classes/101/students").json().as_object();
    EXPECT_EQ(members.at("total"), 2);
    EXPECT_EQ(members.at("data").as_array()[0].at("fullName"), "An");
    EXPECT_EQ(c.get("/api/classes/102/students").json().at("total"), 0);

    r = c.post_json("/api/sync/students/start", "");
    EXPECT_EQ(r.json(), json::parse(R"({"ok":true,"message":"Students sync job started"})"));
    // Sent right after the first start, while that job is still fetching. The 200ms passed to
    // set_students is there to keep it busy long enough.
    r = c.post_json("/api/sync/students/start", "");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.json(), error("Sync students is already running"));
    auto running = c.get("/api/sync/students/status").json().as_object();
    EXPECT_EQ(running.at("running"), true);
    EXPECT_EQ(running.at("pageSize"), 100);
    st = wait_done(c, "/api/sync/students/status");
    EXPECT_EQ(st.at("done"), true);
    EXPECT_EQ(st.at("synced"), 250);
    EXPECT_EQ(st.at("total"), 250);
    // The last page fetched, since 250 students at 100 a page end on page 3.
    EXPECT_EQ(st.at("page"), 3);

    for (auto& req : fake_->requests())
        EXPECT_EQ(req.header("Authorization"), "Bearer saved-tok") << req.target;
    // Three requests in all: the refused second start fetched nothing, and no page was asked for
    // beyond the last.
    EXPECT_EQ(fake_->requests_to("/students").size(), 3u);
    // Gives control back to the environment's token for the tests that follow.
    ASSERT_EQ(as(admin_).post_json("/api/qldt-token", R"({"token":""})").status, 200);

    auto list = c.get("/api/classes").json().as_object();
    EXPECT_EQ(list.at("total"), 2);
    // Class 102 was stored after 101 and comes first, so the list runs from the newest row.
    EXPECT_EQ(list.at("data").as_array()[0].at("rkId"), 102);
    auto one = c.get("/api/classes/101").json().as_object();
    EXPECT_EQ(one.at("courses"), json::parse(R"([{"courseRkId":11,"courseName":"Toán"}])"));
    // The total counts all matches, not the one row on the page. Students 1 and 2 came in through
    // both jobs and are counted once.
    EXPECT_EQ(c.get("/api/students?pageSize=1").json().at("total"), 250);
    auto stats = c.get("/api/stats").json();
    EXPECT_EQ(stats, json::parse(R"({"totalClasses":2,"activeClasses":0,"totalStudents":250})"));
}

TEST_F(PortalEndpoints, CoursesLiveThenCacheThen502) {
    auto c = as(teacher_);
    // The entry with id 0 is dropped, and the others keep the portal's order: 5, then 3.
    fake_->on("GET", "/courses/class/201", reply(200, R"({"statusCode":200,"data":[
        {"id":5,"name":"Toán","courseCode":"MA"},{"id":0,"name":"bad"},{"id":3,"name":"Anh","courseCode":"EN"}]})"));
    auto r = c.get("/api/classes/201/courses");
    EXPECT_EQ(r.json(), json::parse(R"({"data":[{"id":5,"name":"Toán","courseCode":"MA"},
        {"id":3,"name":"Anh","courseCode":"EN"}],"source":"qldt"})"));

    // The portal fails: the stored copy, with the failure as a warning; a
    // course that disappeared from the portal stays in it.
    fake_->on("GET", "/courses/class/201", reply(500, "down"));
    // This answer comes from what the live call above stored. It is sorted by name, Anh before
    // Toán, so the order is the reverse of the live one.
    r = c.get("/api/classes/201/courses");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), json::parse(R"({"data":[{"id":3,"name":"Anh","courseCode":"EN"},
        {"id":5,"name":"Toán","courseCode":"MA"}],"source":"cache","cached":true,
        "warning":"qldt courses http 500: down"})"));

    // No course of class 202 was ever stored, so there is nothing to fall back on and the portal's
    // error becomes a 502.
    fake_->on("GET", "/courses/class/202", reply(500, "down"));
    r = c.get("/api/classes/202/courses");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.json(), (json::object{{"error", "qldt courses http 500: down"}, {"hint", kHint}}));

    // The portal answers with an empty list and nothing is stored either: the result is an empty
    // list without a source, not an error.
    fake_->set_courses(203, {});
    r = c.get("/api/classes/203/courses");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), json::parse(R"({"data":[]})"));
    // With a stored course, an empty live list gives way to the stored copy. There is no warning
    // this time, because the portal did not fail.
    add_course(*db_, 203, 8, "Sử");
    r = c.get("/api/classes/203/courses");
    EXPECT_EQ(
        r.json(),
        json::parse(
            R"({"data":[{"id":8,"name":"Sử","courseCode":""}],"source":"cache","cached":true})"));

    EXPECT_EQ(c.get("/api/classes/abc/courses").json(), error("Invalid class rkId"));
}

// ---- Without any portal token --------------------------------------------

class PortalWithoutToken : public ServerSuite<PortalWithoutToken> {
  public:
    static ServerOptions options() {
        ServerOptions o;
        // With this QLDT_TOKEN entry the server behaves as if it had no portal token, which the
        // 401 answers and the fallbacks below rely on.
        o.env = {{"SUPER_ADMIN_EMAIL", kAdmin}, {"QLDT_TOKEN", "\x01unset"}};
        return o;
    }
    static void prepare(ServerProcess& server) {
        db_ = connect_database(server.db_name());
        teacher_ = make_staff_token(*db_, "teacher@school.edu.vn");
    }
    static void TearDownTestSuite() {
        ServerSuite::TearDownTestSuite();
        db_.reset();
    }

  protected:
    static Client staff() { return client(teacher_); }
    static void add_class(std::int64_t rk, const char* name, const char* code, const char* type,
                          std::optional<std::int64_t> system, const char* system_name,
                          bool studying) {
        models::Class c;
        c.rk_id = rk;
        c.name = name;
        c.class_code = code;
        c.type = type;
        c.system_rk_id = system;
        // A null name leaves the field unset, which the directory shows as null. Building a string
        // from a null pointer would be undefined behaviour.
        if (system_name) c.system_name = system_name;
        c.is_studying = studying;
        ASSERT_TRUE(db::insert(*db_, c));
    }
    static void add_student(std::int64_t rk, const char* name, std::optional<std::string> phone,
                            std::optional<std::string> avatar) {
        models::Student s;
        s.rk_id = rk;
        s.full_name = name;
        s.student_code = "SV" + std::to_string(rk);
        s.email = "sv" + std::to_string(rk) + "@school.edu.vn";
        s.phone = phone;
        s.avatar = avatar;
        ASSERT_TRUE(db::insert(*db_, s));
    }

    static inline std::unique_ptr<db::Database> db_;
    static inline std::string teacher_;
};

TEST_F(PortalWithoutToken, SyncStartsAreRefusedAndCoursesFallBack) {
    auto c = staff();
    // The caller is signed in; the 401 is about the missing portal token.
    auto r = c.post_json("/api/sync/classes/start", "");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json(), error("Missing token QLDT_TOKEN"));
    r = c.post_json("/api/sync/students/start", "");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json(), error("Missing token QLDT_TOKEN"));
    // A refused start must not leave the job marked as running.
    EXPECT_EQ(c.get("/api/sync/students/status").json().at("running"), false);

    // Inserted in the opposite order to the one expected, so the answer shows the sorting by name.
    add_course(*db_, 301, 2, "Vật lý");
    add_course(*db_, 301, 1, "Hoá học");
    r = c.get("/api/classes/301/courses");
    EXPECT_EQ(r.json(), json::parse(R"({"data":[{"id":1,"name":"Hoá học","courseCode":""},
        {"id":2,"name":"Vật lý","courseCode":""}],"source":"cache","cached":true,
        "warning":"QLDT_TOKEN chưa cấu hình"})"));
    // Nothing is stored for class 302, so the missing token turns from a warning into a 502.
    r = c.get("/api/classes/302/courses");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.json(), (json::object{{"error", "QLDT_TOKEN chưa cấu hình"}, {"hint", kHint}}));
}

TEST_F(PortalWithoutToken, DirectoryFiltersAndPaging) {
    // The rows are inserted as 1 to 4, so newest first reads 4, 3, 2, 1 in the checks below.
    add_class(1, "Mạng máy tính", "NET1", "LT", 9, "Chính quy", true);
    add_class(2, "Cơ sở dữ liệu", "DB1", "TH", 9, "Chính quy", false);
    add_class(3, "Java", "", "", std::nullopt, nullptr, false);
    add_class(4, "Python", "PY", "LT", 8, "Liên thông", false);
    auto c = staff();
    // Gives the ids in the order of the answer, so one comparison covers both the filter and the
    // sorting. The query has to be percent-encoded already.
    auto rk_ids = [&c](const std::string& query) {
        auto r = c.get("/api/classes" + query).json().as_object();
        std::vector<std::int64_t> out;
        for (auto& item : r.at("data").as_array()) out.push_back(item.at("rkId").as_int64());
        return out;
    };
    using V = std::vector<std::int64_t>;
    // The parentheses keep the macro from splitting its arguments at the commas inside the braces.
    EXPECT_EQ(rk_ids(""), (V{4, 3, 2, 1}));
    EXPECT_EQ(rk_ids("?systemRkId=9"), (V{2, 1}));
    // A system id that is not a number is ignored, not refused.
    EXPECT_EQ(rk_ids("?systemRkId=abc"), (V{4, 3, 2, 1}));
    // The search ignores case: java finds Java.
    EXPECT_EQ(rk_ids("?q=java"), (V{3}));
    EXPECT_EQ(rk_ids("?q=Li%C3%AAn"), (V{4}));  // system name
    // A search made only of blanks counts as no search.
    EXPECT_EQ(rk_ids("?q=%20%20"), (V{4, 3, 2, 1}));
    // No class here contains an underscore, so a literal match would find none; getting all four
    // shows that it is not matched literally.
    EXPECT_EQ(rk_ids("?q=_"), (V{4, 3, 2, 1}));
    // The flag is case-sensitive: TRUE is ignored and gives the full list, while true and 1 switch
    // the filter on.
    EXPECT_EQ(rk_ids("?studyingOnly=TRUE"), (V{4, 3, 2, 1}));
    EXPECT_EQ(rk_ids("?studyingOnly=true"), (V{1}));
    // Filters combine: class 4 is the only one in system 8 and it is not studying, so nothing is
    // left.
    EXPECT_EQ(rk_ids("?studyingOnly=1&systemRkId=8"), (V{}));
    // Page 1 holds 4, 3 and 2, which leaves class 1 for page 2.
    EXPECT_EQ(rk_ids("?page=2&pageSize=3"), (V{1}));

    // Out-of-range paging is replaced by defaults: page 0 becomes 1, and size -5 becomes 20.
    auto page = c.get("/api/classes?page=0&pageSize=-5").json().as_object();
    EXPECT_EQ(page.at("page"), 1);
    EXPECT_EQ(page.at("pageSize"), 20);
    EXPECT_EQ(page.at("total"), 4);
    // Index 1 of 4, 3, 2, 1 is class 3, the one without a system, so its unset fields must appear
    // as null and not be dropped.
    auto java = page.at("data").as_array()[1];
    EXPECT_EQ(java,
              json::parse(R"({"rkId":3,"name":"Java","classCode":"","type":"","studentCount":0,
        "specializeRkId":null,"specializeName":null,"systemRkId":null,"systemCode":null,
        "systemName":null,"isStudying":false,"courses":[]})"));
    // The comparison above ignores key order, so the first and last keys are checked separately.
    std::vector<std::string> keys;
    for (auto& kv : java.as_object()) keys.push_back(kv.key());
    EXPECT_EQ(keys.front(), "rkId");
    EXPECT_EQ(keys.back(), "courses");

    // Only class 1 is studying. This has to run before the students are added below, since it
    // expects none.
    EXPECT_EQ(c.get("/api/stats").json(),
              json::parse(R"({"totalClasses":4,"activeClasses":1,"totalStudents":0})"));

    // One class, with its courses by name.
    EXPECT_EQ(c.get("/api/classes/77").json(), error("Class not found"));
    EXPECT_EQ(c.get("/api/classes/77").status, 404);
    EXPECT_EQ(c.get("/api/classes/x7").json(), error("Invalid class rkId"));
    // A class without courses gives an empty array, not null.
    EXPECT_EQ(c.get("/api/classes/3").json().at("courses"), json::array{});
    add_course(*db_, 1, 20, "Lập trình");
    add_course(*db_, 1, 10, "Cấu trúc");
    EXPECT_EQ(c.get("/api/classes/1").json().at("courses"),
              json::parse(R"([{"courseRkId":10,"courseName":"Cấu trúc"},
                              {"courseRkId":20,"courseName":"Lập trình"}])"));

    // Members, by full name; memberships without a student row are left out.
    add_student(10, "Bình", "0901", std::nullopt);
    add_student(11, "An", std::nullopt, "https://a/x.png");
    add_student(12, "Chi", std::nullopt, std::nullopt);
    // Students 99 and 98 have no row of their own, so class 1 ends up with two members and class 2
    // with none. Student 12 is in no class and shows up only in the list of all students.
    for (auto [cls, st] : {std::pair{1, 10}, {1, 11}, {1, 99}, {2, 98}}) {
        models::ClassStudent m{cls, st};
        ASSERT_TRUE(db::insert(*db_, m));
    }
    auto members = c.get("/api/classes/1/students").json().as_object();
    EXPECT_EQ(members.at("total"), 2);
    // Refers into members, which therefore has to stay alive for the checks below.
    auto& data = members.at("data").as_array();
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].at("fullName"), "An");
    // A missing phone is given as null, but a missing avatar as an empty string.
    EXPECT_EQ(data[0].at("phone"), nullptr);
    EXPECT_EQ(data[0].at("avatar"), "https://a/x.png");
    EXPECT_EQ(data[1].at("avatar"), "");
    EXPECT_EQ(data[1].at("phone"), "0901");
    EXPECT_EQ(c.get("/api/classes/2/students").json(), json::parse(R"({"data":[],"total":0})"));

    // All students, newest row first.
    auto all = c.get("/api/students?pageSize=2").json().as_object();
    EXPECT_EQ(all.at("total"), 3);
    EXPECT_EQ(all.at("data").as_array()[0].at("rkId"), 12);
    EXPECT_TRUE(all.at("data").as_array()[0].as_object().contains("dateOfBirth"));
    // The search covers phone numbers too: only Bình has 0901.
    EXPECT_EQ(c.get("/api/students?q=0901").json().at("data").as_array().size(), 1u);
    auto p2 = c.get("/api/students?page=2&pageSize=2").json().as_object();
    EXPECT_EQ(p2.at("data").as_array()[0].at("rkId"), 10);
    EXPECT_EQ(p2.at("page"), 2);
}

TEST_F(PortalWithoutToken, StudyingSwitchNeedsAppsAndASlot) {
    const auto local = to_local(now());
    const int today = scheduleDayIndex(local);
    auto add_slot = [](std::int64_t cls, int day, bool active) {
        models::ClassSchedule s;
        s.class_rk_id = cls;
        s.day_of_week = day;
        s.period = 1;
        // The slot covers practically the whole day, so the outcome does not depend on the hour at
        // which the test runs.
        s.start_time = "00:00";
        s.end_time = "23:59";
        s.course_name = "x";
        s.is_active = active;
        ASSERT_TRUE(db::insert(*db_, s));
    };
    auto add_apps = [](std::int64_t cls, const char* keywords) {
        models::ClassAllowedApp a{cls, keywords};
        ASSERT_TRUE(db::insert(*db_, a));
    };
    // Three classes for three outcomes: 51 has a slot now but a blank application list, 52 has
    // both, and 53 has applications but its slot is on another day. Class 53 starts as studying,
    // so that switching it off can be seen.
    add_class(51, "blank apps", "", "", std::nullopt, nullptr, false);
    add_class(52, "inactive slot now", "", "", std::nullopt, nullptr, false);
    add_class(53, "slot another day", "", "", std::nullopt, nullptr, true);
    add_apps(51, "   ");
    add_slot(51, today, true);
    add_apps(52, "chrome,code");
    add_slot(52, today, false);  // inactive slots count here
    add_apps(53, "chrome");
    // The remainder keeps the day within 0 to 6, and adding 3 can never land on today: 5 becomes
    // 1.
    add_slot(53, (today + 3) % 7, true);

    auto c = staff();
    auto on = R"({"isStudying":true})";
    // A list made only of blanks counts as not configured.
    EXPECT_EQ(c.patch_json("/api/classes/51/studying", on).json(),
              error("Không thể kích hoạt trạng thái đang học: Lớp chưa được cấu hình danh sách ứng "
                    "dụng cho phép."));
    auto r = c.patch_json("/api/classes/52/studying", on);
    ASSERT_EQ(r.status, 200) << r.body;
    auto saved = r.json().as_object();
    EXPECT_EQ(saved.at("ok"), true);
    EXPECT_EQ(saved.at("data").at("isStudying"), true);
    EXPECT_EQ(saved.at("data").at("rkId"), 52);
    EXPECT_TRUE(saved.at("data").as_object().contains("createdAt"));
    // Refused although the class is already marked as studying: the conditions are checked
    // whenever the request asks for on.
    r = c.patch_json("/api/classes/53/studying", on);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json(), error("Không thể kích hoạt trạng thái đang học: Hiện tại ngoài giờ học "
                              "theo lịch đã cài đặt."));
    // Switching off needs nothing; a missing flag means off.
    r = c.patch_json("/api/classes/53/studying", "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json().at("data").at("isStudying"), false);
    // Read from the database and not from the answer, to show that the flag was stored and that
    // the class name was left as it was.
    auto stored = db::first<models::Class>(*db_, "rk_id = ?", {std::int64_t{53}});
    ASSERT_TRUE(stored && *stored);
    EXPECT_FALSE((*stored)->is_studying);
    EXPECT_EQ((*stored)->name, "slot another day");

    EXPECT_EQ(c.patch_json("/api/classes/77/studying", on).json(), error("Class not found"));
    EXPECT_EQ(c.patch_json("/api/classes/52/studying", "nope").json(),
              error("Invalid body payload"));
    EXPECT_EQ(c.patch_json("/api/classes/52/studying", R"({"isStudying":"yes"})").status, 400);
    // An id with digits followed by a letter is refused as a whole, not read as 5.
    EXPECT_EQ(c.patch_json("/api/classes/5x/studying", on).json(), error("Invalid class rkId"));
}

}  // namespace
