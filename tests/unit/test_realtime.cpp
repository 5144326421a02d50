// Socket protocol values, the hub's tables with recording clients, and the
// pure chat rules.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <array>
#include <atomic>
#include <list>
#include <thread>
#include <utility>

#include "chat/chat.hpp"
#include "realtime/hub_link.hpp"
#include "realtime/liveness.hpp"
#include "realtime/protocol.hpp"
#include "realtime/ws_hub.hpp"

using namespace tavrin;
using namespace tavrin::realtime;
namespace json = boost::json;

namespace {

// Both parsers take the whole text or fall back to 0, so a caller cannot tell a bad value from a
// real 0. One leading plus is read, while a leading space, a second sign or trailing characters
// spoil the number. The unsigned parser gives 0 for -12 instead of wrapping round, and
// 9223372036854775808, one past the signed maximum, still fits it while the signed one gives 0.
TEST(SocketProtocol, QueryNumbers) {
    struct Case {
        const char* text;
        std::int64_t as_signed;
        std::uint64_t as_unsigned;
    } cases[] = {
        {"12", 12, 12},
        {"+12", 12, 12},
        {"-12", -12, 0},
        {"", 0, 0},
        {"12x", 0, 0},
        {" 12", 0, 0},
        {"+-1", 0, 0},
        {"12.9", 0, 0},
        {"9223372036854775808", 0, 9223372036854775808u},
        {"-9223372036854775808", INT64_MIN, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_signed(c.text), c.as_signed);
        EXPECT_EQ(parse_unsigned(c.text), c.as_unsigned);
    }
}

// An id may come as a number or as text, with different rules. A number loses its fraction, so
// 12.9 gives 12, and 0.5 becomes 0, which is refused because ids start at 1. Text must be a whole
// number as it stands, so "12.9" is refused. The values 1e30 and 18446744073709551615 do not fit a
// signed 64-bit id and give none.
TEST(SocketProtocol, SubscriptionStudent) {
    struct Case {
        const char* data;
        std::optional<std::int64_t> id;
    } cases[] = {
        {R"({"studentId":12})", 12},     {R"({"studentId":12.9})", 12},
        {R"({"studentId":"12"})", 12},   {R"({"studentId":"+12"})", 12},
        {R"({"studentId":0.5})", {}},    {R"({"studentId":-3})", {}},
        {R"({"studentId":"12.9"})", {}}, {R"({"studentId":"0"})", {}},
        {R"({"studentId":1e30})", {}},   {R"({"studentId":18446744073709551615})", {}},
        {R"({"studentId":null})", {}},   {R"({"studentId":[1]})", {}},
        {R"({"other":1})", {}},          {"null", {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.data);
        // json::parse throws on malformed text, so each row has to be valid JSON; a bare null is a
        // valid document.
        EXPECT_EQ(subscription_student(json::parse(c.data)), c.id);
    }
}

// Event names are compared with their case, and data may be missing or null, but a string in its
// place spoils the frame. Broken JSON such as a lone brace gives an empty result, not an
// exception.
TEST(SocketProtocol, ClientFrames) {
    struct Case {
        const char* text;
        std::optional<ClientEvent> event;
    } cases[] = {
        {R"({"event":"teacher:subscribe","data":{"studentId":1}})", ClientEvent::subscribe},
        {R"({"event":"teacher:unsubscribe","data":null})", ClientEvent::unsubscribe},
        {R"({"event":"screenshot_stream_frame"})", ClientEvent::screenshot_frame},
        {R"({"event":"webcam_stream_frame","data":{"imageBuffer":"x"}})",
         ClientEvent::webcam_frame},
        {R"({"event":"Teacher:subscribe","data":{}})", {}},
        {R"({"event":"webcam_stream_frame","data":"x"})", {}},
        {R"({"event":7})", {}},
        {R"(["webcam_stream_frame"])", {}},
        {"{", {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto f = decode_client_frame(c.text);
        // Stops the test on a mismatch, since the comparison below dereferences both optionals
        // after checking just one of them.
        ASSERT_EQ(f.has_value(), c.event.has_value());
        if (f) {
            EXPECT_EQ(f->event, *c.event);
        }
    }
}

// Frames in the agents' shape skip the full decode; what teachers get must
// be the same bytes either way, and anything else must fall to the decode.
TEST(SocketProtocol, PlainStreamFramesRelayAsTheFullDecodeWould) {
    // 65539 letters: more than 64 KiB, and three over a multiple of 16 or 32, so a scan working in
    // such blocks has a tail left to handle.
    const std::string long_image(64 * 1024 + 3, 'Q');
    std::string late_quote(200, 'Q');
    // The quote at index 130 ends the JSON string with 69 letters still to come, so the text is no
    // longer valid JSON. A scan has to notice a quote this far into the image.
    late_quote[130] = '"';
    struct Case {
        std::string text;
        bool plain;
    } cases[] = {
        {R"({"event":"screenshot_stream_frame","data":{"imageBuffer":"aGVsbG8="}})", true},
        {R"({"event":"webcam_stream_frame","data":{"imageBuffer":""}})", true},
        {"{ \"event\" : \"screenshot_stream_frame\",\n \"data\": {\"imageBuffer\": \"ab+/\"} }\n",
         true},
        {R"({"event":"screenshot_stream_frame","data":{"imageBuffer":")" + long_image + R"("}})",
         true},
        // Escapes, non-ASCII text, other values and other shapes: decoded.
        {R"({"event":"screenshot_stream_frame","data":{"imageBuffer":"a\"b"}})", false},
        {R"({"event":"screenshot_stream_frame","data":{"imageBuffer":"a\u00e9"}})", false},
        {"{\"event\":\"screenshot_stream_frame\",\"data\":{\"imageBuffer\":\"\xc3\xa9\"}}", false},
        {R"({"event":"screenshot_stream_frame","data":{"imageBuffer":7}})", false},
        {R"({"event":"screenshot_stream_frame","data":{"imageBuffer":"x","at":1}})", false},
        {R"({"data":{"imageBuffer":"x"},"event":"screenshot_stream_frame"})", false},
        {R"({"event":"screenshot_stream_frame"})", false},
        {R"({"event":"screenshot_stream_frame","data":{"imageBuffer":")" + late_quote + R"("}})",
         false},
        // Not JSON at all: neither path relays them.
        {"{\"event\":\"screenshot_stream_frame\",\"data\":{\"imageBuffer\":\"a\tb\"}}", false},
        {R"({"event":"screenshot_stream_frame","data":{"imageBuffer":"x"}}})", false},
        {R"({"event":"screenshot_stream_frame","data":{"imageBuffer":"x"})", false},
    };
    for (auto& c : cases) {
        // Cut to 120 characters, because one row carries an image of more than 64 KiB.
        SCOPED_TRACE(c.text.substr(0, 120));
        auto plain = scan_plain_stream_frame(c.text);
        ASSERT_EQ(plain.has_value(), c.plain);
        auto full = decode_client_frame(c.text);
        // Rows the scan lets go have no plain result to compare; for them the refusal itself is
        // what is checked.
        if (!plain) continue;
        ASSERT_TRUE(full);
        EXPECT_EQ(plain->event, full->event);
        // image_json is the image as JSON text with its quotes, ready to be placed in the
        // teacher's message as it stands. The other side parses the image and serializes it again,
        // so the two agree only while serializing leaves the characters alone, as with the slash
        // in ab+/.
        EXPECT_EQ(teacher_frame(plain->event, 9, plain->image_json),
                  teacher_frame(full->event, 9, json::serialize(frame_image(full->data))));
    }
    // What the decode still relays after the scan let it go.
    auto escaped = decode_client_frame(cases[4].text);
    // Picked by position: row 4 is the image with an escaped quote. The checks below use rows 12
    // and 13 in the same way, so a row added above them shifts all three.
    ASSERT_TRUE(escaped);
    // Compared after parsing, so that what counts is the image a"b having survived being unescaped
    // and escaped again, not how the escape is written.
    EXPECT_EQ(
        json::parse(teacher_frame(escaped->event, 9, json::serialize(frame_image(escaped->data))))
            .at("data")
            .at("imageBuffer"),
        "a\"b");
    // Row 12 has a raw tab inside a string and row 13 one closing brace too many; the decode
    // refuses both.
    EXPECT_FALSE(decode_client_frame(cases[12].text));
    EXPECT_FALSE(decode_client_frame(cases[13].text));
}

// The first check fixes the exact bytes, including the order of the keys. The teacher frames are
// compared as parsed values, where order and spacing do not count, so their line feed needs a
// check of its own.
TEST(SocketProtocol, OutgoingMessagesAreOneObjectAndALineFeed) {
    EXPECT_EQ(envelope("start_webcam_stream", nullptr),
              "{\"event\":\"start_webcam_stream\",\"data\":null}\n");
    for (auto ev : {ClientEvent::screenshot_frame, ClientEvent::webcam_frame}) {
        // The image argument is JSON text already, quotes and escapes included; teacher_frame does
        // not quote it a second time.
        auto text = teacher_frame(ev, 42, R"("a\"b")");
        ASSERT_EQ(text.back(), '\n');
        auto expected = json::parse(ev == ClientEvent::webcam_frame
                                        ? R"({"event":"teacher:webcam-stream-frame",
                                             "data":{"studentId":42,"imageBuffer":"a\"b"}})"
                                        : R"({"event":"teacher:screenshot-stream-frame",
                                             "data":{"studentId":42,"imageBuffer":"a\"b"}})");
        EXPECT_EQ(json::parse(text), expected);
    }
}

