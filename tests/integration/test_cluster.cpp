// Several server instances on one database meeting in Redis, as behind a
// load balancer: a teacher on one instance watches and talks to a student on
// another exactly as on one instance, an instance that dies takes its
// sockets with it, and a change made through one instance reaches every
// instance's caches at once.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "agent/policy.hpp"
#include "core/time.hpp"
#include "support/http_client.hpp"
#include "support/redis_process.hpp"
#include "support/school.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"
#include "support/ws_client.hpp"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

// Drives two server processes, started once for the suite against one Redis process, through
// WebSocket clients, HTTP requests and direct database queries. A test connects students and
// teachers to chosen instances with student() and teacher(), makes a change through one of them,
// and reads the effect through the other. Messages are read strictly in order by next(), so a
// message left unread makes a later expectation on that socket fail. Servers, Redis and database
// keep their state from test to test, which is why the tests use student and class ids of their
// own.
class Cluster : public ::testing::Test {
  protected:
    // Order matters here: options() dereferences redis_, so Redis starts first, and it takes the
    // database name from a_, so b_ joins the database a_ uses. An exception is kept in
    // startup_error_ for SetUp() to report before each test. Without a database or a Redis binary
    // nothing is started, and SetUp() skips the tests.
    static void SetUpTestSuite() {
        if (!test_db() || !RedisProcess::binary()) return;
        use_school_tz();
        try {
            upload_ = make_temp_dir("cluster-uploads");
            redis_ = std::make_unique<RedisProcess>();
            a_ = std::make_unique<ServerProcess>(options());
            b_ = std::make_unique<ServerProcess>(options());
            db_ = connect_database(a_->db_name()).release();
            watcher_ = make_staff_token(*db_, "watcher@school.edu.vn");
            other_ = make_staff_token(*db_, "other@school.edu.vn");
        } catch (const std::exception& e) {
            startup_error_ = e.what();
        }
    }
    // The servers stop before the Redis they are connected to. upload_ is empty when set-up
    // returned early or failed before making the directory, and must not be passed to remove_all
    // then. The error_code keeps a failed deletion from throwing out of the teardown.
    static void TearDownTestSuite() {
        a_.reset();
        b_.reset();
        redis_.reset();
        restore_tz();
        std::error_code ec;
        if (!upload_.empty()) std::filesystem::remove_all(upload_, ec);
    }
    // The two skips come before the assertion because in both cases SetUpTestSuite() left a_ and
    // b_ null, which would otherwise count as a failed start.
    void SetUp() override {
        TAVRIN_REQUIRE_DB();
        if (!RedisProcess::binary()) GTEST_SKIP() << "redis-server is not on PATH";
        ASSERT_TRUE(a_ && b_ && startup_error_.empty()) << startup_error_;
    }

    // Every instance on the same database, the same Redis and the same
    // upload directory.
    static ServerOptions options() {
        // On the first call a_ is still null and db_name keeps its default; each later call,
        // including the one for a third instance inside a test, joins a_'s database.
        ServerOptions o;
        if (a_) o.db_name = a_->db_name();
        // The 30 s cache time is far longer than the polling in the cache tests, so a change that
        // shows up within their second or so cannot be put down to an entry expiring.
        o.env = {{"REDIS_URL", redis_->url()},
                 {"AGENT_CACHE_SECONDS", "30"},
                 {"TZ", kSchoolTz},
                 {"UPLOAD_DIR", upload_}};
        return o;
    }

