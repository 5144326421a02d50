// Both sync jobs in-process against a fresh database and a loopback fake
// portal (pacing off): what they write, what they keep, their stop rules
// and their status.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <set>

#include "db/record.hpp"
#include "models/classes.hpp"
#include "portal/client.hpp"
#include "support/fake_portal.hpp"
#include "support/test_database.hpp"
#include "sync/classes_job.hpp"
#include "sync/students_job.hpp"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

// Each job below is built with this, so what a run takes is the portal's answers and the database
// work, plus any delay a test gives the fake.
constexpr sync::Pacing kNoPause{0ms, std::chrono::minutes(20)};

// Whether the run started; a start that could not ask the database fails
// the test rather than reading as "already running".
bool started(const Result<bool>& r) {
    // The message is built only when the expectation fails, so error() is never asked of a good
    // result.
    EXPECT_TRUE(r) << r.error().message;
    return r && *r;
}

// Each test gets its own database, fake portal and client, so rows and recorded requests never
// carry over from one test to the next. Only the tests' own helpers write rows directly; the rest
// comes from the job under test.
class PortalSync : public ::testing::Test {
  protected:
    void SetUp() override {
        TAVRIN_REQUIRE_DB();
        db_ = fresh_database();
        client_ = std::make_unique<portal::Client>(fake_.base_url(), "https://o.example");
    }

    // A set makes the comparison independent of row order. It also folds duplicates, so it shows
    // who is a member, not how many rows there are.
    std::set<std::int64_t> members(std::int64_t class_rk_id) {
        std::set<std::int64_t> out;
        auto rows = db::find<models::ClassStudent>(*db_, "WHERE class_rk_id = ?", {class_rk_id});
        EXPECT_TRUE(rows);
        for (auto& r : *rows) out.insert(r.student_rk_id);
        return out;
    }
    // A missing row is not an error: the query succeeds and the inner optional is empty. That is
    // why EXPECT_FALSE(class_row(999)) means "no such class", while a failed query fails the test
    // here.
    std::optional<models::Class> class_row(std::int64_t rk_id) {
        auto r = db::first<models::Class>(*db_, "rk_id = ?", {rk_id});
        EXPECT_TRUE(r);
        return *r;
    }
    std::optional<models::Student> student(std::int64_t rk_id) {
        auto r = db::first<models::Student>(*db_, "rk_id = ?", {rk_id});
        EXPECT_TRUE(r);
        return *r;
    }
    // ASSERT_TRUE in a helper leaves only the helper. The failure is recorded, but the calling
    // test goes on.
    void add_class(std::int64_t rk_id, const std::string& name, bool studying = false) {
        models::Class c;
        c.rk_id = rk_id;
        c.name = name;
        c.is_studying = studying;
        ASSERT_TRUE(db::insert(*db_, c));
    }
    void add_member(std::int64_t class_rk_id, std::int64_t student_rk_id) {
        models::ClassStudent m{class_rk_id, student_rk_id};
        ASSERT_TRUE(db::insert(*db_, m));
    }

    // Members are destroyed in reverse order, so the client goes first, then the database, and the
    // fake it talks to goes last.
    FakePortal fake_;
    std::unique_ptr<db::Database> db_;
    std::unique_ptr<portal::Client> client_;
};

// The order of the list is kept, and it matters: the first course of a class decides which
// dashboard is asked for.
json::array course_refs(std::initializer_list<std::pair<std::int64_t, const char*>> list) {
    json::array out;
    for (auto& [id, name] : list) out.push_back(json::object{{"id", id}, {"name", name}});
    return out;
}

// The name is derived from the id, so a test can tell which entry a student row came from: id 2
// gives "SV 2".
Reply dashboard(std::initializer_list<std::int64_t> ids) {
    json::array data;
    for (auto id : ids) data.push_back(FakePortal::dashboard_entry(id, "SV " + std::to_string(id)));
    return reply(200, json::serialize(json::object{{"statusCode", 200}, {"data", data}}));
}

