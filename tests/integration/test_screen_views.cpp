// The screen-view record against the running server: the rows that
// subscriptions open and close, the relay going on while the database is
// stuck, the super-administrator's listing, shutdown, and the sweeps at
// start-up and for retention.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "audit/screen_views.hpp"
#include "db/record.hpp"
#include "models/screen_views.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/server_suite.hpp"
#include "support/test_database.hpp"
#include "support/ws_client.hpp"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;
namespace json = boost::json;
using models::ScreenViewAudit;

namespace {

// Drives a running server over WebSocket and HTTP and reads the screen_view_audit table directly
// to see what was recorded. The ScreenViews tests share one server: teachers subscribe to
// students, the server stores a row when a view opens and completes it when the view ends, and the
// listing reads such rows back. Storage happens after the event, so the tests poll for rows
// instead of reading once. The remaining tests either stop a server of their own or call the audit
// functions directly on a fresh database.
constexpr const char* kAdmin = "admin@school.edu.vn";
// Differs from the address given as SUPER_ADMIN_EMAIL, so this account can watch students but is
// refused the listing.
constexpr const char* kTeacher = "watcher@school.edu.vn";

// Ordering by id returns rows in the order they were inserted, which lets the tests refer to the
// first or second view by index. A failed query is reported and gives an empty list.
std::vector<ScreenViewAudit> rows_of(db::Database& d, std::int64_t student) {
    auto rows = db::find<ScreenViewAudit>(d, "WHERE student_rk_id = ? ORDER BY id", {student});
    EXPECT_TRUE(rows.ok()) << rows.error().message;
    return rows.ok() ? *rows : std::vector<ScreenViewAudit>{};
}

// The rows once `done` holds for them (the writer stores them shortly
// after the event), or as they are after 5 s.
std::vector<ScreenViewAudit> wait_rows(
    db::Database& d, std::int64_t student,
    const std::function<bool(const std::vector<ScreenViewAudit>&)>& done) {
    std::vector<ScreenViewAudit> rows;
    // 250 rounds of 20 ms make the 5 s limit. Running out is not reported here, so callers must
    // check the returned rows again.
    for (int i = 0; i < 250; ++i) {
        rows = rows_of(d, student);
        if (done(rows)) break;
        std::this_thread::sleep_for(20ms);
    }
    return rows;
}

// Asks for exactly one row, so a duplicate fails here just as an open row does. Callers can read
// rows[0] and its ended_at once this is true.
bool one_closed(const std::vector<ScreenViewAudit>& rows) {
    return rows.size() == 1 && rows[0].ended_at.has_value();
}

// Gives 0 when the account is not found, after recording the failure.
std::uint64_t staff_id_of(db::Database& d, const std::string& email) {
    auto r = d.query("SELECT id FROM staff_accounts WHERE email = ?", {email});
    EXPECT_TRUE(r.ok() && !r->empty());
    return r.ok() && !r->empty() ? db::as_uint(r->rows[0][0]) : 0;
}

// Builds the text a teacher's socket sends, for example an event of teacher:subscribe with data
// holding studentId 301. With on set to false it is the matching teacher:unsubscribe.
std::string subscription(std::int64_t student, bool on = true) {
    return json::serialize(json::object{{"event", on ? "teacher:subscribe" : "teacher:unsubscribe"},
                                        {"data", {{"studentId", student}}}});
}

// Reads messages until one carries the wanted event. Others that arrive first are consumed and
// lost to later calls, so a test must wait for events in the order they come.
bool receives(WsClient& c, std::string_view event, std::chrono::milliseconds wait = 5s) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        // The wait passed on is what remains of the total, so a stream of other events cannot
        // stretch the call past its deadline.
        auto m = c.receive(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!m) return false;
        if (json::parse(*m).at("event").as_string() == event) return true;
    }
    return false;
}