// Records what the hub queues for it.
struct Recorder : SocketClient {
    // Entry i here belongs to entry i of data. Some tests empty this list alone, and after that
    // the positions no longer match.
    std::vector<std::string> events;
    std::vector<json::value> data;
    // The tests read both lists right after a hub call and without a lock, so they rely on the hub
    // calling Send before that call returns. A message without an event name makes as_string
    // throw.
    void Send(std::shared_ptr<const std::string> text, bool) override {
        auto v = json::parse(*text).as_object();
        events.push_back(std::string(v["event"].as_string()));
        data.push_back(v["data"]);
    }
};

// Fills in the identity before the hub sees the client. A student passes its id and perhaps a
// class, a teacher passes 0 as the student and its staff id.
std::shared_ptr<Recorder> client(std::string role, std::int64_t student, std::string addr,
                                 std::uint64_t staff = 0, std::int64_t cls = 0) {
    auto c = std::make_shared<Recorder>();
    c->role = std::move(role);
    c->student_id = student;
    c->addr = std::move(addr);
    c->staff_id = staff;
    c->class_id = cls;
    return c;
}

TEST(WsHub, AReplacedConnectionLeavingChangesNothing) {
    WsHub hub;
    auto a = client("student", 7, "10.0.0.1:1", 0, 3);
    auto b = client("student", 7, "10.0.0.1:2", 0, 3);
    auto t = client("teacher", 0, "10.0.0.9:1", 5);
    hub.Register(t);
    hub.Register(a);
    hub.Subscribe(t->addr, 7);
    // The second connection of student 7 takes the place of the first. The teacher's subscription
    // outlives the change, so the new connection is told at once to start both streams.
    hub.Register(b);
    EXPECT_EQ(b->events,
              (std::vector<std::string>{"start_screenshot_stream", "start_webcam_stream"}));
    // The connection that leaves is no longer the one on record for student 7. Removing by student
    // id alone would take b offline and send the teacher a stream-stopped message.
    hub.Unregister(a);
    EXPECT_TRUE(hub.IsStudentOnline(7));
    EXPECT_EQ(hub.GetOnlineStudentIDs(3), std::vector<std::int64_t>{7});
    EXPECT_TRUE(t->events.empty());
    hub.RelayFrame(7, ClientEvent::webcam_frame, R"("x")");
    EXPECT_EQ(t->events.back(), "teacher:webcam-stream-frame");

    // This one is the current connection, so now the student goes offline, drops out of class 3
    // and the teacher is told which student stopped.
    hub.Unregister(b);
    EXPECT_FALSE(hub.IsStudentOnline(7));
    EXPECT_TRUE(hub.GetOnlineStudentIDs(3).empty());
    EXPECT_EQ(t->events.back(), "teacher:stream-stopped");
    EXPECT_EQ(t->data.back(), json::parse(R"({"studentId":7})"));
}

