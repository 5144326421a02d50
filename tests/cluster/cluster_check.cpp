// The checks of a running cluster (scripts/cluster.sh): the server's own
// flows through the load balancer, and what must cross between instances.
// The last suite kills one instance; the script brings it back.
//
// Reads CLUSTER_LB_PORT, CLUSTER_PORTS ("p1,p2,p3"), CLUSTER_PIDS (same
// order), CLUSTER_DB_NAME and the TAVRIN_TEST_DB_* settings of its database.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/time.hpp"
#include "support/form_data.hpp"
#include "support/http_client.hpp"
#include "support/school.hpp"
#include "support/test_database.hpp"
#include "support/ws_client.hpp"
#include "support/zip_files.hpp"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

// Splits a comma-separated variable into numbers. An unset variable gives an empty list and empty
// items are skipped, so "81,,82" gives 81 and 82. An item that does not start with a number makes
// std::stoi throw.
std::vector<int> int_list(const char* name) {
    std::vector<int> out;
    const char* v = std::getenv(name);
    if (!v) return out;
    std::stringstream in(v);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty()) out.push_back(std::stoi(item));
    return out;
}

// Zero stands for "no cluster": atoi gives it for text that is not a number as well as for an
// unset variable, and the set-up code tests for it before anything connects.
int lb_port() {
    const char* v = std::getenv("CLUSTER_LB_PORT");
    return v ? std::atoi(v) : 0;
}

std::string url(int port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

// The image text goes in unchanged, so a check can compare the relayed imageBuffer with the very
// string it sent.
std::string frame(const char* event, const std::string& image) {
    return json::serialize(json::object{{"event", event}, {"data", {{"imageBuffer", image}}}});
}

// An empty object means that nothing came within the wait or that the message was not a JSON
// object. Text that is not JSON at all makes json::parse throw, which fails the test.
json::object next(WsClient& c, std::chrono::milliseconds wait = 5s) {
    auto m = c.receive(wait);
    if (!m) return {};
    auto v = json::parse(*m);
    return v.is_object() ? v.as_object() : json::object{};
}

// The next message of this event, skipping others (start and stop commands
// interleave with what a check waits for).
json::object next_event(WsClient& c, std::string_view event, std::chrono::milliseconds wait = 5s) {
    // One deadline covers the whole search, so a stream of other events cannot stretch the wait.
    auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // The clock may pass the deadline between the loop's test and this subtraction, leaving
        // zero or less; the floor of 1 ms keeps the wait positive.
        auto m = next(c, std::max(left, 1ms));
        // next gives an empty object when its wait ran out, so the search ends here. A message
        // that is not an object ends it too.
        if (m.empty()) break;
        // A message whose event is absent or not a string is skipped like one of another event.
        if (auto* e = m.if_contains("event"); e && e->is_string() && e->get_string() == event)
            return m;
    }
    return {};
}

// A failed ASSERT in a helper leaves only the helper. The failure is recorded but the calling test
// goes on.
void subscribe(WsClient& t, std::int64_t student, bool on = true) {
    json::object m{{"event", on ? "teacher:subscribe" : "teacher:unsubscribe"},
                   {"data", {{"studentId", student}}}};
    ASSERT_TRUE(t.send_text(json::serialize(m)));
}