// The four classes take different paths: 101 has everything, for 102 both further requests fail,
// 103 starts with course id 0, and 104 names no course. One run has to handle all of them without
// stopping.
TEST_F(PortalSync, ClassesMirrorCoursesMembersAndDropStaleClasses) {
    // The row exists before the run with an outdated name and the switch on, so the run must
    // overwrite the one and leave the other alone.
    add_class(101, "old name", /*studying=*/true);
    add_class(999, "gone from the portal");
    add_member(102, 5001);  // kept: the dashboard of 102 fails
    add_member(103, 5002);  // dropped: 103 has no usable first course

    fake_.set_classes(
        {FakePortal::class_record(101, "Lớp A", course_refs({{11, "Toán"}})),
         FakePortal::class_record(102, "Lớp B", course_refs({{21, "Hoá"}})),
         FakePortal::class_record(103, "Lớp C", course_refs({{0, "zero"}, {31, "x"}})),
         FakePortal::class_record(104, "Lớp D")});
    // This list is merged with the courses in the class record. Course 11 has an empty name here,
    // so "Toán" from the class record stays and only the code MA1 is added; course 12 is known
    // only from here; id 0 is dropped.
    fake_.set_courses(101,
                      json::array{json::object{{"id", 11}, {"name", ""}, {"courseCode", "MA1"}},
                                  json::object{{"id", 12}, {"name", "Lý"}, {"courseCode", "PH1"}},
                                  json::object{{"id", 0}, {"name", "none"}}});
    fake_.on("GET", "/courses/class/102", reply(500, "down"));  // ignored
    fake_.set_dashboard(101, 11, dashboard({1, 2}));
    // A failed dashboard is not the same as an empty one: the members already stored for 102 stay,
    // and the run carries on.
    fake_.set_dashboard(102, 21, reply(500, "dashboard down"));

    sync::ClassesSyncJob job(kNoPause);
    ASSERT_TRUE(started(job.Start(*db_, *client_, "tok")));
    // Start returns while the run is still going, so nothing may be checked before Wait returns.
    job.Wait();
    auto st = job.Status();
    EXPECT_FALSE(st.running);
    EXPECT_TRUE(st.done) << st.error;
    EXPECT_EQ(st.total, 4);
    // A class counts as synced even when its courses or dashboard could not be fetched, as with
    // 102, or no dashboard was asked for, as with 103 and 104.
    EXPECT_EQ(st.synced, 4);

    auto a = class_row(101);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->name, "Lớp A");
    EXPECT_TRUE(a->is_studying);  // a teacher's switch survives
    EXPECT_EQ(a->system_code, "CQ");
    EXPECT_EQ(a->specialize_name, "CNTT");
    EXPECT_FALSE(class_row(999));

    auto courses = db::find<models::ClassCourse>(*db_, "ORDER BY class_rk_id, course_rk_id");
    ASSERT_TRUE(courses);
    std::vector<std::tuple<std::int64_t, std::int64_t, std::string, std::string>> got;
    for (auto& c : *courses) got.emplace_back(c.class_rk_id, c.course_rk_id, c.name, c.course_code);
    using T = std::tuple<std::int64_t, std::int64_t, std::string, std::string>;
    // The query sorts by class and course, so the vectors compare exactly. 102 keeps the course of
    // its class record with an empty code, and 103 keeps 31 but not 0.
    EXPECT_EQ(got, (std::vector<T>{T{101, 11, "Toán", "MA1"}, T{101, 12, "Lý", "PH1"},
                                   T{102, 21, "Hoá", ""}, T{103, 31, "x", ""}}));

    EXPECT_EQ(members(101), (std::set<std::int64_t>{1, 2}));
    EXPECT_EQ(members(102), (std::set<std::int64_t>{5001}));
    EXPECT_TRUE(members(103).empty());
    EXPECT_TRUE(members(104).empty());
    ASSERT_TRUE(student(2));
    EXPECT_EQ(student(2)->full_name, "SV 2");

    // No dashboard is asked for without a usable first course.
    EXPECT_EQ(fake_.requests_to("/classes/dashboard/103/0").size(), 0u);
    // Course 31 would be usable, but it is second: the job does not move on to a later course when
    // the first has no valid id.
    EXPECT_EQ(fake_.requests_to("/classes/dashboard/103/31").size(), 0u);
    EXPECT_EQ(fake_.requests_to("/classes/system/0").at(0).header("Authorization"), "Bearer tok");

    // A second run with the dashboard now answering replaces the members
    // and refreshes the student row in place.
    auto before = student(1);
    // Student 2 leaves and 3 joins. Student 1 is in both answers, which lets the checks below tell
    // an updated row from one deleted and inserted again: id and created_at must not change.
    fake_.set_dashboard(101, 11, dashboard({1, 3}));
    ASSERT_TRUE(started(job.Start(*db_, *client_, "tok")));
    job.Wait();
    EXPECT_TRUE(job.Status().done);
    EXPECT_EQ(members(101), (std::set<std::int64_t>{1, 3}));
    EXPECT_EQ(student(1)->id, before->id);
    EXPECT_EQ(student(1)->created_at, before->created_at);

    // An empty class list removes every class row.
    fake_.set_classes({});
    ASSERT_TRUE(started(job.Start(*db_, *client_, "tok")));
    job.Wait();
    st = job.Status();
    EXPECT_TRUE(st.done);
    // The total fell from 4 to 0, so the status describes the latest run and does not add up over
    // runs of the same job.
    EXPECT_EQ(st.total, 0);
    auto left = db::find<models::Class>(*db_);
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
}