TEST(WsHub, ChatToStaffReachesEveryPageOfThatStaffMember) {
    WsHub hub;
    auto p1 = client("teacher", 0, "h:1", 5), p2 = client("teacher", 0, "h:2", 5);
    auto other = client("teacher", 0, "h:3", 6);
    for (auto& c : {p1, p2, other}) hub.Register(c);
    json::object view{{"body", "hi"}};
    // The push adds targetStaffId to the caller's own object, which is why view is compared after
    // the call. The later pushes reuse the object with that key already in it.
    hub.PushChatToStaff(5, view);
    EXPECT_EQ(view, json::parse(R"({"body":"hi","targetStaffId":5})").as_object());
    for (auto& c : {p1, p2}) {
        ASSERT_EQ(c->events, std::vector<std::string>{"chat:message"});
        EXPECT_EQ(c->data[0], view);
    }
    EXPECT_TRUE(other->events.empty());
    // With one page gone the next message reaches the remaining one: p2 ends with two messages and
    // p1 stays at one.
    hub.Unregister(p1);
    hub.PushChatToStaff(5, view);
    EXPECT_EQ(p2->events.size(), 2u);
    EXPECT_EQ(p1->events.size(), 1u);
    // Nobody to reach: nothing happens.
    hub.PushChatToStudent(99, view);
    // No link is set on this hub, so a push for an unknown student ends here; a linked hub hands
    // the same call on.
    hub.PushExamToStudent(99, view);
}