// Holds the school, the staff token and the database connection that both suites below use. All of
// it is static, so the suite that runs first makes it and the other finds it ready; the tests keep
// apart by using students at different offsets from kFirstStudent.
class Cluster : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Both suites share one school, made once.
        if (!test_db() || lb_port() == 0 || db_) return;
        // Each run has a school of its own, so that a running cluster can be
        // checked again.
        const auto run = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count() %
                         1'000'000;
        // The run number is below one million, so class ids stay between 9,000,000 and 9,999,999,
        // and each run has a block of 100 student ids. Run 123456 gives class 9,123,456 and
        // students from 9,112,345,600; the next run's block starts at 9,112,345,700. Numbers come
        // round again after a million seconds, about eleven and a half days.
        kClass = 9'000'000 + run;
        kFirstStudent = 9'100'000'000 + run * 100;
        email_ = "cluster-" + std::to_string(run) + "@school.edu.vn";
        const char* name = std::getenv("CLUSTER_DB_NAME");
        // The fixture owns this raw pointer until db_for_teardown hands it over. A non-null value
        // also tells the second suite that the school exists.
        db_ = connect_database(name ? name : "tavrin").release();
        // A real account, signed in through the balancer: the instances
        // have a key of their own, so the token must come from them.
        (void)make_staff_token(*db_, email_, kPassword);
        // Any answer other than 200 leaves teacher_ empty, which SetUp then reports for each test
        // instead of letting them fail one by one with 401.
        auto r = via_lb().post_json(
            "/api/auth/login",
            json::serialize(json::object{{"email", email_}, {"password", kPassword}}));
        if (r.status == 200) teacher_ = std::string(r.json().at("token").as_string());
        add_class(*db_, kClass, "Cluster class", "CL1");
        // Forty students cover the highest offset in use, 39 (the last agent of the kill test).
        // The number in the name matters too: the exam test expects a folder called "Student 10"
        // for the student at offset 10.
        for (int i = 0; i < 40; ++i) {
            add_student(*db_, kFirstStudent + i, "Student " + std::to_string(i));
            enrol(*db_, kClass, kFirstStudent + i);
        }
        // The slot spans the day, so the class is in session at whatever hour the checks run.
        add_slot(*db_, kClass, today_index(), 1, "00:00", "23:59", "Cluster course");
    }
    // The skips come before the asserts because SetUpTestSuite returns early without a database or
    // a balancer port. db_ is null then, and asserting first would turn a skip into a failure.
    void SetUp() override {
        TAVRIN_REQUIRE_DB();
        if (lb_port() == 0) GTEST_SKIP() << "CLUSTER_LB_PORT is not set";
        ASSERT_TRUE(db_);
        ASSERT_FALSE(teacher_.empty()) << "the staff sign-in through the balancer failed";
    }

    static Client via_lb(const std::string& token = {}) {
        Client c(url(lb_port()));
        if (!token.empty()) c.set_token(token);
        return c;
    }
    // The index is a position in CLUSTER_PORTS. A list that is too short makes at() throw instead
    // of giving a wrong port.
    static Client on_instance(std::size_t i, const std::string& token = {}) {
        Client c(url(int_list("CLUSTER_PORTS").at(i)));
        if (!token.empty()) c.set_token(token);
        return c;
    }
    // connect returns an error text or nothing. A failed connection is recorded by EXPECT and the
    // client is still returned, so callers never get a null pointer.
    static std::unique_ptr<WsClient> socket(int port, const std::string& target) {
        auto c = std::make_unique<WsClient>();
        auto err = c->connect(port, target);
        EXPECT_FALSE(err) << target << ": " << err.value_or("");
        return c;
    }
    static std::unique_ptr<WsClient> student(int port, std::int64_t id) {
        return socket(port, "/ws?role=student&studentId=" + std::to_string(id));
    }
    // The token travels in the query string, unlike the HTTP clients, which are given it through
    // set_token.
    static std::unique_ptr<WsClient> teacher(int port) {
        return socket(port, "/ws?role=teacher&token=" + teacher_);
    }
    // Registration follows the handshake shortly (after the class lookup).
    static bool wait_online(Client c, std::int64_t id, bool want = true,
                            std::chrono::milliseconds limit = 10s) {
        // Polls every 50 ms until the student's presence equals `want`. With a zero or negative
        // limit the loop does not run and the answer is false.
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto r = c.get("/api/classes/" + std::to_string(kClass) + "/online-students");
            // Only a 200 answer counts in either direction, so with `want` false a failed request
            // is not taken for an offline student.
            bool found = false;
            const auto body = r.json();
            if (r.status == 200)
                for (auto& v : body.at("onlineStudentIds").as_array())
                    found = found || v.to_number<std::int64_t>() == id;
            if (r.status == 200 && found == want) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // A room with one student and one paper, published, and started once
    // `room` is set (a room is published before it starts).
    static void start_room(Client& staff, const std::string& name, std::int64_t student,
                           const std::vector<std::pair<std::string, std::string>>& paper_fields,
                           const std::string& pdf, std::string& room) {
        // Two seconds leave time to create, fill and publish the room before it starts.
        Time start = now() + 2s;
        auto r = staff.post_json(
            "/api/exam-rooms", json::serialize(json::object{{"name", name},
                                                            {"startTime", format_rfc3339(start)},
                                                            {"endTime", format_rfc3339(start + 1h)},
                                                            {"allowedApps", "code.exe"}}));
        // ASSERT needs a function returning void, hence the `room` out parameter. It leaves only
        // this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_EQ(r.status, 201) << r.body;
        const std::string path = "/api/exam-rooms/" + json::serialize(r.json().at("id"));
        // Dividing by 100 accepts each 2xx answer: 200, 201 and 204 all give 2.
        ASSERT_EQ(
            staff.post_json(path + "/students",
                            json::serialize(json::object{{"studentRkIds", json::array{student}}}))
                    .status /
                100,
            2);
        auto paper = staff.request("POST", path + "/papers",
                                   form(paper_fields, {{"pdf", "a.pdf", pdf}}), kMultipart);
        ASSERT_EQ(paper.status / 100, 2) << paper.body;
        // Assigning comes after the student and the paper are in and before publishing. With one
        // of each, the random draw has a single outcome.
        ASSERT_EQ(staff.post_json(path + "/assign-random", "{}").status / 100, 2);
        auto published = staff.post_json(path + "/publish", "{}");
        ASSERT_EQ(published.status / 100, 2) << published.body;
        // Waits until 100 ms past the start, so the caller gets a room that is already running.
        // `room` is set last and therefore stays as it was if a step above failed.
        std::this_thread::sleep_until(std::chrono::system_clock::time_point(start) + 100ms);
        room = path;
    }
    // Seconds are increments, not totals. The response is returned unchecked because the kill test
    // has to tell acknowledged reports from failed ones.
    static HttpResponse sync_log(Client& c, std::int64_t id, int seconds) {
        return c.post_json("/api/student/sync-log",
                           json::serialize(json::object{{"studentRkId", id},
                                                        {"classRkId", kClass},
                                                        {"sessionDate", today()},
                                                        {"addOnlineSeconds", seconds},
                                                        {"addOfflineSeconds", 0},
                                                        {"wifiSsid", "Lab-1"}}));
    }
    // Reads the database directly, past the instances, and adds up all of the student's sessions.
    // No sessions give 0; a failed query gives -1, which cannot pass for a stored count.
    static std::int64_t stored_online(std::int64_t id) {
        auto rows = db_->query(
            "SELECT COALESCE(SUM(online_seconds), 0) FROM student_sessions "
            "WHERE student_rk_id = ?",
            {db::Value(id)});
        return rows.ok() && !rows->rows.empty() ? db::as_int(rows->rows[0][0]) : -1;
    }

    static inline std::int64_t kClass = 0;
    static inline std::int64_t kFirstStudent = 0;
    static constexpr const char* kPassword = "cluster-password-1";
    static inline db::Database* db_ = nullptr;

  public:
    // Hands the connection over and clears the pointer, so a second call gives null. It is public
    // because FreeSchool does not derive from the fixture.
    static db::Database* db_for_teardown() { return std::exchange(db_, nullptr); }

  protected:
    static inline std::string teacher_, email_;
};