class ScreenViews : public ServerSuite<ScreenViews> {
  public:
    static ServerOptions options() {
        // A short DB_TIMEOUT lets a lock held by the test fail the writer's
        // statements quickly.
        ServerOptions o;
        // The timeout of 2 seconds also sets the scale for the stuck-database test: anything that
        // waited on the database would take about that long.
        o.env = {{"SUPER_ADMIN_EMAIL", kAdmin}, {"DB_TIMEOUT", "2"}};
        return o;
    }
    static void prepare(ServerProcess& server) {
        db_ = connect_database(server.db_name()).release();
        admin_ = make_staff_token(*db_, kAdmin);
        teacher_ = make_staff_token(*db_, kTeacher);
        // Must follow make_staff_token for the same address, as the lookup records a failure when
        // the account has no row yet.
        teacher_id_ = staff_id_of(*db_, kTeacher);
    }

  protected:
    // Returns a socket even when connecting failed. The failure is recorded without stopping,
    // since the fatal ASSERT macros cannot be used in a function that returns a value.
    static std::unique_ptr<WsClient> open(const std::string& target) {
        auto c = std::make_unique<WsClient>();
        auto err = c->connect(server_->port(), target);
        EXPECT_FALSE(err) << target << ": " << *err;
        return c;
    }
    static std::unique_ptr<WsClient> student(std::int64_t id) {
        return open("/ws?role=student&studentId=" + std::to_string(id));
    }
    static std::unique_ptr<WsClient> teacher() {
        return open("/ws?role=teacher&token=" + teacher_);
    }
    // Registration follows the handshake shortly (after the class lookup).
    static void wait_registered(int students, int teachers) {
        for (int i = 0; i < 250; ++i) {
            // Both gauges are searched in one response, so the two counts hold at the same moment.
            // Tests also call this with 0 and 0 after closing their sockets, because the server is
            // shared and the next test counts from zero.
            auto m = client().get("/metrics").body;
            if (m.find("tavrin_hub_connected_students " + std::to_string(students)) !=
                    std::string::npos &&
                m.find("tavrin_hub_connected_teachers " + std::to_string(teachers)) !=
                    std::string::npos)
                return;
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "sockets not registered";
    }
    static std::uint64_t lost_writes() {
        auto m = client().get("/metrics").body;
        // The leading newline ties the match to the start of a line and so skips the HELP and TYPE
        // lines of the metrics text, where the name follows other words. The trailing space puts
        // the number right after the match.
        const std::string name = "\ntavrin_screen_view_audit_lost_total ";
        auto at = m.find(name);
        // A counter that is not listed reads as 0, so a before and after comparison still works.
        if (at == std::string::npos) return 0;
        return std::stoull(m.substr(at + name.size()));
    }

    // Static because the tests of the suite share one connection, one pair of tokens and one
    // teacher account. To stay apart on the shared table, they use different student numbers.
    static inline db::Database* db_ = nullptr;
    static inline std::string admin_, teacher_;
    static inline std::uint64_t teacher_id_ = 0;
};

// Each case opens a view, checks the open row, ends the view in its own way and checks the reason
// stored. Student 302 never connects, which shows that a view is recorded even when nobody is
// there to stream.
TEST_F(ScreenViews, EachWayASubscriptionEndsLeavesItsReason) {
    struct Case {
        std::int64_t student;
        bool student_online;
        // Ends the subscription; gets the teacher's and the student's socket.
        std::function<void(WsClient& t, WsClient* s)> end;
        const char* reason;
    } cases[] = {
        {301, true,
         [](WsClient& t, WsClient*) { ASSERT_TRUE(t.send_text(subscription(301, false))); },
         "unsubscribed"},
        {302, false, [](WsClient& t, WsClient*) { t.close(); }, "teacher disconnected"},
        {303, true, [](WsClient&, WsClient* s) { s->close(); }, "student disconnected"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.reason);
        auto s = c.student_online ? student(c.student) : nullptr;
        auto t = teacher();
        wait_registered(c.student_online ? 1 : 0, 1);
        // The stored start is rounded to milliseconds, so one millisecond of slack keeps rounding
        // from making it look earlier than this reading.
        const auto before = round_ms(now()) - 1ms;
        ASSERT_TRUE(t->send_text(subscription(c.student)));
        // There is a socket to listen on only in the cases where the student is online; for 302
        // the pointer is null.
        if (s) {
            ASSERT_TRUE(receives(*s, "start_webcam_stream"));
        }
        // Open first, even for a student who is not connected.
        auto rows = wait_rows(*db_, c.student, [](auto& r) { return r.size() == 1; });
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_FALSE(rows[0].ended_at);
        EXPECT_EQ(rows[0].end_reason, "");
        EXPECT_EQ(rows[0].staff_id, teacher_id_);
        EXPECT_EQ(rows[0].staff_email, kTeacher);
        // The client's port is picked by the system for each connection, so just the address part
        // can be compared.
        EXPECT_TRUE(rows[0].client_address.starts_with("127.0.0.1:")) << rows[0].client_address;
        // The instance name ends in a colon and the process id. The start-up sweep tested further
        // down relies on that form to tell whose rows were left open.
        EXPECT_TRUE(rows[0].instance_id.ends_with(":" + std::to_string(server_->pid())))
            << rows[0].instance_id;
        EXPECT_GE(rows[0].started_at, before);

        // The student's socket is passed as a raw pointer that is null for 302; the one case that
        // uses it, 303, has the student online.
        c.end(*t, s.get());
        rows = wait_rows(*db_, c.student, one_closed);
        // Stops here if the row is not closed, because the checks below read rows[0] and
        // dereference its end time.
        ASSERT_TRUE(one_closed(rows)) << "rows: " << rows.size();
        EXPECT_EQ(rows[0].end_reason, c.reason);
        EXPECT_GE(*rows[0].ended_at, rows[0].started_at);
        t->close();
        if (s) s->close();
        // Without this wait the next case could still find the old sockets in the gauges and its
        // own count would not match.
        wait_registered(0, 0);
    }
}

TEST_F(ScreenViews, ASubscriptionRepeatedWhileInForceOpensNoSecondRow) {
    auto s = student(310);
    auto t1 = teacher(), t2 = teacher();
    wait_registered(1, 2);
    // The student is told to start streaming each time, so a repeated request is still relayed; it
    // is the record that must stay at one row.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(t1->send_text(subscription(310)));
        ASSERT_TRUE(receives(*s, "start_webcam_stream"));
    }
    // A second teacher connection is another viewer: a row of its own.
    ASSERT_TRUE(t2->send_text(subscription(310)));
    ASSERT_TRUE(receives(*s, "start_webcam_stream"));
    auto rows = wait_rows(*db_, 310, [](auto& r) { return r.size() >= 2; });
    // Two rows are already expected by now. The pause gives a wrongly written third row time to
    // appear before the table is read again.
    std::this_thread::sleep_for(300ms);
    rows = rows_of(*db_, 310);
    ASSERT_EQ(rows.size(), 2u);
    // Both sockets belong to the same teacher on the same host, so it is the port in the address
    // that tells the two views apart.
    EXPECT_NE(rows[0].client_address, rows[1].client_address);