// What the hub tells the other instances, as one line per call.
struct FakeLink : HubLink {
    // The hub puts this name before the addresses of its own teachers, so h:1 is announced as
    // A/h:1, and it recognises its own keys by it.
    std::string self = "A";
    std::vector<std::string> calls;
    const std::string& instance() const override { return self; }
    void student_joined(std::int64_t s, std::int64_t c) override {
        calls.push_back(fmt("joined", s, c));
    }
    void student_left(std::int64_t s, std::int64_t c) override {
        calls.push_back(fmt("left", s, c));
    }
    void subscribed(const std::string& key, std::int64_t s) override {
        calls.push_back("sub " + key + " " + std::to_string(s));
    }
    void unsubscribed(const std::string& key, std::int64_t s) override {
        calls.push_back("unsub " + key + " " + std::to_string(s));
    }
    // Records the instances in the order given, not the frame's text. An empty list would still
    // leave a line, "frame 7", so a test can tell that from no call at all.
    void relay_frame(std::int64_t s, const std::vector<std::string>& instances,
                     const std::shared_ptr<const std::string>&) override {
        std::string line = "frame " + std::to_string(s);
        for (auto& i : instances) line += " " + i;
        calls.push_back(line);
    }
    // Keeps the event name, because chat messages and exam papers both come through this call.
    void push_to_student(std::int64_t s, const std::shared_ptr<const std::string>& e) override {
        calls.push_back("student " + std::to_string(s) + " " +
                        std::string(json::parse(*e).at("event").as_string()));
    }
    void push_to_staff(std::uint64_t s, const std::shared_ptr<const std::string>&) override {
        calls.push_back("staff " + std::to_string(s));
    }
    // Says no even for a student that a test watches elsewhere; the subscription is expected to be
    // announced all the same.
    bool student_online(std::int64_t) override { return false; }
    std::vector<std::int64_t> online_in_class(std::int64_t) override { return {}; }
    std::uint64_t frames_dropped() const override { return 0; }
    // Returns and forgets the calls so far.
    std::vector<std::string> take() { return std::exchange(calls, {}); }

    static std::string fmt(const char* what, std::int64_t a, std::int64_t b) {
        return std::string(what) + " " + std::to_string(a) + " " + std::to_string(b);
    }
};

struct FakeAudit : ViewAudit {
    std::vector<std::string> lines;  // "opened h:1 7" / "closed h:1 7 <reason>"
    // An event without a reason gets no trailing blank, so an opened view reads exactly "opened
    // h:1 7".
    void record(std::vector<ViewEvent> events) override {
        for (auto& e : events)
            lines.push_back((e.kind == ViewEvent::Kind::opened ? "opened " : "closed ") +
                            e.teacher_addr + " " + std::to_string(e.student_id) +
                            (e.reason.empty() ? "" : " " + std::string(e.reason)));
    }
    void close_all(std::string_view) override {}
};

using Lines = std::vector<std::string>;
// Compared entry by entry, so the order counts: screenshots first, then the webcam, both for
// starting and for stopping.
const Lines kStart{"start_screenshot_stream", "start_webcam_stream"};
const Lines kStop{"stop_screenshot_stream", "stop_webcam_stream"};