// The server's own flows, each request going wherever the balancer sends it.
class ThroughTheBalancer : public Cluster {};

TEST_F(ThroughTheBalancer, StaffSignInAndUseTheToken) {
    // This token came from the sign-in in the suite's set-up; the test then signs in again and
    // uses the new token, which an instance other than its issuer must accept too.
    auto me = via_lb(teacher_).get("/api/auth/me");
    ASSERT_EQ(me.status, 200) << me.body;
    auto r = via_lb().post_json(
        "/api/auth/login",
        json::serialize(json::object{{"email", email_}, {"password", kPassword}}));
    ASSERT_EQ(r.status, 200) << r.body;
    std::string token(r.json().at("token").as_string());
    // Round-robin: a few requests reach every instance.
    for (int i = 0; i < 6; ++i) {
        // Six requests give each of three instances two turns.
        auto me = via_lb(token).get("/api/auth/me");
        EXPECT_EQ(me.status, 200) << me.body;
    }
    // Without a token the same request is refused, which shows that the 200 answers above depend
    // on the token.
    EXPECT_EQ(via_lb().get("/api/auth/me").status, 401);
}

TEST_F(ThroughTheBalancer, AgentReportsAndStatus) {
    const std::int64_t id = kFirstStudent;
    auto agent = via_lb();
    // The reports add 1, 2, 3, 4, 5 and 6 seconds, 21 in all. A lost report or one overwriting
    // another would give a different sum. No other test reports for this student, so the total can
    // be exact.
    for (int i = 1; i <= 6; ++i) {
        auto r = sync_log(agent, id, i);
        ASSERT_EQ(r.status, 200) << r.body;
    }
    EXPECT_EQ(stored_online(id), 21);
    // Repeated so that the balancer spreads the reads: each instance must show the full 21, not
    // just the reports it took itself.
    for (int i = 0; i < 3; ++i) {
        auto st = via_lb().get("/api/student/status?studentRkId=" + std::to_string(id));
        ASSERT_EQ(st.status, 200) << st.body;
        EXPECT_EQ(st.json().at("classRkId"), kClass) << st.body;
        EXPECT_EQ(st.json().at("shifts").at(0).at("onlineSeconds"), 21) << st.body;
    }
}