// Classes are written in the order the portal lists them: 1 to 4 go in, 5 fails, and 6 is not
// tried. What was written before the failure stays.
TEST_F(PortalSync, ClassesRunStopsAtTheFirstDatabaseFailure) {
    add_class(999, "stale");
    json::array classes;
    for (int i = 1; i <= 4; ++i) classes.push_back(FakePortal::class_record(i, "ok"));
    classes.push_back(
        FakePortal::class_record(5, std::string(600, 'x')));  // longer than the column
    classes.push_back(FakePortal::class_record(6, "never reached"));
    fake_.set_classes(classes);

    sync::ClassesSyncJob job(kNoPause);
    ASSERT_TRUE(started(job.Start(*db_, *client_, "tok")));
    job.Wait();
    auto st = job.Status();
    EXPECT_FALSE(st.done);
    EXPECT_EQ(st.synced, 4);
    // The total is the length of the fetched list, known before any class is written, so it stays
    // 6 although the run stopped at 4.
    EXPECT_EQ(st.total, 6);
    EXPECT_TRUE(st.error.starts_with("Failed to insert class: ")) << st.error;
    EXPECT_TRUE(class_row(4));
    EXPECT_FALSE(class_row(5));
    EXPECT_TRUE(class_row(999));  // no stale-class deletion after a failure

    auto o = sync::to_json(st);
    EXPECT_TRUE(o.contains("error"));
    // boost::json objects keep insertion order, so this pins "running" as the first key written.
    EXPECT_EQ(o.begin()->key(), "running");
}

TEST_F(PortalSync, ClassesFetchFailureEndsTheRun) {
    // The class list is the run's first need; without it there is nothing to sync, so this failure
    // ends the run, unlike a failed course list or dashboard.
    fake_.on("GET", "/classes/system/0", reply(401, "bad token"));
    sync::ClassesSyncJob job(kNoPause);
    ASSERT_TRUE(started(job.Start(*db_, *client_, "tok")));
    job.Wait();
    auto st = job.Status();
    EXPECT_FALSE(st.done);
    EXPECT_EQ(st.error, "Failed to fetch classes: qldt classes/system/0 http 401: bad token");
}