// A hub linked to other instances, with the link and the record to look at.
class WsHubLinked : public ::testing::Test {
  protected:
    void SetUp() override {
        // The hub gets plain pointers to members of this fixture, set before a client registers so
        // that the first joining is already reported.
        hub.set_link(&link);
        hub.set_view_audit(&audit);
    }
    FakeLink link;
    FakeAudit audit;
    WsHub hub;  // last: gone before what it points at
};

// A student here watched by teachers here and on instance B.
TEST_F(WsHubLinked, StudentHereServesTeachersOfEveryInstance) {
    auto s = client("student", 7, "10.0.0.1:1", 0, 3);
    auto t = client("teacher", 0, "h:1", 5);
    hub.Register(s);
    hub.Register(t);
    EXPECT_EQ(link.take(), Lines{"joined 7 3"});

    // The first watcher starts both streams even though it sits on another instance. Taking the
    // events out leaves the list empty for what follows.
    hub.RemoteSubscribe("B/x:1", 7);
    EXPECT_EQ(std::exchange(s->events, {}), kStart);
    hub.RemoteSubscribe("B/x:2", 7);
    hub.Subscribe("h:1", 7);
    // The local subscription is announced under this instance's name. The two remote ones came in
    // from outside and are not sent back out.
    EXPECT_EQ(link.take(), Lines{"sub A/h:1 7"});
    // Drops whatever the last two subscriptions caused, so that the later check for silence starts
    // from an empty list.
    s->events.clear();
    // One message for instance B however many of its teachers watch.
    hub.RelayFrame(7, ClientEvent::screenshot_frame, R"("x")");
    EXPECT_EQ(link.take(), Lines{"frame 7 B"});
    EXPECT_EQ(t->events, Lines{"teacher:screenshot-stream-frame"});

    hub.RemoteUnsubscribe("B/x:1", 7);
    // B/x:1 has unsubscribed already, so just B/x:2 is left to drop. The pairs returned are the
    // student and the key of the watcher.
    auto dropped = hub.RemoteInstanceGone("B");
    EXPECT_EQ(dropped, (std::vector<std::pair<std::int64_t, std::string>>{{7, "B/x:2"}}));
    EXPECT_TRUE(s->events.empty()) << "the teacher here still watches";
    hub.RelayFrame(7, ClientEvent::screenshot_frame, R"("y")");
    // With no remote watcher left the link is not called for a frame at all.
    EXPECT_TRUE(link.take().empty());

    // This teacher is the last watcher of student 7, so its leaving both withdraws the
    // subscription and stops the streams.
    hub.Unregister(t);
    EXPECT_EQ(link.take(), Lines{"unsub A/h:1 7"});
    EXPECT_EQ(s->events, kStop);
    hub.Unregister(s);
    EXPECT_EQ(link.take(), Lines{"left 7 3"});
    // Only the teacher of this instance is recorded here, by its address.
    EXPECT_EQ(audit.lines, (Lines{"opened h:1 7", "closed h:1 7 teacher disconnected"}));
}

TEST_F(WsHubLinked, TheLastRemoteTeacherLeavingStopsTheStreams) {
    auto s = client("student", 7, "10.0.0.1:1");
    hub.Register(s);
    hub.RemoteSubscribe("B/x:1", 7);
    hub.RemoteSubscribe("C/x:1", 7);
    s->events.clear();
    // The teacher on C still watches, so losing the one on B must not stop anything.
    hub.RemoteUnsubscribe("B/x:1", 7);
    EXPECT_TRUE(s->events.empty());
    // An instance going away counts like its teachers unsubscribing: one subscription is dropped,
    // and as it was the last, the student is told to stop.
    EXPECT_EQ(hub.RemoteInstanceGone("C").size(), 1u);
    EXPECT_EQ(s->events, kStop);
    // A subscription for a student who left meanwhile waits elsewhere.
    hub.Unregister(s);
    hub.RemoteSubscribe("B/x:1", 7);
    EXPECT_EQ(hub.figures().subscriptions, 0u);
}