TEST_F(ThroughTheBalancer, RelayAndChat) {
    const std::int64_t id = kFirstStudent + 1;
    // Teacher and student land on instances the balancer picks; with three
    // of each at least one pair sits on different instances.
    std::vector<std::unique_ptr<WsClient>> students, teachers;
    for (int i = 0; i < 3; ++i) {
        students.push_back(student(lb_port(), id + i));
        teachers.push_back(teacher(lb_port()));
    }
    // All three students must be registered before anything is addressed to them.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(wait_online(via_lb(teacher_), id + i));
    for (int i = 0; i < 3; ++i) {
        subscribe(*teachers[i], id + i);
        // The start command shows that the subscription has reached the student's side. A frame
        // sent before it could find nobody subscribed.
        EXPECT_FALSE(next_event(*students[i], "start_screenshot_stream").empty()) << i;
        ASSERT_TRUE(students[i]->send_text(frame("screenshot_stream_frame", "c2NyZWVu")));
        auto f = next_event(*teachers[i], "teacher:screenshot-stream-frame");
        // The student's frame carries no id. The relay renames the event and adds studentId, while
        // the image text must arrive unchanged.
        EXPECT_EQ(f["data"], (json::object{{"studentId", id + i}, {"imageBuffer", "c2NyZWVu"}}));
    }
    for (int i = 0; i < 3; ++i) {
        // The message is posted over HTTP and must come out on the student's socket, whichever
        // instance holds it.
        auto r = via_lb(teacher_).post_json(
            "/api/chat/messages",
            json::serialize(json::object{{"studentRkId", id + i}, {"body", "Xin chào"}}));
        ASSERT_EQ(r.status, 200) << r.body;
        auto m = next_event(*students[i], "chat:message");
        ASSERT_FALSE(m.empty()) << i;
        EXPECT_EQ(m["data"].at("body"), "Xin chào");
    }
    // The teacher is still subscribed here, so the student's leaving has to be announced without a
    // request.
    students[0]->close();
    EXPECT_FALSE(next_event(*teachers[0], "teacher:stream-stopped").empty());
}

TEST_F(ThroughTheBalancer, ExamDeliveryAndSubmission) {
    const std::int64_t id = kFirstStudent + 10;
    auto staff = via_lb(teacher_);
    std::string room;
    ASSERT_NO_FATAL_FAILURE(
        start_room(staff, "Cluster exam", id, {{"title", "Đề cụm"}}, "%PDF-C", room));

    // The student connects before the papers are sent, so the send can count one delivery and the
    // notice has a socket to arrive on.
    auto ws = student(lb_port(), id);
    ASSERT_TRUE(wait_online(staff, id));
    auto sent = staff.post_json(room + "/send-papers", "{}");
    EXPECT_EQ(sent.json(), json::parse(R"({"sent":1,"scheduled":0})")) << sent.body;
    auto m = next_event(*ws, "exam:paper-sent");
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m["data"].at("paperTitle"), "Đề cụm");

    // The paper's file and the hand-in are served by whichever instance the
    // request reaches: the upload folder is shared.
    for (int i = 0; i < 3; ++i) {
        auto d = via_lb().get("/api/student/exam/download?studentRkId=" + std::to_string(id));
        EXPECT_EQ(d.body, "%PDF-C");
    }
    // The hand-in names the student by a form field and needs no token, like the download above.
    auto s =
        via_lb().request("POST", "/api/student/exam/submit",
                         form({{"studentRkId", std::to_string(id)}},
                              {{"submission", "bai.zip", zip_bytes({{"main.c", "int main(){}"}})}}),
                         kMultipart);
    ASSERT_EQ(s.status, 200) << s.body;
    for (int i = 0; i < 3; ++i) {
        auto all = staff.get(room + "/submissions/download-all");
        // The archive holds the unpacked file under the student's name; the name of the uploaded
        // zip does not appear in the path.
        EXPECT_EQ(read_zip_bytes(all.body),
                  (std::map<std::string, std::string>{{"Student 10/main.c", "int main(){}"}}));
    }
}