    // Once ended, subscribing again is a new view.
    ASSERT_TRUE(t1->send_text(subscription(310, false)));
    ASSERT_TRUE(t1->send_text(subscription(310)));
    rows = wait_rows(*db_, 310, [](auto& r) { return r.size() == 3; });
    ASSERT_EQ(rows.size(), 3u);
    // Taken from the same reading that first showed three rows, so the end of the first view has
    // to be stored no later than the start of the new one.
    EXPECT_EQ(rows[0].end_reason, "unsubscribed");
    EXPECT_FALSE(rows[1].ended_at);
    EXPECT_FALSE(rows[2].ended_at);
    t1->close();
    t2->close();
    s->close();
    wait_registered(0, 0);
}

// Holds a table lock so the writer cannot store anything, then checks three things: relaying goes
// on, the lost writes show up in the counter and the log, and storing resumes after the lock is
// gone.
TEST_F(ScreenViews, FramesFlowWhileTheDatabaseIsStuckAndLostWritesAreCounted) {
    auto s = student(320);
    auto t = teacher();
    wait_registered(1, 1);
    // Taken before the lock because the counter belongs to the shared server and may not start at
    // zero.
    const auto lost_before = lost_writes();
    {
        // A WRITE lock makes other sessions wait for the table, the server's writer included. It
        // lasts until the end of the scope, where UNLOCK TABLES is run.
        HeldLock lock(*db_, {"LOCK TABLES screen_view_audit WRITE"}, "UNLOCK TABLES");
        ASSERT_TRUE(t->send_text(subscription(320)));
        ASSERT_TRUE(receives(*s, "start_webcam_stream", 1s));
        const std::string frame = json::serialize(json::object{
            {"event", "screenshot_stream_frame"}, {"data", {{"imageBuffer", "frame-1"}}}});
        for (int i = 0; i < 3; ++i) {
            auto sent = std::chrono::steady_clock::now();
            ASSERT_TRUE(s->send_text(frame));
            ASSERT_TRUE(receives(*t, "teacher:screenshot-stream-frame", 1s));
            // 500 ms is well below the 2 s DB_TIMEOUT, so a relay that waited for the blocked
            // statement would miss it.
            EXPECT_LT(std::chrono::steady_clock::now() - sent, 500ms);
        }
        ASSERT_TRUE(t->send_text(subscription(320, false)));
        ASSERT_TRUE(receives(*s, "stop_webcam_stream", 1s));
        // The writer's statement runs into DB_TIMEOUT (2 s).
        bool counted = false;
        // Polls for up to about 10 s, which leaves room for the 2 s timeout to pass and the
        // counter to be raised.
        for (int i = 0; i < 100 && !counted; ++i) {
            counted = lost_writes() > lost_before;
            if (!counted) std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(counted);
    }
    EXPECT_NE(server_->stderr_text().find("screen-view audit"), std::string::npos);

    // Once the database answers again, new views are stored.
    ASSERT_TRUE(t->send_text(subscription(321)));
    auto rows = wait_rows(*db_, 321, [](auto& r) { return r.size() == 1; });
    EXPECT_EQ(rows.size(), 1u);
    t->close();
    s->close();
    wait_registered(0, 0);
}

// --- The listing ---------------------------------------------------------

struct Seed {
    std::uint64_t staff;
    std::int64_t student;
    const char* started;  // local
    int seconds;          // watched; -1 while open
};

// Reads a local wall-clock time such as 2026-03-01 08:00, with seconds and milliseconds set to
// zero. The text must contain all five numbers.
Time local(const char* text) {
    int y, mo, d, h, mi;
    std::sscanf(text, "%d-%d-%d %d:%d", &y, &mo, &d, &h, &mi);
    return from_local(LocalTime{y, mo, d, h, mi, 0, 0});
}

// Writes rows straight into the table, so start times and durations can be chosen freely instead
// of coming from real views.
void seed(db::Database& d, const std::vector<Seed>& rows) {
    for (auto& r : rows) {
        auto start = local(r.started);
        db::Value ended = db::Null{};
        // A negative duration leaves the end as NULL and the reason empty, like a view still open.
        // With 90, the end is the start plus 90 s and the reason is unsubscribed.
        if (r.seconds >= 0) ended = start + std::chrono::seconds(r.seconds);
        auto st = d.exec(
            "INSERT INTO screen_view_audit (staff_id, staff_email, student_rk_id, client_address, "
            "started_at, ended_at, end_reason, instance_id) VALUES (?, ?, ?, '10.0.0.9:5000', ?, "
            "?, ?, 'seeded:1')",
            {r.staff, "staff" + std::to_string(r.staff) + "@school.edu.vn", r.student, start, ended,
             std::string(r.seconds >= 0 ? "unsubscribed" : "")});
        ASSERT_TRUE(st.ok()) << st.error().message;
    }
}

// Keeps the order of the answer, so comparing the result with a list also checks the sorting.
std::vector<std::int64_t> ids_in(const json::value& answer) {
    std::vector<std::int64_t> out;
    for (auto& v : answer.at("data").as_array())
        out.push_back(v.at("studentRkId").to_number<std::int64_t>());
    return out;
}

TEST_F(ScreenViews, ListingFiltersPagesNewestFirstAndIsForTheSuperAdministratorOnly) {
    // Students 402 and 403 start one minute apart on either side of midnight. A query for
    // 2026-03-02 alone must return 402, from 23:59, and leave out 403, from 00:00 the next day.
    // Staff numbers 9001 and 9002 keep the seeded rows apart from the teacher's real views.
    seed(*db_, {
                   {9001, 401, "2026-03-01 08:00", 90},
                   {9001, 402, "2026-03-02 23:59", 30},
                   {9001, 403, "2026-03-03 00:00", -1},
                   {9002, 401, "2026-03-02 10:00", 5},
                   {9002, 404, "2026-03-05 07:30", 60},
               });
    auto admin = client(admin_);

    struct Case {
        std::string query;
        std::vector<std::int64_t> students;  // newest first
        // Counts the rows that match the filters, not those on the page: page 9 is empty and still
        // reports 3.
        std::int64_t total;
    } cases[] = {
        {"staffId=9001", {403, 402, 401}, 3},
        {"staffId=9002&studentRkId=401", {401}, 1},
        // Dates are local and inclusive at both ends.
        {"staffId=9001&from=2026-03-02&to=2026-03-02", {402}, 1},
        {"staffId=9001&from=2026-03-02", {403, 402}, 2},
        {"staffId=9001&to=2026-03-01", {401}, 1},
        {"studentRkId=401", {401, 401}, 2},
        {"staffId=9001&pageSize=2", {403, 402}, 3},
        {"staffId=9001&pageSize=2&page=2", {401}, 3},
        {"staffId=9001&pageSize=2&page=9", {}, 3},
        {"staffId=9003", {}, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = admin.get("/api/admin/screen-views?" + c.query);
        ASSERT_EQ(r.status, 200) << r.body;
        auto body = r.json();
        EXPECT_EQ(ids_in(body), c.students);
        EXPECT_EQ(body.at("total"), c.total);
    }

    // Paging reads as the directory's does, with at most 500 a page.
    auto paged = admin.get("/api/admin/screen-views?staffId=9001&page=x&pageSize=100000").json();
    EXPECT_EQ(paged.at("page"), 1);
    EXPECT_EQ(paged.at("pageSize"), 500);
    paged = admin.get("/api/admin/screen-views?staffId=9001&pageSize=-3").json();
    EXPECT_EQ(paged.at("pageSize"), 20);

    // One student's rows: the path decides, the query's student is ignored.
    auto mine = admin.get("/api/students/401/screen-views?studentRkId=402");
    ASSERT_EQ(mine.status, 200) << mine.body;
    EXPECT_EQ(ids_in(mine.json()), (std::vector<std::int64_t>{401, 401}));
    // The staff filter still works on this route. Student 401 has two seeded views, and one of
    // them belongs to 9001.
    auto by_staff = admin.get("/api/students/401/screen-views?staffId=9001").json();
    ASSERT_EQ(by_staff.at("data").as_array().size(), 1u);
    const auto& row = by_staff.at("data").at(0).as_object();
    EXPECT_EQ(row.at("staffId"), 9001);
    EXPECT_EQ(row.at("staffEmail"), "staff9001@school.edu.vn");
    EXPECT_EQ(row.at("clientAddress"), "10.0.0.9:5000");
    EXPECT_EQ(json::value_to<std::string>(row.at("startedAt")),
              format_rfc3339(local("2026-03-01 08:00")));
    EXPECT_EQ(json::value_to<std::string>(row.at("endedAt")),
              format_rfc3339(local("2026-03-01 08:00") + 90s));
    EXPECT_EQ(row.at("endReason"), "unsubscribed");
    EXPECT_EQ(row.at("seconds"), 90);
    // An open view has no length yet, so seconds is null and not 0, which would read as a view
    // that ended at once.
    auto open_row = admin.get("/api/students/403/screen-views").json().at("data").at(0);
    EXPECT_TRUE(open_row.at("endedAt").is_null());
    EXPECT_TRUE(open_row.at("seconds").is_null());
    EXPECT_EQ(open_row.at("endReason"), "");

    struct Refused {
        std::string target;
        // The exact text the client receives. The date cases cover a day that does not exist
        // (2026-02-30), a missing leading zero (2026-3-1), a word, a thirteenth month and a range
        // that runs backwards; the id cases cover letters, zero and a negative number.
        const char* error;
    } refused[] = {
        {"/api/admin/screen-views?from=2026-02-30", "from không hợp lệ (YYYY-MM-DD)"},
        {"/api/admin/screen-views?from=2026-3-1", "from không hợp lệ (YYYY-MM-DD)"},
        {"/api/admin/screen-views?to=yesterday", "to không hợp lệ (YYYY-MM-DD)"},
        {"/api/admin/screen-views?from=2026-03-02&to=2026-03-01", "from phải trước hoặc bằng to"},
        {"/api/admin/screen-views?staffId=abc", "staffId không hợp lệ"},
        {"/api/admin/screen-views?staffId=0", "staffId không hợp lệ"},
        {"/api/admin/screen-views?studentRkId=-5", "studentRkId không hợp lệ"},
        {"/api/students/x1/screen-views", "rkId sinh viên không hợp lệ"},
        {"/api/students/401/screen-views?to=2026-13-01", "to không hợp lệ (YYYY-MM-DD)"},
    };
    for (auto& c : refused) {
        SCOPED_TRACE(c.target);
        auto r = admin.get(c.target);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.json().at("error"), c.error);
    }

    // Other staff get the super-administrator routes' refusal, before any
    // reading of the query.
    auto other = client(teacher_);
    // The refusal is taken from an existing super-administrator route, so the test demands the
    // same answer without repeating its wording.
    auto expected = other.get("/api/admin/staff");
    ASSERT_EQ(expected.status, 403);
    // The last target has an invalid date. Getting 403 and not 400 for it shows that the caller's
    // rights are checked before the query is read.
    for (const char* target : {"/api/admin/screen-views", "/api/students/401/screen-views",
                               "/api/admin/screen-views?from=bad"}) {
        auto r = other.get(target);
        EXPECT_EQ(r.status, 403) << target;
        EXPECT_EQ(r.body, expected.body) << target;
    }
    // A request without a token is answered with 401, apart from the 403 for staff who are signed
    // in but lack the rights.
    EXPECT_EQ(client().get("/api/admin/screen-views").status, 401);
}

// --- Shutdown and the sweeps ---------------------------------------------

TEST(ScreenViewShutdown, OpenRowsEndAsServerStoppedBeforeTheSocketsClose) {
    TAVRIN_REQUIRE_DB();
    ServerOptions o;
    o.env = {{"SHUTDOWN_SECONDS", "5"}};
    // Has its own server because the test stops it, which would take the shared one away from the
    // other tests.
    ServerProcess server(o);
    auto d = connect_database(server.db_name());
    auto token = make_staff_token(*d, kTeacher);

    WsClient s, t;
    ASSERT_FALSE(s.connect(server.port(), "/ws?role=student&studentId=501"));
    ASSERT_FALSE(t.connect(server.port(), "/ws?role=teacher&token=" + token));
    ASSERT_TRUE(t.send_text(subscription(501)));
    ASSERT_TRUE(t.send_text(subscription(502)));  // offline: open all the same
    ASSERT_TRUE(receives(s, "start_webcam_stream"));
    // Both rows must be stored and open before the signal is sent; otherwise the test could not
    // tell a view closed by the shutdown from one never recorded.
    for (std::int64_t student : {501, 502})
        ASSERT_EQ(wait_rows(*d, student, [](auto& r) { return r.size() == 1; }).size(), 1u);

    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    // Both peers answer the close, so the server need not wait for them.
    for (auto* c : {&t, &s}) {
        ASSERT_TRUE(c->wait_closed(10s));
        // 1001 is the WebSocket code for an endpoint that is going away, which tells clients that
        // this was a shutdown and not an error.
        EXPECT_EQ(c->close_code(), 1001);
    }
    EXPECT_EQ(server.wait_exit(30s), 0) << server.stderr_text();
    // The sockets' closing did not write over the server's reason.
    for (std::int64_t student : {501, 502}) {
        // One reading is enough here: the process has exited, so no write can still be on its way.
        // A closing socket that had the last word would have left teacher disconnected as the
        // reason.
        auto rows = rows_of(*d, student);
        ASSERT_TRUE(one_closed(rows)) << student;
        EXPECT_EQ(rows[0].end_reason, "server stopped") << student;
    }
}

TEST(ScreenViewSweeps, StartUpClosesOnlyThisInstancesOpenRows) {
    TAVRIN_REQUIRE_DB();
    auto d = fresh_database();
    const Time earlier = round_ms(now()) - 1h;
    // Four rows cover the choices: this instance's open row, its row already closed, another
    // process on the same host, and the same process number on another host.
    for (auto [instance, closed] : std::vector<std::pair<std::string, bool>>{
             {"lab-1:42", false}, {"lab-1:42", true}, {"lab-1:43", false}, {"lab-2:42", false}}) {
        ASSERT_TRUE(d->exec("INSERT INTO screen_view_audit (staff_id, staff_email, student_rk_id, "
                            "client_address, started_at, ended_at, end_reason, instance_id) "
                            "VALUES (1, 'a@b.c', 7, 'x:1', ?, ?, ?, ?)",
                            {earlier, closed ? db::Value(earlier) : db::Value(db::Null{}),
                             std::string(closed ? "unsubscribed" : ""), instance})
                        .ok());
    }
    const Time at = round_ms(now());
    // Every other process on the host still runs.
    auto closed = audit::close_left_open(*d, "lab-1:42", at, [](long) { return true; });
    ASSERT_TRUE(closed.ok()) << closed.error().message;
    // Just the first row is closed, although the callback calls every process alive, 42 included.
    // An instance's own name is enough to close its rows, since an instance that is starting has
    // no views yet.
    EXPECT_EQ(*closed, 1u);
    auto rows = db::find<ScreenViewAudit>(*d, "ORDER BY id");
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 4u);
    EXPECT_EQ((*rows)[0].end_reason, "server restarted");
    EXPECT_EQ((*rows)[0].ended_at, at);
    EXPECT_EQ((*rows)[1].end_reason, "unsubscribed");
    // The closed row keeps its own end time and reason; overwriting them would lose how that view
    // really ended.
    EXPECT_EQ((*rows)[1].ended_at, earlier);
    EXPECT_FALSE((*rows)[2].ended_at);
    EXPECT_FALSE((*rows)[3].ended_at);
}