// Teachers here watching a student connected to another instance.
TEST_F(WsHubLinked, TeachersHereWatchAStudentElsewhere) {
    auto t = client("teacher", 0, "h:1", 5);
    hub.Register(t);
    // Student 8 has no connection here, yet the subscription is kept and announced, so that the
    // instance serving the student can send its frames.
    hub.Subscribe("h:1", 8);
    EXPECT_EQ(link.take(), Lines{"sub A/h:1 8"});
    auto frame = std::make_shared<const std::string>(
        teacher_frame(ClientEvent::webcam_frame, 8, R"("img")"));
    // The text arrives finished, already in the form teachers receive, and goes to the local
    // watchers as it is.
    hub.RemoteFrame(8, frame);
    EXPECT_EQ(t->events, Lines{"teacher:webcam-stream-frame"});
    // Tells the watchers, removes their subscriptions and closes the recorded view, so the frame
    // sent after this reaches nobody.
    hub.RemoteStudentLeft(8);
    EXPECT_EQ(t->events.back(), "teacher:stream-stopped");
    EXPECT_EQ(t->data.back(), json::parse(R"({"studentId":8})"));
    hub.RemoteFrame(8, frame);
    EXPECT_EQ(t->events.size(), 2u) << "the subscription went with the student";
    EXPECT_EQ(audit.lines, (Lines{"opened h:1 8", "closed h:1 8 student disconnected"}));

    // Pushes for students and staff not here go to the link.
    json::object view{{"body", "hi"}};
    hub.PushChatToStudent(9, view);
    hub.PushExamToStudent(9, view);
    // The teacher registered above is staff member 5, so member 6 has no page here.
    hub.PushChatToStaff(6, view);
    EXPECT_EQ(link.take(),
              (Lines{"student 9 chat:message", "student 9 exam:paper-sent", "staff 6"}));
}

TEST_F(WsHubLinked, SubscriptionsFoundOnJoiningStartTheStreamsOnce) {
    auto s = client("student", 10, "10.0.0.1:1");
    hub.Register(s);
    EXPECT_TRUE(s->events.empty());
    // Keys of this instance are in the list already or gone; not again.
    hub.RemoteSubscribers(10, {"A/h:9", "B/x:1"});
    EXPECT_EQ(s->events, kStart);
    // B/x:1 is known already and C/x:1 joins streams that are running, so the student gets no
    // second start while the count rises to 2.
    hub.RemoteSubscribers(10, {"B/x:1", "C/x:1"});
    EXPECT_EQ(s->events, kStart);
    EXPECT_EQ(hub.figures().subscriptions, 2u);

    // The student connected elsewhere since: its newer connection there
    // serves the other instances' teachers; this one leaving tells nobody.
    auto t = client("teacher", 0, "h:1", 5);
    hub.Register(t);
    hub.Subscribe("h:1", 10);
    // Throws away the lines for the joining and the local subscription, so the checks below see
    // just what follows.
    link.take();
    // Drops the watchers of other instances and keeps the local one: three subscriptions become
    // one. Frames still reach the teacher here but no longer the link.
    hub.StudentMovedAway(10);
    EXPECT_EQ(hub.figures().subscriptions, 1u);
    hub.RelayFrame(10, ClientEvent::screenshot_frame, R"("x")");
    EXPECT_TRUE(link.take().empty());
    EXPECT_EQ(t->events, Lines{"teacher:screenshot-stream-frame"});
    // After the move this leaving is silent on both sides: no "left" line, which would take the
    // student offline elsewhere, and no stream-stopped for the teacher.
    hub.Unregister(s);
    EXPECT_TRUE(link.take().empty());
    EXPECT_EQ(t->events.size(), 1u);
}

struct Watched : Liveness::Member {
    // Atomic because the watch nudges from a thread of its own while the test's thread reads the
    // counts.
    std::atomic<int> pings{0}, closes{0};
    void nudge(Liveness::Nudge what) override {
        ++(what == Liveness::Nudge::ping ? pings : closes);
    }
};

TEST(Liveness, SilentMembersArePingedThenClosedAndTalkativeOnesLeftAlone) {
    using namespace std::chrono_literals;
    Liveness watch(1s);
    Watched silent, talkative;
    watch.join(silent);
    watch.join(talkative);
    // Sixty rounds of at least 25 ms make 1.5 s or more, and the talkative member is heard far
    // more often than the 1 s limit asks.
    for (int i = 0; i < 60; ++i) {
        talkative.heard();
        std::this_thread::sleep_for(25ms);
    }
    // 1.5 s: well past the limit, yet one ping and one close only.
    EXPECT_EQ(silent.pings, 1);
    EXPECT_EQ(silent.closes, 1);
    EXPECT_EQ(talkative.pings + talkative.closes, 0);
    // The members are declared after the watch and so are destroyed before it; they have to leave
    // while they still exist.
    watch.leave(silent);
    watch.leave(talkative);
}

