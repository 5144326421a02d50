// The socket hub against the running server with real WebSocket clients:
// proctoring subscriptions and relays, replaced and vanished connections,
// teacher tokens, slow readers, and who is online.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <thread>

#include "auth/jwt.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/server_suite.hpp"
#include "support/test_database.hpp"
#include "support/ws_client.hpp"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

// Tests share one server, two staff tokens and a database connection, so each uses student ids of
// its own to keep subscriptions and online state apart. Clients come from student() and teacher(),
// subscriptions go through subscribe(), and the expect_ helpers read messages strictly in arrival
// order. A message left unread is therefore met by the next expectation on that client, and a test
// must consume the start commands before it can check for silence.
class Realtime : public ServerSuite<Realtime> {
  public:
    static ServerOptions options() { return {}; }
    static void prepare(ServerProcess& server) {
        // release() keeps the connection open after prepare returns, because later tests run their
        // own statements through db_.
        db_ = connect_database(server.db_name()).release();
        teacher_ = make_staff_token(*db_, "teacher@school.edu.vn");
        other_teacher_ = make_staff_token(*db_, "other@school.edu.vn");
    }

  protected:
    static std::unique_ptr<WsClient> open(const std::string& target,
                                          std::vector<std::pair<std::string, std::string>> h = {}) {
        auto c = std::make_unique<WsClient>();
        auto err = c->connect(server_->port(), target, std::move(h));
        // A function that returns a value cannot use ASSERT, so a failed connect is recorded and
        // the client is returned anyway. The error is dereferenced only when the expectation
        // fails, since the streamed text is evaluated only then.
        EXPECT_FALSE(err) << target << ": " << *err;
        return c;
    }
    static std::unique_ptr<WsClient> student(std::int64_t id, std::int64_t class_id = 0) {
        return open("/ws?role=student&studentId=" + std::to_string(id) +
                    "&classId=" + std::to_string(class_id));
    }
    static std::unique_ptr<WsClient> teacher(const std::string& token) {
        return open("/ws?role=teacher&token=" + token);
    }
    static void subscribe(WsClient& t, std::int64_t student, bool on = true) {
        // The nested braces become JSON objects because each inner pair starts with a string. For
        // student 101 the text sent is {"event":"teacher:subscribe","data":{"studentId":101}}.
        json::object m{{"event", on ? "teacher:subscribe" : "teacher:unsubscribe"},
                       {"data", {{"studentId", student}}}};
        // A failing ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(t.send_text(json::serialize(m)));
    }
    // The next message: its envelope, checked to end in a line feed.
    static json::object next(WsClient& c, std::chrono::milliseconds wait = 5s) {
        auto m = c.receive(wait);
        // When no message comes, callers get an empty object. They can test it with empty(), or
        // let the comparison of "event" fail.
        if (!m) return {};
        EXPECT_TRUE(!m->empty() && m->back() == '\n') << *m;
        return json::parse(*m).as_object();
    }
    static void expect_event(WsClient& c, const char* event, json::value data = nullptr) {
        auto m = next(c);
        // operator[] adds a null for a missing key, so this reads safely even from the empty
        // object. It also means that a message without "data" matches the default null.
        EXPECT_EQ(m["event"], event) << json::serialize(m);
        EXPECT_EQ(m["data"], data) << json::serialize(m);
    }
    static void expect_start(WsClient& c) {
        // The order is part of the check: the screenshot command comes before the webcam command,
        // both with null data.
        expect_event(c, "start_screenshot_stream");
        expect_event(c, "start_webcam_stream");
    }
    static void expect_stop(WsClient& c) {
        expect_event(c, "stop_screenshot_stream");
        expect_event(c, "stop_webcam_stream");
    }
    static void expect_silence(WsClient& c, std::chrono::milliseconds wait = 300ms) {
        // Silence can only be shown by waiting, so a passing check costs the full wait. Callers
        // that repeat it pass a shorter one.
        auto m = c.receive(wait);
        EXPECT_FALSE(m) << *m;
    }
    static json::value online(std::int64_t class_id) {
        return as_staff()
            .get("/api/classes/" + std::to_string(class_id) + "/online-students")
            .json();
    }
    static bool is_online(std::int64_t class_id, std::int64_t student) {
        // The answer is kept in a named variable because the loop runs over an array inside it; a
        // temporary would be gone before the first step.
        auto list = online(class_id);
        for (auto& v : list.at("onlineStudentIds").as_array())
            if (v.to_number<std::int64_t>() == student) return true;
        return false;
    }
    // Registration follows the handshake shortly (after the class lookup).
    static bool wait_online(std::int64_t class_id, std::int64_t student, bool want = true) {
        // Up to 100 polls with 20 ms between them give about two seconds plus the time of the
        // requests. With want set to false the same loop waits for a student to disappear.
        for (int i = 0; i < 100; ++i) {
            if (is_online(class_id, student) == want) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    static Client as_staff() { return client(teacher_); }
    // The student's frame carries no student id; the tests expect the server to add it when
    // relaying.
    static std::string frame(const char* event, const std::string& image) {
        return json::serialize(json::object{{"event", event}, {"data", {{"imageBuffer", image}}}});
    }

    static inline db::Database* db_ = nullptr;
    static inline std::string teacher_, other_teacher_;
};

TEST_F(Realtime, StudentConnectingAfterASubscriptionIsToldToStart) {
    auto t = teacher(teacher_);
    subscribe(*t, 101);
    // The subscription waits for the student; no traffic meanwhile.
    expect_silence(*t);
    auto s = student(101);
    // The subscription was made while student 101 was offline, so it is kept by student id and the
    // commands go out on connecting.
    expect_start(*s);
    expect_silence(*s);
}

TEST_F(Realtime, StreamsStopOnlyWhenTheLastTeacherUnsubscribes) {
    auto s = student(102, 7);
    // Waiting for registration first makes sure that the commands below are caused by the
    // subscription and not by the student's arrival.
    ASSERT_TRUE(wait_online(7, 102));
    auto t1 = teacher(teacher_);
    auto t2 = teacher(other_teacher_);
    subscribe(*t1, 102);
    expect_start(*s);
    subscribe(*t2, 102);
    // A second teacher makes the server send the start commands again, although the streams were
    // already requested. They must be read here, or the silence check below would find them.
    expect_start(*s);
    subscribe(*t1, 102, false);
    expect_silence(*s);
    subscribe(*t2, 102, false);
    expect_stop(*s);
    // Unsubscribing again, with no subscriber left, changes nothing.
    subscribe(*t2, 102, false);
    expect_silence(*s);
}

TEST_F(Realtime, TeacherLeavingStopsTheStreamsOnlyItWatched) {
    // The leaving teacher watches all three students and the staying one only 105. So 103 and 104
    // lose their last watcher, while 105 keeps one.
    auto a = student(103), b = student(104), c = student(105);
    auto leaving = teacher(teacher_), staying = teacher(other_teacher_);
    subscribe(*leaving, 103);
    expect_start(*a);
    subscribe(*leaving, 104);
    expect_start(*b);
    subscribe(*leaving, 105);
    expect_start(*c);
    subscribe(*staying, 105);
    // Reading this second pair proves that the staying teacher's subscription is in place. Without
    // it the close below could be handled first, and 105 would rightly be told to stop.
    expect_start(*c);
    // No unsubscribe is sent: the disconnect alone must release the subscriptions.
    leaving->close();
    expect_stop(*a);
    expect_stop(*b);
    expect_silence(*c);
}

TEST_F(Realtime, StudentLeavingTellsEveryTeacherAndDropsItsSubscriptions) {
    auto s = student(106, 8);
    ASSERT_TRUE(wait_online(8, 106));
    auto t1 = teacher(teacher_), t2 = teacher(other_teacher_);
    subscribe(*t1, 106);
    expect_start(*s);
    subscribe(*t2, 106);
    expect_start(*s);
    s->close();
    for (auto* t : {t1.get(), t2.get()})
        expect_event(*t, "teacher:stream-stopped", json::object{{"studentId", 106}});
    // The old registration must be gone before the student returns; otherwise the next wait could
    // be satisfied by the closed connection.
    ASSERT_TRUE(wait_online(8, 106, false));
    auto again = student(106, 8);
    ASSERT_TRUE(wait_online(8, 106));
    // Leaving dropped both subscriptions, so the returning student gets no start commands until a
    // teacher subscribes again. A subscription made while the student is away, as in the first
    // test, does wait.
    expect_silence(*again);
}

TEST_F(Realtime, SubscriptionReadsTheStudentIdLeniently) {
    auto s = student(12);
    auto t = teacher(teacher_);
    // The number 12.9 is cut to 12 and the string "12" is read as a number, but the string "12.9"
    // is refused as a whole. Zero, negative, boolean and absent ids subscribe to nobody.
    struct Case {
        const char* data;
        bool subscribes;
    } cases[] = {
        {R"({"studentId":12.9})", true},
        {R"({"studentId":"12"})", true},
        {R"({"studentId":"12.9"})", false},
        {R"({"studentId":"abc"})", false},
        {R"({"studentId":0})", false},
        {R"({"studentId":-12})", false},
        {R"({"studentId":true})", false},
        {R"({})", false},
        {"null", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.data);
        ASSERT_TRUE(
            t->send_text(std::string(R"({"event":"teacher:subscribe","data":)") + c.data + "}"));
        // The second accepted case repeats a subscription this teacher already holds, and it still
        // yields a fresh pair of start commands.
        if (c.subscribes) {
            expect_start(*s);
        } else {
            expect_silence(*s, 200ms);
        }
    }
    // Neither malformed frames nor students' subscriptions do anything, and
    // the connection stays open.
    for (const char* junk : {"not json", "[1,2]", R"({"event":"nope","data":{}})",
                             R"({"event":"teacher:subscribe","data":5})"})
        ASSERT_TRUE(t->send_text(junk));
    // The role comes from the connection, so a student sending the teacher's event gets no effect.
    auto intruder = student(13);
    subscribe(*intruder, 12);
    expect_silence(*s);
    subscribe(*t, 12, false);
    // The teacher subscribed to 12 twice, through 12.9 and "12", yet one unsubscribe stops the
    // streams: repeats by the same teacher are not counted. It also shows that the junk left the
    // connection working.
    expect_stop(*s);
}

TEST_F(Realtime, FramesReachEverySubscribedTeacher) {
    auto s = student(107), quiet = student(108);
    auto t1 = teacher(teacher_), t2 = teacher(other_teacher_);
    subscribe(*t1, 107);
    expect_start(*s);
    subscribe(*t2, 107);
    expect_start(*s);
    // A screenshot of several MiB in base64 passes whole.
    std::string big(5 * 1024 * 1024, 'A');
    struct Case {
        const char* in;
        const char* out;
        std::string image;
    } cases[] = {
        {"screenshot_stream_frame", "teacher:screenshot-stream-frame", "c2NyZWVu"},
        {"webcam_stream_frame", "teacher:webcam-stream-frame", "d2ViY2Ft"},
        {"screenshot_stream_frame", "teacher:screenshot-stream-frame", big},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(s->send_text(frame(c.in, c.image)));
        // Both teachers read each frame before the next is sent, so a mismatch points to one case.
        for (auto* t : {t1.get(), t2.get()})
            expect_event(*t, c.out, json::object{{"studentId", 107}, {"imageBuffer", c.image}});
    }
    // Without imageBuffer the teachers get null; a student nobody watches
    // produces no traffic.
    ASSERT_TRUE(s->send_text(R"({"event":"webcam_stream_frame","data":{}})"));
    expect_event(*t1, "teacher:webcam-stream-frame",
                 json::object{{"studentId", 107}, {"imageBuffer", nullptr}});
    ASSERT_TRUE(quiet->send_text(frame("webcam_stream_frame", "eA==")));
    // This is still the null frame of student 107, which the second teacher had not read yet. Had
    // the unwatched student's frame been relayed, it would turn up in the silence checks below.
    expect_event(*t2, "teacher:webcam-stream-frame",
                 json::object{{"studentId", 107}, {"imageBuffer", nullptr}});
    expect_silence(*t1);
    expect_silence(*t2);
}

TEST_F(Realtime, MessagesOverTheLimitCloseTheConnection) {
    auto s = student(109);
    // No class was given, so the student is registered under class 0.
    ASSERT_TRUE(wait_online(0, 109));
    // The image alone is 17 MiB, against 5 MiB that pass in the test above. The result of the send
    // is ignored because the server may close the connection while the text is still being
    // written.
    s->send_text(frame("screenshot_stream_frame", std::string(17 * 1024 * 1024, 'A')));
    EXPECT_TRUE(s->wait_closed());
    EXPECT_TRUE(wait_online(0, 109, false));
}

TEST_F(Realtime, ANewerConnectionReplacesTheOlderWithoutBeingDropped) {
    auto a = student(110, 9);
    ASSERT_TRUE(wait_online(9, 110));
    auto t = teacher(teacher_);
    subscribe(*t, 110);
    expect_start(*a);
    auto b = student(110, 9);
    // The subscription belongs to the student id and not to the connection, so the teacher need
    // not subscribe again.
    expect_start(*b);  // the newer connection gets the commands too
    a->close();
    // Nothing is supposed to happen after the older connection closes, so there is no event to
    // wait for; the pause gives the server time to handle the close before the state is checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(is_online(9, 110));
    expect_silence(*t);  // no "teacher:stream-stopped" for the replaced one

    auto sent = as_staff().post_json("/api/chat/messages", R"({"studentRkId":110,"body":"hi"})");
    ASSERT_EQ(sent.status, 200) << sent.body;
    // A message addressed to the student must arrive on the newer connection, with the same data
    // that the HTTP answer returned.
    auto push = next(*b);
    EXPECT_EQ(push["event"], "chat:message");
    EXPECT_EQ(push["data"], sent.json().at("data"));

    ASSERT_TRUE(b->send_text(frame("screenshot_stream_frame", "Yg==")));
    expect_event(*t, "teacher:screenshot-stream-frame",
                 json::object{{"studentId", 110}, {"imageBuffer", "Yg=="}});

    // Only now does the student really leave, so the teacher is told and the online entry goes.
    b->close();
    expect_event(*t, "teacher:stream-stopped", json::object{{"studentId", 110}});
    EXPECT_TRUE(wait_online(9, 110, false));
}

TEST_F(Realtime, TeachersWithoutAValidTokenOrAccountAreClosedAtOnce) {
    // The token is made before the account is disabled, so its signature is still good and only
    // the account check can refuse it. The deleted account below works the same way.
    std::string locked = make_staff_token(*db_, "locked@school.edu.vn");
    ASSERT_TRUE(db_->exec("UPDATE staff_accounts SET is_active = 0 WHERE email = ?",
                          {std::string("locked@school.edu.vn")}));
    std::string gone = make_staff_token(*db_, "gone@school.edu.vn");
    ASSERT_TRUE(db_->exec("DELETE FROM staff_accounts WHERE email = ?",
                          {std::string("gone@school.edu.vn")}));
    auto now_s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    // The expiry lies ten seconds in the past, while the signature uses the server's own secret,
    // so expiry is the only reason to refuse.
    auto expired = auth::SignHS256(
        {{"staffId", 1}, {"email", "teacher@school.edu.vn"}, {"exp", now_s - 10}}, kTestJwtSecret);
    auto foreign = auth::SignHS256({{"staffId", 1}, {"email", "teacher@school.edu.vn"}}, "other");
    ASSERT_TRUE(expired && foreign);

    // Student 111 is the witness: if a refused teacher's subscription were accepted, start
    // commands would arrive here.
    auto s = student(111);
    struct Case {
        const char* name;
        std::string target;
    } cases[] = {
        {"no token", "/ws?role=teacher"},
        {"expired", "/ws?role=teacher&token=" + *expired},
        {"foreign key", "/ws?role=teacher&token=" + *foreign},
        {"locked account", "/ws?role=teacher&token=" + locked},
        {"deleted account", "/ws?role=teacher&token=" + gone},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The handshake is expected to succeed even for these targets; the refusal shows as a
        // close right afterwards.
        auto t = open(c.target);
        subscribe(*t, 111);
        EXPECT_TRUE(t->wait_closed(2s));
        expect_silence(*s, 100ms);
    }
    // The token may come in the Authorization header instead.
    auto t = open("/ws?role=teacher", {{"Authorization", "Bearer " + teacher_}});
    subscribe(*t, 111);
    expect_start(*s);
}

TEST_F(Realtime, AStalledTeacherDoesNotHoldBackOthers) {
    auto s = student(112);
    auto stalled = teacher(teacher_), healthy = teacher(other_teacher_);
    subscribe(*stalled, 112);
    expect_start(*s);
    subscribe(*healthy, 112);
    expect_start(*s);
    stalled->stall();
    // Far more than the socket buffers and the stalled queue can hold.
    constexpr int kFrames = 300;
    // Each image holds 102400 letters, so 300 frames come to about 29 MiB. The frame number is put
    // in front of the first Q.
    std::string image(100 * 1024, 'Q');
    // Sending runs in its own thread so that this one can drain the healthy teacher meanwhile.
    std::thread sender([&] {
        for (int i = 0; i < kFrames; ++i)
            s->send_text(frame("screenshot_stream_frame", std::to_string(i) + image));
    });
    int received = 0;
    for (; received < kFrames; ++received) {
        auto m = next(*healthy);
        // An empty object means that nothing arrived within five seconds; received then holds the
        // number of frames that came through and fails the comparison below.
        if (m.empty()) break;
        auto img = m["data"].at("imageBuffer").as_string();
        // The Q ends the number, so frame 1 is matched by "1Q" and cannot be confused with frame
        // 10, which starts with "10Q". A lost or reordered frame fails at once.
        ASSERT_TRUE(img.starts_with(std::to_string(received) + "Q")) << received;
    }
    sender.join();
    EXPECT_EQ(received, kFrames);
    // Control events still reach the student at once.
    auto sent = as_staff().post_json("/api/chat/messages", R"({"studentRkId":112,"body":"ok?"})");
    ASSERT_EQ(sent.status, 200);
    EXPECT_EQ(next(*s)["event"], "chat:message");
}

TEST_F(Realtime, OnlineStudentsOfAClass) {
    // A class without anyone online gives an empty list and not a 404.
    EXPECT_EQ(online(555), json::parse(R"({"onlineStudentIds":[]})"));
    auto bad = as_staff().get("/api/classes/abc/online-students");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json(), json::parse(R"({"error":"Invalid class rkId"})"));
    EXPECT_EQ(Client(server_->base_url()).get("/api/classes/555/online-students").status, 401);

    // The class comes from the memberships when there is one, else from
    // the query.
    ASSERT_TRUE(db_->exec("INSERT INTO class_students (class_rk_id, student_rk_id) VALUES (?, ?)",
                          {std::int64_t{556}, std::int64_t{113}}));
    // The query names class 999, but the membership row puts this student into 556. The next
    // student has no row, so its query decides.
    auto member = student(113, 999);
    auto guest = student(114, 556);
    ASSERT_TRUE(wait_online(556, 113));
    ASSERT_TRUE(wait_online(556, 114));
    // The wait above has already seen the student registered under 556, so its absence here is not
    // just a matter of timing.
    EXPECT_FALSE(is_online(999, 113));
    EXPECT_EQ(online(556).at("onlineStudentIds").as_array().size(), 2u);
}

TEST_F(Realtime, PlainRequestsToTheSocketPathAreRefused) {
    auto r = Client(server_->base_url()).get("/ws");
    EXPECT_EQ(r.status, 426);
    EXPECT_EQ(r.body, "Upgrade Required");
}

}  // namespace