    // A failed connection is recorded with EXPECT, since ASSERT cannot be used in a function that
    // returns a value. The client is returned all the same, and the caller's next expectations
    // fail on it.
    static std::unique_ptr<WsClient> open(const ServerProcess& on, const std::string& target) {
        auto c = std::make_unique<WsClient>();
        auto err = c->connect(on.port(), target);
        EXPECT_FALSE(err) << target << ": " << *err;
        return c;
    }
    // Tests that do not ask for a class's online list leave class_id at 0.
    static std::unique_ptr<WsClient> student(const ServerProcess& on, std::int64_t id,
                                             std::int64_t class_id = 0) {
        return open(on, "/ws?role=student&studentId=" + std::to_string(id) +
                            "&classId=" + std::to_string(class_id));
    }
    static std::unique_ptr<WsClient> teacher(const ServerProcess& on, const std::string& token) {
        return open(on, "/ws?role=teacher&token=" + token);
    }
    // No acknowledgement is read. What shows that a subscription took effect is the start or stop
    // pair on the student's socket, so callers wait for that before sending frames.
    static void subscribe(WsClient& t, std::int64_t student, bool on = true) {
        json::object m{{"event", on ? "teacher:subscribe" : "teacher:unsubscribe"},
                       {"data", {{"studentId", student}}}};
        ASSERT_TRUE(t.send_text(json::serialize(m)));
    }
    // The image is passed on as plain text, so tests use labels such as "screen-1" to tell which
    // frame arrived.
    static void send_frame(WsClient& s, const char* event, const std::string& image) {
        ASSERT_TRUE(s.send_text(
            json::serialize(json::object{{"event", event}, {"data", {{"imageBuffer", image}}}})));
    }
    // A time-out yields an empty object. Reading a missing key with operator[] then gives null, so
    // the caller's comparison of "event" fails with a message instead of throwing. Each message
    // must also end in a newline.
    static json::object next(WsClient& c, std::chrono::milliseconds wait = 5s) {
        auto m = c.receive(wait);
        if (!m) return {};
        EXPECT_TRUE(!m->empty() && m->back() == '\n') << *m;
        return json::parse(*m).as_object();
    }
    // The default data is JSON null. A message without a "data" key passes as well, because
    // operator[] on the object inserts null for a missing key.
    static void expect_event(WsClient& c, const char* event, json::value data = nullptr,
                             std::chrono::milliseconds wait = 5s) {
        auto m = next(c, wait);
        EXPECT_EQ(m["event"], event) << json::serialize(m);
        EXPECT_EQ(m["data"], data) << json::serialize(m);
    }
    // The order is part of the check: screenshot first, then webcam. Both must be read after every
    // subscription that reaches a connected student, or they turn up in a later expectation.
    static void expect_start(WsClient& c) {
        expect_event(c, "start_screenshot_stream");
        expect_event(c, "start_webcam_stream");
    }
    // The wait covers the first event only; the second gets the usual 5 s.
    static void expect_stop(WsClient& c, std::chrono::milliseconds wait = 5s) {
        expect_event(c, "stop_screenshot_stream", nullptr, wait);
        expect_event(c, "stop_webcam_stream");
    }
    // Success costs the whole wait, since silence is known only once the time has passed. A
    // message that does arrive is taken off the socket and printed.
    static void expect_silence(WsClient& c, std::chrono::milliseconds wait = 400ms) {
        auto m = c.receive(wait);
        EXPECT_FALSE(m) << *m;
    }
    static void expect_stopped(WsClient& t, std::int64_t student,
                               std::chrono::milliseconds wait = 5s) {
        expect_event(t, "teacher:stream-stopped", json::object{{"studentId", student}}, wait);
    }
    static void expect_relayed(WsClient& t, const char* event, std::int64_t student,
                               const std::string& image) {
        expect_event(t, event, json::object{{"studentId", student}, {"imageBuffer", image}});
    }