// Ids are consecutive from the first argument: students(1001, 100) gives 1001 to 1100.
std::vector<json::object> students(int from, int count) {
    std::vector<json::object> out;
    for (int i = from; i < from + count; ++i) out.push_back(FakePortal::student_record(i, "SV"));
    return out;
}

TEST_F(PortalSync, StudentsStopRules) {
    // The count is how many students the fake holds and the total is what it claims to hold. They
    // are separate so that a case can make them disagree.
    struct Case {
        const char* name;
        int count;
        std::int64_t total;
        std::size_t requests;
        std::int64_t synced, page;
    };
    // With pages of 100, 137 students give 100 and then 37, and the short page ends the run. With
    // 200 of 200, the second page reaches the total and no third is asked for. With 200 of 1000, a
    // third request is needed, and its empty page ends the run.
    const Case cases[] = {
        {"total 0 but a full page", 100, 0, 1, 100, 1},
        {"a short page ends the run whatever total says", 137, 5000, 2, 137, 2},
        {"empty first page", 0, 0, 1, 0, 0},
        {"synced reaches total", 200, 200, 2, 200, 2},
        {"an empty page after full ones", 200, 1000, 3, 200, 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fake, so the requests of earlier cases must be gone before this
        // case's are counted.
        fake_.http().clear();
        fake_.set_students(students(1, c.count), c.total);
        sync::StudentsSyncJob job(kNoPause);
        ASSERT_TRUE(started(job.Start(*db_, *client_, "tok")));
        job.Wait();
        auto st = job.Status();
        EXPECT_TRUE(st.done) << st.error;
        EXPECT_EQ(st.synced, c.synced);
        // This is the last page that held students, not the last one requested: 0 when the first
        // page is empty, 2 when the third is.
        EXPECT_EQ(st.page, c.page);
        EXPECT_EQ(st.page_size, 100);
        auto reqs = fake_.requests_to("/students");
        ASSERT_EQ(reqs.size(), c.requests);
        for (std::size_t i = 0; i < reqs.size(); ++i)
            EXPECT_EQ(reqs[i].target,
                      "/api/students?page=" + std::to_string(i + 1) + "&pageSize=100");
    }
    auto count = db_->query("SELECT COUNT(*) FROM students");
    ASSERT_TRUE(count);
    // The cases sync 637 students in sum, but they reuse the ids from 1 up, so a later run updates
    // rows instead of adding them.
    EXPECT_EQ(db::as_int(count->rows[0][0]), 200);
}

TEST_F(PortalSync, StudentsRowsAndFailures) {
    // 150 students make two pages. Index 0 is student 1 and index 1 is student 2.
    auto list = students(1, 150);
    // This day does not exist, so the date is stored as absent and the student is still kept.
    // Student 2 gets 29 February of a leap year, which must be accepted.
    list[0]["dateOfBirth"] = "2004-02-30";
    // The spaces are trimmed and an address without a scheme gets https. An avatar of spaces only
    // becomes absent, whereas the empty phone stays an empty string.
    list[0]["avatar"] = "  //cdn.example/a.png ";
    list[0]["phone"] = "";
    list[1]["avatar"] = "   ";
    list[1]["dateOfBirth"] = "2004-02-29";
    list[1]["system"] = json::object{{"id", 3}, {"name", "CQ"}};
    list[1]["gender"] = 1;
    fake_.set_students(list, 150);
    sync::StudentsSyncJob job(kNoPause);
    ASSERT_TRUE(started(job.Start(*db_, *client_, "tok")));
    job.Wait();
    ASSERT_TRUE(job.Status().done) << job.Status().error;

    auto a = student(1);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->date_of_birth);
    EXPECT_EQ(a->avatar, "https://cdn.example/a.png");
    EXPECT_EQ(a->phone, "");
    EXPECT_FALSE(a->gender);
    auto b = student(2);
    EXPECT_FALSE(b->avatar);
    ASSERT_TRUE(b->date_of_birth);
    EXPECT_EQ(local_date(*b->date_of_birth), "2004-02-29");
    EXPECT_EQ(b->system_id, 3);
    EXPECT_EQ(b->gender, 1);

    // A portal failure on page 2 keeps page 1 and reports the portal's text.
    fake_.on("GET", "/students", [](const RecordedRequest& r) {
        // Page 1 is full and 100 is below the claimed total of 300, so the run has to go on to
        // page 2, where it fails.
        if (query_param(r, "page") == "2") return reply(500, "page two broke");
        json::array data;
        for (auto& s : students(1001, 100)) data.push_back(s);
        return reply(200, json::serialize(
                              json::object{{"statusCode", 200}, {"data", data}, {"total", 300}}));
    });
    ASSERT_TRUE(started(job.Start(*db_, *client_, "tok")));
    job.Wait();
    auto st = job.Status();
    EXPECT_FALSE(st.done);
    EXPECT_EQ(st.error, "qldt students http 500: page two broke");
    EXPECT_EQ(st.page, 1);
    EXPECT_EQ(st.synced, 100);
    EXPECT_EQ(st.total, 300);
    // 1100 is the last id of page 1, so the whole page was stored.
    EXPECT_TRUE(student(1100));
}