// A restart normally comes back with a new process id: rows of an earlier
// run on this host whose process is gone end too; a live neighbour's and
// another host's stay open.
TEST(ScreenViewSweeps, StartUpClosesRowsOfThisHostsGoneProcesses) {
    TAVRIN_REQUIRE_DB();
    auto d = fresh_database();
    const Time earlier = round_ms(now()) - 1h;
    // 42 is the starting instance, 43 is gone and 44 still runs. The name lab-12:43 shows that the
    // host must match as a whole and not by its first letters, and lab-1:x has no process number
    // to look up, so its row stays open.
    for (std::string instance : {"lab-1:42", "lab-1:43", "lab-1:44", "lab-12:43", "lab-1:x"}) {
        ASSERT_TRUE(d->exec("INSERT INTO screen_view_audit (staff_id, staff_email, student_rk_id, "
                            "client_address, started_at, end_reason, instance_id) "
                            "VALUES (1, 'a@b.c', 7, 'x:1', ?, '', ?)",
                            {earlier, instance})
                        .ok());
    }
    auto closed =
        audit::close_left_open(*d, "lab-1:42", round_ms(now()), [](long pid) { return pid == 44; });
    ASSERT_TRUE(closed.ok()) << closed.error().message;
    EXPECT_EQ(*closed, 2u);
    auto rows = db::find<ScreenViewAudit>(*d, "ORDER BY id");
    ASSERT_TRUE(rows.ok());
    std::vector<std::string> ended;
    // Joining the instance and the reason into one string lets a single comparison show which rows
    // were closed, why, and that no others were.
    for (auto& r : *rows)
        if (r.ended_at) ended.push_back(r.instance_id + " " + r.end_reason);
    EXPECT_EQ(ended,
              (std::vector<std::string>{"lab-1:42 server restarted", "lab-1:43 server restarted"}));
    EXPECT_TRUE(audit::process_alive(::getpid()));
}