    // An empty token leaves the client without credentials, which is how the tests call the
    // student endpoints.
    static Client as(const ServerProcess& on, const std::string& token) {
        Client c(on.base_url());
        if (!token.empty()) c.set_token(token);
        return c;
    }
    // The answer is the view of the instance asked, so asking one instance about a student
    // connected to the other checks what they share.
    static bool is_online(const ServerProcess& asked, std::int64_t class_id, std::int64_t student) {
        auto list = as(asked, watcher_)
                        .get("/api/classes/" + std::to_string(class_id) + "/online-students")
                        .json();
        for (auto& v : list.at("onlineStudentIds").as_array())
            if (v.to_number<std::int64_t>() == student) return true;
        return false;
    }
    // Registration follows the handshake shortly, and reaches Redis after.
    static bool wait_online(const ServerProcess& asked, std::int64_t class_id, std::int64_t student,
                            bool want = true) {
        // Up to 150 polls with 20 ms between them, about 3 s plus the requests themselves. With
        // want false it waits for the student to disappear.
        for (int i = 0; i < 150; ++i) {
            if (is_online(asked, class_id, student) == want) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    static inline std::string upload_;
    static inline std::unique_ptr<RedisProcess> redis_;
    // Shared by all tests of the suite, so a test that has to kill an instance starts one of its
    // own.
    static inline std::unique_ptr<ServerProcess> a_, b_;
    static inline db::Database* db_ = nullptr;
    static inline std::string watcher_, other_, startup_error_;
};

TEST_F(Cluster, TeacherWatchesAStudentConnectedToAnotherInstance) {
    auto s = student(*b_, 501, 51);
    // Who is online counts the students of every instance.
    ASSERT_TRUE(wait_online(*a_, 51, 501));

    auto far = teacher(*a_, watcher_);
    subscribe(*far, 501);
    expect_start(*s);
    send_frame(*s, "screenshot_stream_frame", "screen-1");
    expect_relayed(*far, "teacher:screenshot-stream-frame", 501, "screen-1");
    send_frame(*s, "webcam_stream_frame", "cam-1");
    expect_relayed(*far, "teacher:webcam-stream-frame", 501, "cam-1");

    // A second teacher, on the student's own instance: both get each frame.
    auto near = teacher(*b_, other_);
    subscribe(*near, 501);
    // The second subscription sends the start pair again although the student is already
    // streaming. Both messages have to be read here, or expect_silence() below would find them.
    expect_start(*s);
    send_frame(*s, "screenshot_stream_frame", "screen-2");
    expect_relayed(*far, "teacher:screenshot-stream-frame", 501, "screen-2");
    expect_relayed(*near, "teacher:screenshot-stream-frame", 501, "screen-2");

    // The streams stop only when nobody anywhere watches any more.
    subscribe(*far, 501, false);
    expect_silence(*s);
    send_frame(*s, "screenshot_stream_frame", "screen-3");
    expect_relayed(*near, "teacher:screenshot-stream-frame", 501, "screen-3");
    // near has already received screen-3, so the frame has been handed out by now, and silence
    // here means that far's unsubscription was honoured.
    expect_silence(*far);
    subscribe(*near, 501, false);
    expect_stop(*s);

    // A teacher on another instance who leaves stops what it alone watched.
    subscribe(*far, 501);
    expect_start(*s);
    // No unsubscribe is sent: closing the socket has to count as one. far is the only watcher at
    // this point, since near unsubscribed above, so the stop pair must follow.
    far->close();
    expect_stop(*s);
}

TEST_F(Cluster, StudentLeavingTellsTeachersOnEveryInstance) {
    auto s = student(*b_, 502, 52);
    ASSERT_TRUE(wait_online(*a_, 52, 502));
    // The teachers use different accounts on different instances, so the audit rows below can be
    // told apart by staff_email and by instance_id.
    auto far = teacher(*a_, watcher_), near = teacher(*b_, other_);
    subscribe(*far, 502);
    expect_start(*s);
    subscribe(*near, 502);
    expect_start(*s);
    s->close();
    expect_stopped(*far, 502);
    expect_stopped(*near, 502);
    // Both instances must have dropped the student before it returns. Otherwise the wait after the
    // reconnection could be satisfied by the old entry.
    ASSERT_TRUE(wait_online(*a_, 52, 502, false));
    ASSERT_TRUE(wait_online(*b_, 52, 502, false));

    // The subscriptions went with the student, wherever it comes back.
    auto again = student(*a_, 502, 52);
    ASSERT_TRUE(wait_online(*b_, 52, 502));
    // A subscription that had survived would send the start pair as soon as the student connected,
    // as it does in the next test.
    expect_silence(*again);

    // Each view is recorded by the instance its teacher is on, and ended.
    std::vector<std::pair<std::string, std::string>> rows;
    // Polls because the end of a view may be stored after the sockets were told. COALESCE turns a
    // view not yet ended into an empty reason, so the loop goes on until both rows have one. If
    // that does not happen, rows keeps the last reading and the comparison after the loop shows
    // it.
    for (int i = 0; i < 100; ++i) {
        auto r = db_->query(
            "SELECT staff_email, COALESCE(end_reason, ''), instance_id FROM screen_view_audit "
            "WHERE student_rk_id = 502 ORDER BY staff_email");
        ASSERT_TRUE(r.ok()) << r.error().message;
        rows.clear();
        std::set<std::string> instances;
        for (auto& row : r->rows) {
            rows.emplace_back(db::as_string(row.at(0)), db::as_string(row.at(1)));
            instances.insert(db::as_string(row.at(2)));
        }
        if (rows.size() == 2 && rows[0].second != "" && rows[1].second != "") {
            EXPECT_EQ(instances.size(), 2u);
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{
                        {"other@school.edu.vn", "student disconnected"},
                        {"watcher@school.edu.vn", "student disconnected"}}));
}

TEST_F(Cluster, SubscriptionWaitsForAStudentWhoConnectsElsewhere) {
    auto t = teacher(*a_, watcher_);
    subscribe(*t, 503);
    // A subscription to an absent student is accepted without any reply. The wait also gives it
    // time to settle before the student connects to the other instance.
    expect_silence(*t);
    auto s = student(*b_, 503);
    expect_start(*s);
    send_frame(*s, "webcam_stream_frame", "cam");
    expect_relayed(*t, "teacher:webcam-stream-frame", 503, "cam");
}

TEST_F(Cluster, AStudentMovingToAnotherInstanceKeepsItsWatchers) {
    auto t = teacher(*a_, watcher_);
    auto first = student(*b_, 504);
    // There is no wait for the student's registration. Whichever comes first, the start pair
    // follows, because a subscription also waits for its student.
    subscribe(*t, 504);
    expect_start(*first);
    // The agent reconnected through the balancer while its old connection
    // lingers: the newer one is the student's, as on one instance.
    auto second = student(*a_, 504);
    expect_start(*second);
    // Leaves time for the move to become known on both instances before the old socket closes, so
    // that the close is seen as that of a replaced connection.
    std::this_thread::sleep_for(300ms);
    first->close();
    // Closing the replaced connection must not be reported as the student leaving. Only the close
    // of second, further down, ends the stream.
    expect_silence(*t);
    send_frame(*second, "screenshot_stream_frame", "moved");
    expect_relayed(*t, "teacher:screenshot-stream-frame", 504, "moved");
    second->close();
    expect_stopped(*t, 504);
}

TEST_F(Cluster, InstanceKilledEndsItsStudentsStreamsAndItsTeachersWatches) {
    // A third instance, so that a_ and b_ stay up for the other tests. It is declared before the
    // sockets that use it and so destroyed after them.
    ServerProcess c(options());
    auto on_c = student(c, 505, 55);
    auto on_a = student(*a_, 506, 55);
    // Checked in both directions, C's student seen from A and A's from C, so that both streams are
    // known to cross instances before the kill.
    ASSERT_TRUE(wait_online(*a_, 55, 505));
    ASSERT_TRUE(wait_online(c, 55, 506));
    auto watching_c = teacher(*a_, watcher_);
    subscribe(*watching_c, 505);
    expect_start(*on_c);
    auto from_c = teacher(c, other_);
    subscribe(*from_c, 506);
    expect_start(*on_a);
    send_frame(*on_c, "screenshot_stream_frame", "before");
    expect_relayed(*watching_c, "teacher:screenshot-stream-frame", 505, "before");

    const auto killed = std::chrono::steady_clock::now();
    c.stop();  // SIGKILL: nothing is said on the way out
    // The surviving instance has to notice by itself that C is gone, hence 10 s instead of 5. Each
    // wait has its own limit, and the clock started before the kill bounds both together.
    expect_stopped(*watching_c, 505, 10s);
    expect_stop(*on_a, 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 10s);
    // Asked once without polling: by the time the streams have ended, the dead instance's student
    // must be off the list. Student 506 is in the same class on A and must still be on it.
    EXPECT_FALSE(is_online(*a_, 55, 505));
    EXPECT_TRUE(is_online(*a_, 55, 506));
}

TEST_F(Cluster, InstancesCarryOnAcrossARedisRestart) {
    auto s = student(*b_, 508, 58);
    ASSERT_TRUE(wait_online(*a_, 58, 508));
    auto t = teacher(*a_, watcher_);
    subscribe(*t, 508);
    expect_start(*s);

    // Empty after the restart: each instance announces what it holds again.
    redis_->restart();
    ASSERT_TRUE(wait_online(*a_, 58, 508)) << "the student is announced again";
    // Neither socket reconnected and the teacher did not subscribe again, so the relay works only
    // if the earlier watch outlived the restart.
    send_frame(*s, "screenshot_stream_frame", "after");
    expect_relayed(*t, "teacher:screenshot-stream-frame", 508, "after");
    // A student and a subscription that are both new after the restart check that fresh state is
    // shared again, not just the old state restored.
    auto late = student(*b_, 509);
    subscribe(*t, 509);
    expect_start(*late);
    s->close();
    expect_stopped(*t, 508);
    EXPECT_TRUE(a_->running());
    EXPECT_TRUE(b_->running());
}

TEST_F(Cluster, ChatReachesStudentsAndStaffOnOtherInstances) {
    // The chat search needs a student row to find; the socket tests above insert none for their
    // ids.
    ASSERT_TRUE(
        db_->exec("INSERT INTO students (rk_id, student_code, full_name, email) VALUES "
                  "(507, 'SV507', 'Lê Văn Cường', 'cuong@st.edu.vn')"));
    auto s = student(*b_, 507);
    // The chat search tells whether a student is online, on any instance.
    bool online = false;
    for (int i = 0; i < 150 && !online; ++i) {
        auto r = as(*a_, watcher_).get("/api/chat/students?q=507").json();
        auto& list = r.at("data").as_array();
        online = !list.empty() && list[0].at("online").as_bool();
        if (!online) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(online);

    auto sent = as(*a_, watcher_)
                    .post_json("/api/chat/messages", R"({"studentRkId":507,"body":"Chào em"})");
    ASSERT_EQ(sent.status, 200) << sent.body;
    // The pushed data must equal the view returned to the sender, so a page can treat both alike.
    auto push = next(*s);
    EXPECT_EQ(push["event"], "chat:message");
    EXPECT_EQ(push["data"], sent.json().at("data"));

    // The answer goes to the staff member's pages on every instance.
    auto page_b = teacher(*b_, watcher_), page_a = teacher(*a_, watcher_);
    // These pages wait for no sign that they are registered. The pause lets both register before
    // the answer is sent, since a page registered too late could miss it.
    std::this_thread::sleep_for(300ms);
    auto answer =
        as(*a_, "").post_json("/api/student/chat/messages", R"({"studentRkId":507,"body":"Dạ"})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto view = answer.json().at("data");
    EXPECT_TRUE(view.as_object().contains("targetStaffId"));
    // Both pages belong to watcher_, the account that wrote to the student, and the answer is
    // posted through A. page_a gets it on that instance, page_b across instances.
    for (auto* page : {page_b.get(), page_a.get()}) {
        auto m = next(*page);
        EXPECT_EQ(m["event"], "chat:message");
        EXPECT_EQ(m["data"], view);
    }
    // One message each: the page on the other instance must not be served a second copy.
    expect_silence(*page_b);
}

TEST_F(Cluster, ExamPaperSentThroughOneInstanceReachesAStudentOnAnother) {
    // Starting 1.5 s ahead leaves time to add the student and the paper and to publish while the
    // room has not begun. The test later sleeps until just past this moment.
    const Time start = now() + 1500ms;
    auto staff = as(*a_, watcher_);
    auto r = staff.post_json("/api/exam-rooms",
                             json::serialize(json::object{{"name", "Cấu trúc dữ liệu"},
                                                          {"startTime", format_rfc3339(start)},
                                                          {"endTime", format_rfc3339(start + 1h)},
                                                          {"allowedApps", "code.exe"}}));
    ASSERT_EQ(r.status, 201) << r.body;
    const std::string room = "/api/exam-rooms/" + json::serialize(r.json().at("id"));
    ASSERT_EQ(staff.post_json(room + "/students", R"({"studentRkIds":[591]})").status, 200);
    // Written out by hand, so the boundary must match the one in the Content-Type header and every
    // part needs its CRLF line ends. The file's content is the six characters %PDF-A; the CRLF
    // after them belongs to the next boundary.
    const std::string form =
        "--b0undary\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nĐề A\r\n"
        "--b0undary\r\nContent-Disposition: form-data; name=\"pdf\"; filename=\"a.pdf\"\r\n\r\n"
        "%PDF-A\r\n--b0undary--\r\n";
    auto paper = staff.request("POST", room + "/papers", form,
                               {{"Content-Type", "multipart/form-data; boundary=b0undary"}});
    ASSERT_EQ(paper.status, 201) << paper.body;
    ASSERT_EQ(staff.post_json(room + "/assign-random", "{}").status, 200);
    ASSERT_EQ(staff.post_json(room + "/publish", "{}").status, 200);

    auto s = student(*b_, 591);
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(start) + 50ms);
    // The room's online list and the delivery see the student on B.
    json::value online;
    // Compared as a whole document, so the list must hold student 591 and nobody else.
    for (int i = 0; i < 100; ++i) {
        online = staff.get(room + "/online-students").json();
        if (online == json::parse(R"({"onlineStudentIds":[591]})")) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(online, json::parse(R"({"onlineStudentIds":[591]})"));
    // The request goes to A while the room's one student is connected to B, so a count of 1 means
    // A took that student into account.
    EXPECT_EQ(staff.post_json(room + "/send-papers", "{}").json(),
              json::parse(R"({"sent":1,"scheduled":0})"));
    auto push = next(*s);
    EXPECT_EQ(push["event"], "exam:paper-sent");
    EXPECT_EQ(push["data"].at("paperTitle"), "Đề A");
    // The paper stored through A is served by B from the shared directory.
    auto file = as(*b_, "").get("/api/student/exam/download?studentRkId=591");
    EXPECT_EQ(file.status, 200) << file.body;
    EXPECT_EQ(file.body, "%PDF-A");
}

TEST_F(Cluster, PolicyWrittenThroughOneInstanceIsServedByAnotherAtOnce) {
    const std::string builtin(agent::builtinAllowedKeywords);
    add_class(*db_, 581, "Lớp 581", "L581");
    add_student(*db_, 5801, "Minh");
    enrol(*db_, 581, 5801);
    // An ASSERT inside a lambda leaves only the lambda; the test itself goes on after a failed
    // write.
    auto keywords = [&](const std::string& list) {
        auto r = as(*a_, watcher_)
                     .post_json("/api/classes/581/allowed-apps",
                                json::serialize(json::object{{"keywords", list}}));
        ASSERT_EQ(r.status, 200) << r.body;
    };
    keywords("word");
    // From 30 minutes ago to 30 minutes ahead, so the lesson is running while the test asks.
    json::object slot{
        {"dayOfWeek", today_index()},   {"period", 1},   {"startTime", hhmm_from_now(-30)},
        {"endTime", hhmm_from_now(30)}, {"courseId", 1}, {"courseName", "Tin học"}};
    ASSERT_EQ(as(*a_, watcher_)
                  .post_json("/api/classes/581/schedule",
                             json::serialize(json::object{{"schedules", json::array{slot}}}))
                  .status,
              200);
    // The class's own keyword, before the built-in list.
    auto allowed_on_b = [&] {
        auto st = as(*b_, "").get("/api/student/status?studentRkId=5801").json();
        std::string list(st.at("allowedKeywords").as_string());
        // The answer has the form "word," followed by the built-in list, so cutting at the first
        // comma gives "word".
        EXPECT_TRUE(list.ends_with("," + builtin)) << list;
        return list.substr(0, list.find(','));
    };
    // B keeps the answer for 30 s unless told of a change.
    ASSERT_EQ(allowed_on_b(), "word");
    keywords("excel");
    std::string seen;
    // Sleeps for about 1 s in all, far less than the 30 s of caching, so success means that B's
    // entry was dropped.
    for (int i = 0; i < 50 && seen != "excel"; ++i) {
        seen = allowed_on_b();
        if (seen != "excel") std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(seen, "excel");
}

// B keeps today's records for 30 s; what A writes drops them on B.
TEST_F(Cluster, PresenceAndAttendanceWrittenThroughOneInstanceShowOnAnother) {
    add_class(*db_, 582, "Lớp 582");
    add_student(*db_, 5821, "Lan");
    enrol(*db_, 582, 5821);
    add_slot(*db_, 582, today_index(), 1, hhmm_from_now(-30), hhmm_from_now(30));
    auto shift_on_b = [&] {
        auto st = as(*b_, "").get("/api/student/status?studentRkId=5821").json();
        return st.at("shifts").at(0);
    };
    auto eventually = [&](const char* key, std::int64_t want) {
        // Starts at -2, which no caller expects, so that the loop asks at least once. -1 would not
        // do as a neutral value, being the status seen before any correction.
        std::int64_t seen = -2;
        for (int i = 0; i < 50 && seen != want; ++i) {
            seen = shift_on_b().at(key).to_number<std::int64_t>();
            if (seen != want) std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(seen, want) << key;
    };
    // Besides checking the starting value, this read gives B a record to keep. Without it B might
    // read fresh data after A's write, and nothing would be shown about dropping it.
    ASSERT_EQ(shift_on_b().at("onlineSeconds"), 0);
    json::object report{{"studentRkId", 5821}, {"sessionDate", today()}, {"addOnlineSeconds", 45}};
    auto r = as(*a_, "").post_json("/api/student/sync-log", json::serialize(report));
    ASSERT_EQ(r.status, 200) << r.body;
    eventually("onlineSeconds", 45);

    // Read again before the correction for the same reason: B should hold a record that already
    // contains the 45 seconds and the status -1.
    ASSERT_EQ(shift_on_b().at("attendanceStatus"), -1);
    auto corrected =
        as(*a_, watcher_)
            .put_json("/api/classes/582/attendance/status",
                      json::serialize(json::object{
                          {"date", today()}, {"period", 1}, {"status", 2}, {"studentRkId", 5821}}));
    ASSERT_EQ(corrected.status, 200) << corrected.body;
    eventually("attendanceStatus", 2);
}

TEST_F(Cluster, StaffAccountLockedIsRefusedByEveryInstanceAtOnce) {
    // An account of its own, because locking one shared by the suite would break other tests.
    auto token = make_staff_token(*db_, "locked@school.edu.vn");
    auto page = teacher(*b_, token);
    // B has the account's policy cached for a few seconds now.
    ASSERT_EQ(as(*b_, token).get("/api/chat/conversations").status, 200);
    std::this_thread::sleep_for(300ms);

    // The lock is made by a separate run of the binary, not by a request to either server, so the
    // running instance has to learn of it from outside. Empty error output is checked too, since a
    // warning could come with exit status 0.
    auto locked = a_->run_binary({"staff", "lock", "locked@school.edu.vn"});
    ASSERT_EQ(locked.exit_status, 0) << locked.err;
    EXPECT_EQ(locked.err, "");
    const auto at = std::chrono::steady_clock::now();
    int status = 0;
    // The loop runs for longer than the 1 s allowed below, so a late refusal still gives 401 and
    // fails on the time alone, apart from a refusal that never comes.
    while (std::chrono::steady_clock::now() - at < 2s) {
        status = as(*b_, token).get("/api/chat/conversations").status;
        if (status == 401) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(status, 401);
    // Sooner than the cache would have let it through on its own.
    EXPECT_LT(std::chrono::steady_clock::now() - at, 1s);
    // The socket was opened before the lock, so refusing new requests is not enough: B must also
    // close the connection it already has.
    EXPECT_TRUE(page->wait_closed(5s));
}

TEST_F(Cluster, PasswordChangedThroughOneInstanceRetiresOldTokensOnAnother) {
    auto token = make_staff_token(*db_, "changer@school.edu.vn");
    // Uses the token on B first, so that B has accepted it once before the password changes
    // through A.
    ASSERT_EQ(as(*b_, token).get("/api/chat/conversations").status, 200);
    // A token issued within the second of the change stays valid.
    std::this_thread::sleep_for(1100ms);
    auto changed =
        as(*a_, token)
            .post_json("/api/auth/change-password",
                       R"({"oldPassword":"password123","newPassword":"another-password"})");
    ASSERT_EQ(changed.status, 200) << changed.body;
    int status = 0;
    // 25 polls with 20 ms between them, about half a second of sleeping for the change to reach B.
    for (int i = 0; i < 25 && status != 401; ++i) {
        status = as(*b_, token).get("/api/chat/conversations").status;
        if (status != 401) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(status, 401);
}

}  // namespace