TEST_F(PortalSync, SecondStartDuringARunIsRefused) {
    // The slowed answers keep the run alive long enough for the second Start and the status check
    // to meet it.
    fake_.set_students(students(1, 250), 250, 300ms);
    sync::StudentsSyncJob job(kNoPause);
    ASSERT_TRUE(started(job.Start(*db_, *client_, "tok")));
    EXPECT_FALSE(started(job.Start(*db_, *client_, "other")));
    EXPECT_TRUE(job.Status().running);
    job.Wait();
    auto st = job.Status();
    EXPECT_TRUE(st.done);
    EXPECT_EQ(st.synced, 250);
    // The refused start passed a different token. No request may carry it, so a refusal leaves the
    // current run's token alone.
    for (auto& r : fake_.requests_to("/students"))
        EXPECT_EQ(r.header("Authorization"), "Bearer tok");
}

// Two jobs sharing one database stand for the same job on two instances.
TEST_F(PortalSync, SharedRunsGoOneAtATimeAcrossInstancesAndEveryInstanceSeesTheStatus) {
    fake_.set_students(students(1, 250), 250, 300ms);
    sync::StudentsSyncJob a(kNoPause), b(kNoPause);
    a.Share(*db_);
    b.Share(*db_);
    auto status_on = [this](const sync::StudentsSyncJob& job) {
        auto st = job.StatusAcrossInstances(*db_);
        EXPECT_TRUE(st) << st.error().message;
        return st ? sync::to_json(*st) : json::object{};
    };
    EXPECT_EQ(status_on(b), sync::to_json(b.Status())) << "nothing stored yet";

    ASSERT_TRUE(started(a.Start(*db_, *client_, "tok")));
    EXPECT_FALSE(started(b.Start(*db_, *client_, "tok"))) << "a run elsewhere refuses a start";
    // Status() knows only this instance's own runs. The run of a shows up on b only through
    // StatusAcrossInstances, which reads what is stored in the database.
    EXPECT_FALSE(b.Status().running);
    auto seen = status_on(b);
    EXPECT_EQ(seen.at("running"), true);
    EXPECT_EQ(seen.at("pageSize"), 100);

    a.Wait();
    EXPECT_EQ(status_on(b), sync::to_json(a.Status())) << "the end is seen elsewhere";
    EXPECT_EQ(status_on(b).at("synced"), 250);

    // Once the run ended, another instance may start one, and the first
    // instance sees that one.
    ASSERT_TRUE(started(b.Start(*db_, *client_, "tok")));
    EXPECT_EQ(status_on(a).at("running"), true);
    EXPECT_FALSE(started(a.Start(*db_, *client_, "tok")));
    b.Wait();
    // By now a has a finished run of its own, but the later run of b is the one it must report.
    EXPECT_EQ(status_on(a), sync::to_json(b.Status()));
    // 250 students take pages of 100, 100 and 50, so three requests a run. The refused starts sent
    // none.
    EXPECT_EQ(fake_.requests_to("/students").size(), 6u) << "two whole runs, no more";
}