// The database connection lives until the program ends.
class FreeSchool : public ::testing::Environment {
  public:
    void TearDown() override;
};

// What must cross between instances, each client on an instance of its own.
class AcrossInstances : public Cluster {};

TEST_F(AcrossInstances, TeacherOnTheFirstWatchesAStudentOnTheThird) {
    auto ports = int_list("CLUSTER_PORTS");
    ASSERT_GE(ports.size(), 3u);
    const std::int64_t id = kFirstStudent + 20;
    // The subscription comes first: it waits for a student who connects on
    // another instance.
    auto t = teacher(ports[0]);
    subscribe(*t, id);
    auto s = student(ports[2], id);
    EXPECT_FALSE(next_event(*s, "start_screenshot_stream").empty());
    // Each frame is checked before the next is sent, so a second copy of the first would show up
    // as the wrong image in the second round.
    for (const char* image : {"b25l", "dHdv"}) {
        ASSERT_TRUE(s->send_text(frame("webcam_stream_frame", image)));
        auto f = next_event(*t, "teacher:webcam-stream-frame");
        EXPECT_EQ(f["data"], (json::object{{"studentId", id}, {"imageBuffer", image}}));
    }
    // This teacher is the only viewer, so unsubscribing must stop the stream, and subscribing
    // again must start it on the same socket.
    subscribe(*t, id, false);
    EXPECT_FALSE(next_event(*s, "stop_screenshot_stream").empty());
    subscribe(*t, id);
    EXPECT_FALSE(next_event(*s, "start_screenshot_stream").empty());
    s->close();
    auto stopped = next_event(*t, "teacher:stream-stopped");
    EXPECT_EQ(stopped["data"], (json::object{{"studentId", id}}));
    // Pushes and who is online look at every instance.
    auto again = student(ports[1], id);
    EXPECT_TRUE(wait_online(on_instance(2, teacher_), id));
    auto r =
        on_instance(0, teacher_)
            .post_json("/api/chat/messages",
                       json::serialize(json::object{{"studentRkId", id}, {"body", "Qua cụm"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(next_event(*again, "chat:message")["data"].at("body"), "Qua cụm");
}

TEST_F(AcrossInstances, AScheduledSendFiresOnce) {
    auto ports = int_list("CLUSTER_PORTS");
    ASSERT_GE(ports.size(), 3u);
    const std::int64_t id = kFirstStudent + 21;
    auto staff = on_instance(0, teacher_);
    std::string room;
    ASSERT_NO_FATAL_FAILURE(start_room(staff, "Scheduled", id, {}, "%PDF-S", room));
    auto ws = student(ports[2], id);
    ASSERT_TRUE(wait_online(staff, id));
    auto sent =
        staff.post_json(room + "/send-papers",
                        json::serialize(json::object{{"scheduledAt", format_rfc3339(now() + 1s)}}));
    // Nothing may be sent at once, although the student is online and the room has started;
    // otherwise the first wait below would prove nothing about the schedule.
    ASSERT_EQ(sent.json(), json::parse(R"({"sent":0,"scheduled":1})")) << sent.body;
    // Every instance's ticker sees the due send; one of them sends it.
    EXPECT_FALSE(next_event(*ws, "exam:paper-sent", 20s).empty());
    // Listens for a further 8 s after the first notice, so that another instance's late copy would
    // be caught.
    EXPECT_TRUE(next_event(*ws, "exam:paper-sent", 8s).empty()) << "sent twice";
}

// Killing an instance: its students go offline for the teachers watching
// them elsewhere, its agents come back through the balancer, and no
// acknowledged report is lost. Runs last.
TEST_F(AcrossInstances, ZKillingAnInstanceLosesNoAcknowledgedWrite) {
    // GoogleTest runs tests in the order they are defined unless told to shuffle, which keeps this
    // one behind those that need all three instances.
    auto ports = int_list("CLUSTER_PORTS");
    auto pids = int_list("CLUSTER_PIDS");
    ASSERT_GE(ports.size(), 3u);
    // Ports and process ids are matched by position: pids[2] must be the process behind ports[2],
    // where the watched student connects.
    ASSERT_EQ(pids.size(), ports.size());
    const std::int64_t watched = kFirstStudent + 30;
    auto t = teacher(ports[0]);
    auto s = student(ports[2], watched);
    subscribe(*t, watched);
    ASSERT_FALSE(next_event(*s, "start_screenshot_stream").empty());

    // Agents through the balancer: a socket each and reports in a loop.
    constexpr int kAgents = 9;
    // `stop` ends the reporters' loops and `mu` guards `acked`. The threads use these locals by
    // reference, so they have to be joined before the test returns.
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::map<std::int64_t, std::int64_t> acked;  // per student, acknowledged seconds
    std::vector<std::thread> reporters;
    for (int a = 0; a < kAgents; ++a) {
        // `a` is captured by value because the loop changes it while the threads start; by
        // reference, reporters could end up with the wrong student.
        reporters.emplace_back([&, a] {
            Client c(url(lb_port()));
            const std::int64_t id = kFirstStudent + 31 + a;
            while (!stop.load()) {
                auto r = sync_log(c, id, 1);
                // A report with another status is not counted and does not end the loop, so
                // reporting carries on through the kill.
                if (r.status == 200) {
                    std::lock_guard lk(mu);
                    acked[id] += 1;
                }
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    std::vector<std::unique_ptr<WsClient>> agents;
    for (int a = 0; a < kAgents; ++a) agents.push_back(student(lb_port(), kFirstStudent + 31 + a));
    for (int a = 0; a < kAgents; ++a)
        ASSERT_TRUE(wait_online(via_lb(teacher_), kFirstStudent + 31 + a));
    // Lets reports build up, so that the kill lands in the middle of steady writing.
    std::this_thread::sleep_for(1s);

    // SIGKILL cannot be caught, so the instance gets no chance to say goodbye; the others must
    // notice its loss themselves.
    ASSERT_EQ(::kill(pids[2], SIGKILL), 0);
    const auto killed_at = std::chrono::steady_clock::now();
    auto stopped = next_event(*t, "teacher:stream-stopped", 10s);
    EXPECT_EQ(stopped["data"], (json::object{{"studentId", watched}}))
        << "no stream-stopped within 10 s of the kill";

    // The agents that were on the killed instance see their socket close
    // and reconnect through the balancer, which sends them elsewhere.
    for (int a = 0; a < kAgents; ++a) {
        const std::int64_t id = kFirstStudent + 31 + a;
        // A socket still open after 50 ms belongs to a living instance, and its agent has nothing
        // to reconnect.
        if (!agents[a]->wait_closed(50ms)) continue;
        bool back = false;
        while (!back && std::chrono::steady_clock::now() - killed_at < 10s) {
            auto c = std::make_unique<WsClient>();
            // connect returns an error or nothing, so the negation means connected. The new socket
            // replaces the closed one in `agents`, which keeps it open for the online check below.
            if (!c->connect(lb_port(), "/ws?role=student&studentId=" + std::to_string(id))) {
                agents[a] = std::move(c);
                back = true;
            } else {
                std::this_thread::sleep_for(200ms);
            }
        }
        EXPECT_TRUE(back) << "agent " << id << " did not reconnect within 10 s";
    }
    // The limit is what remains of the 10 s since the kill, plus 1 s: checked 4 s after the kill,
    // an agent gets 7 s. The first instance is asked because it is still running.
    for (int a = 0; a < kAgents; ++a)
        EXPECT_TRUE(wait_online(on_instance(0, teacher_), kFirstStudent + 31 + a, true,
                                std::chrono::duration_cast<std::chrono::milliseconds>(
                                    10s - (std::chrono::steady_clock::now() - killed_at)) +
                                    1s))
            << "agent " << kFirstStudent + 31 + a << " is not online within 10 s";
    std::this_thread::sleep_for(1s);
    stop = true;
    // After the joins no thread writes to `acked`, so the loop below reads it without the lock.
    for (auto& r : reporters) r.join();
    // A report in flight when the instance died may have been stored without
    // its answer, so a record may hold more than was acknowledged, never less.
    for (auto& [id, seconds] : acked) {
        EXPECT_GT(seconds, 0);
        // With 40 s acknowledged, 40 or 41 stored passes and 39 fails.
        EXPECT_GE(stored_online(id), seconds) << "student " << id;
    }
}

// Runs after both suites. When the tests were skipped the pointer is null, and deleting null does
// nothing.
void FreeSchool::TearDown() {
    delete Cluster::db_for_teardown();
}

// The initialiser registers the environment before main starts the tests. GoogleTest takes
// ownership of the object, so this pointer must not be deleted.
const auto* const kFreeSchool = ::testing::AddGlobalTestEnvironment(new FreeSchool);

}  // namespace