TEST(ScreenViewSweeps, RetentionDeletesOlderRowsInBatches) {
    TAVRIN_REQUIRE_DB();
    auto d = fresh_database();
    const Time cutoff = round_ms(now()) - std::chrono::days(365);
    // 23 rows before the cutoff (so three batches of 10, the last short),
    // one exactly at it and two after.
    std::vector<Time> starts;
    // The starts run from 1 hour before the cutoff to 529 hours before it, a day apart.
    for (int i = 0; i < 23; ++i) starts.push_back(cutoff - std::chrono::hours(1 + i * 24));
    starts.push_back(cutoff);
    starts.push_back(cutoff + 1ms);
    starts.push_back(round_ms(now()));
    // These rows have no end time, which shows that the purge goes by the start alone and also
    // removes views still marked open.
    for (auto t : starts)
        ASSERT_TRUE(d->exec("INSERT INTO screen_view_audit (staff_id, staff_email, "
                            "student_rk_id, client_address, started_at, ended_at, end_reason, "
                            "instance_id) VALUES (1, '', 7, '', ?, NULL, '', 'x:1')",
                            {t})
                        .ok());
    auto gone = audit::purge_started_before(*d, cutoff, 10);
    ASSERT_TRUE(gone.ok()) << gone.error().message;
    // The result is the total over the batches, 10 + 10 + 3, and not the size of the last one.
    EXPECT_EQ(*gone, 23u);
    auto left = db::find<ScreenViewAudit>(*d, "ORDER BY started_at");
    ASSERT_TRUE(left.ok());
    ASSERT_EQ(left->size(), 3u);
    // The row exactly at the cutoff is the oldest one left, so the comparison is strictly before.
    EXPECT_EQ((*left)[0].started_at, cutoff);

    // The daily sweep with retention off keeps everything.
    setenv("SCREEN_VIEW_AUDIT_DAYS", "0", 1);
    // With retention on, a clock 10,000 days ahead would put all three rows far past their limit,
    // so their survival shows that 0 turns the sweep off.
    audit::apply_retention(*d, now() + std::chrono::days(10'000));
    unsetenv("SCREEN_VIEW_AUDIT_DAYS");
    EXPECT_EQ(db::find<ScreenViewAudit>(*d)->size(), 3u);
    // With the default (365 days) it applies the same rule.
    audit::apply_retention(*d, now() + std::chrono::days(366));
    EXPECT_EQ(db::find<ScreenViewAudit>(*d)->size(), 0u);
}

}  // namespace