TEST(Liveness, MembersThatJoinTogetherWaitForTheirPingsEvenlySpread) {
    // A thousand agents reconnecting at once are pinged about a tenth of
    // them in each tenth of the spread, never beyond it.
    constexpr std::int64_t kSpread = 7500;
    std::array<int, 10> per_tenth{};
    for (std::uint64_t k = 0; k < 1000; ++k) {
        auto extra = Liveness::ping_extra(k, kSpread);
        ASSERT_GE(extra, 0);
        ASSERT_LT(extra, kSpread);
        // Extras 0 to 749 fall in tenth 0 and 7499 in tenth 9. The two assertions above keep the
        // index inside the array.
        ++per_tenth[static_cast<std::size_t>(extra * 10 / kSpread)];
    }
    // Allows 90 to 110 members in a tenth, where an exactly even spread gives 100.
    for (int n : per_tenth) EXPECT_NEAR(n, 100, 10);
    // Without a spread there is no extra wait, and no division by zero either.
    EXPECT_EQ(Liveness::ping_extra(5, 0), 0);
    // The largest member number times 2^40 does not fit 64 bits, yet the result has to stay below
    // the spread.
    EXPECT_LT(Liveness::ping_extra(~0ull, std::int64_t{1} << 40), std::int64_t{1} << 40);
}

// There is no expectation in the body: the test passes when joining and leaving from four threads
// during the sweeps neither crashes nor hangs.
TEST(Liveness, MembersComeAndGoWhileTheWatchSweeps) {
    using namespace std::chrono_literals;
    Liveness watch(10ms);  // looks every 10 ms, nudges nearly every member
    std::vector<std::thread> churn;
    for (int t = 0; t < 4; ++t)
        churn.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                // The list builds its members in place and leaves them there. That matters because
                // the watch refers to them between join and leave, and their atomics cannot be
                // copied or moved.
                std::list<Watched> members(8);
                for (auto& m : members) watch.join(m);
                std::this_thread::sleep_for(1ms);
                // A member has to be out of the watch before the list dies at the end of the
                // round, or a sweep could nudge a destroyed object.
                for (auto& m : members) watch.leave(m);
            }
        });
    // The threads use the watch by reference, so they must be done before it is stopped and
    // destroyed.
    for (auto& t : churn) t.join();
    watch.stop();
}

TEST(ChatRules, TextNamesAndReplies) {
    EXPECT_EQ(chat::message_text("  xin chào \n"), "xin chào");
    // Text of nothing but white space is no message at all, not an empty one.
    EXPECT_FALSE(chat::message_text(" \t\r\n"));

    models::StaffAccount a;
    a.email = "lan@school.edu.vn";
    // The address stands in while there is no full name; without an account the name is empty.
    EXPECT_EQ(chat::display_name(a), "lan@school.edu.vn");
    a.full_name = "Cô Lan";
    EXPECT_EQ(chat::display_name(a), "Cô Lan");
    EXPECT_EQ(chat::display_name(std::nullopt), "");

    auto msg = [](std::uint64_t staff, const char* role) {
        chat::ChatMessage m;
        m.staff_id = staff;
        m.sender_role = role;
        return m;
    };
    EXPECT_EQ(chat::reply_staff_id({}), 0u);
    // The last staff message in the list decides. The student's message after it is passed over,
    // although it carries a staff id too, so the answer is 2 and not 3.
    EXPECT_EQ(chat::reply_staff_id({msg(1, "staff"), msg(2, "staff"), msg(3, "student")}), 2u);
    EXPECT_EQ(chat::reply_staff_id({msg(3, "student")}), 0u);

    auto view = chat::chatMessageDTO(msg(1, "staff"), "Cô Lan");
    // The message was never marked as read, which shows as a JSON null.
    EXPECT_EQ(view["readAt"], nullptr);
    EXPECT_EQ(view["staffName"], "Cô Lan");
    EXPECT_EQ(view.size(), 8u);
}

}  // namespace