TEST_F(PortalSync, OneSharedInstanceAnswersItsOwnStatusAndIgnoresOlderStoredOnes) {
    // Left by an earlier run of the server, before this one started.
    ASSERT_TRUE(
        db_->exec("INSERT INTO job_status VALUES ('sync:classes', "
                  "'{\"running\":true,\"done\":false,\"total\":9,\"synced\":1,"
                  "\"updatedAt\":1}', NOW(6) - INTERVAL 1 HOUR)"));
    fake_.set_classes({FakePortal::class_record(101, "Lớp A")});
    sync::ClassesSyncJob job(kNoPause);
    job.Share(*db_);
    auto st = job.StatusAcrossInstances(*db_);
    ASSERT_TRUE(st) << st.error().message;
    // The stored row claims a run in progress, but it is an hour old, so the job answers with its
    // own idle status.
    EXPECT_EQ(sync::to_json(*st), sync::to_json(job.Status()));

    ASSERT_TRUE(started(job.Start(*db_, *client_, "tok")));
    job.Wait();
    st = job.StatusAcrossInstances(*db_);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(sync::to_json(*st), sync::to_json(job.Status()));
    EXPECT_TRUE(st->done);
    auto stored = db_->query("SELECT status FROM job_status WHERE name = 'sync:classes'");
    ASSERT_TRUE(stored);
    // The run replaced the old row, and the stored text is the same JSON that the job gives for
    // itself.
    EXPECT_EQ(json::parse(db::as_string(stored->rows.at(0).at(0))), sync::to_json(job.Status()));
    auto lease = db_->query("SELECT COUNT(*) FROM leases");
    ASSERT_TRUE(lease);
    EXPECT_EQ(db::as_int(lease->rows.at(0).at(0)), 0) << "the run gave its lease up";
}

TEST_F(PortalSync, ARunWhoseInstanceWentAwayReadsAsStopped) {
    sync::ClassesSyncJob job(kNoPause);
    job.Share(*db_);
    const std::string running =
        R"({"running":true,"done":false,"total":9,"synced":4,"updatedAt":5})";
    // The time lies a second ahead so that the row counts as newer than the job created above; an
    // older one would be ignored.
    ASSERT_TRUE(
        db_->exec("INSERT INTO job_status VALUES ('sync:classes', ?, NOW(6) + INTERVAL 1 "
                  "SECOND)",
                  {running}));
    // The run's lease still runs: running, as stored.
    ASSERT_TRUE(db_->exec(
        "INSERT INTO leases VALUES ('sync:classes', 'elsewhere', NOW(6) + INTERVAL 1 MINUTE)"));
    auto st = job.StatusAcrossInstances(*db_);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(sync::to_json(*st), json::parse(running));
    // The lease held by 'elsewhere' is enough to refuse the start, though this job has no run of
    // its own.
    EXPECT_FALSE(started(job.Start(*db_, *client_, "tok")));

    // Its lease ran out: the instance died mid-run.
    ASSERT_TRUE(db_->exec("UPDATE leases SET expires_at = NOW(6) - INTERVAL 1 SECOND"));
    st = job.StatusAcrossInstances(*db_);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_FALSE(st->running);
    EXPECT_FALSE(st->done);
    // The stored row still says running; the expired lease is what turns it into a stopped run
    // with this error. The progress of 4 is kept.
    EXPECT_EQ(st->error, sync::kRunnerGone);
    EXPECT_EQ(st->synced, 4);

    // A stored status that cannot be read is an error, not an idle job.
    ASSERT_TRUE(db_->exec("UPDATE job_status SET status = '{\"running\":\"yes\"}'"));
    EXPECT_FALSE(job.StatusAcrossInstances(*db_));
}

}  // namespace
