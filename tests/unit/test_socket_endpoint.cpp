// The socket endpoint in process, behind the real transport, with a short
// idle time-out: dead peers are closed, live ones answer the pings and stay,
// and bytes sent right behind the upgrade request are not lost.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <thread>

#include "auth/token.hpp"
#include "http/app.hpp"
#include "http/server.hpp"
#include "realtime/endpoint.hpp"
#include "support/raw_socket.hpp"
#include "support/ws_client.hpp"

using namespace tavrin;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

struct Recorder : realtime::SocketClient {
    // The server's threads call Send while the test's thread polls count, so both take this lock.
    std::mutex mu;
    std::vector<std::string> messages;
    void Send(std::shared_ptr<const std::string> text, bool) override {
        std::lock_guard lk(mu);
        messages.push_back(*text);
    }
    std::size_t count() {
        std::lock_guard lk(mu);
        return messages.size();
    }
};

class SocketEndpoint : public ::testing::Test {
  protected:
    SocketEndpoint() : pool_("lookups", 1) {
        app_.router().use("/ws", http::websocket_guard);
        app_.router().get(
            "/ws",
            [](http::Request&) {
                // The route only marks the answer as an upgrade; the handler set below then takes
                // over the connection.
                http::Response r;
                r.upgrade = true;
                return r;
            },
            http::kInline);
        http::ServerOptions o;
        // Port 0 lets the system choose a free one, which bound_port reports.
        o.port = "0";
        server_ = std::make_unique<http::Server>(app_, o);
        realtime::Lookups l;
        l.pool = &pool_;
        // Puts each student in class 4, the class asked for when the online students are counted.
        l.class_of_student = [](std::int64_t) { return std::int64_t{4}; };
        // Refuses all staff, so the tests that need a teacher register a recorder with the hub
        // directly.
        l.staff_may_connect = [](std::uint64_t, std::optional<std::int64_t>, bool) { return false; };
        realtime::SocketOptions so;
        so.idle_timeout = 1s;
        server_->set_upgrade_handler(realtime::make_socket_endpoint(hub_, l, so));
        // Listening comes before the thread starts, so the port is known and clients can connect
        // as soon as the constructor is done.
        EXPECT_TRUE(server_->listen().ok());
        runner_ = std::thread([this] { server_->run(); });
    }
    ~SocketEndpoint() override {
        // Stopping makes run return, without which the join would wait for ever. A thread still
        // joinable when destroyed would end the program.
        server_->stop();
        runner_.join();
    }
    int port() const { return server_->bound_port(); }
    // The hub learns of a connection on the server's threads, perhaps after the client has its
    // answer, so the state is polled every 10 ms until the wait is over.
    bool online_within(std::int64_t student, bool want, std::chrono::milliseconds wait) {
        auto until = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < until) {
            if (hub_.IsStudentOnline(student) == want) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    static std::string upgrade_request(const std::string& target) {
        return "GET " + target +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    }
    // A client's frame, masked with a zero mask: text (or a continuation
    // when not `first`), final when `last`.
    static std::string masked_text_frame(const std::string& payload, bool first = true,
                                         bool last = true) {
        std::string f;
        // The high bit marks the final frame and the low bits the kind: 1 for text, 0 for a
        // continuation. An opening frame with more to follow is 0x01, the closing continuation
        // 0x80.
        f += static_cast<char>((last ? 0x80 : 0) | (first ? 0x1 : 0x0));
        if (payload.size() < 126) {
            f += static_cast<char>(0x80 | payload.size());
        } else {
            // The value 127 announces a length of eight bytes, highest first. The payloads sent
            // here are below 126 bytes or above 65535, which the two forms cover.
            f += static_cast<char>(0x80 | 127);
            for (int shift = 56; shift >= 0; shift -= 8)
                f += static_cast<char>((payload.size() >> shift) & 0xff);
        }
        // Masking is an exclusive or, so four zero bytes leave the payload as it is.
        f += std::string(4, '\0');
        return f + payload;
    }

    // The server goes last: the sessions that the hub and the lookup pool
    // still hold belong to its event loops.
    http::App app_;
    // Members are destroyed in reverse order: the pool and the hub go first and let go of their
    // sessions while the server still exists.
    std::unique_ptr<http::Server> server_;
    std::thread runner_;
    realtime::WsHub hub_;
    TaskPool pool_;
};

TEST_F(SocketEndpoint, SilentPeersAreClosedAndLivelyOnesStay) {
    test::RawConnection dead(port());
    ASSERT_TRUE(dead.send(upgrade_request("/ws?studentId=31")));
    EXPECT_NE(dead.read_answer(2s).find("101"), std::string::npos);
    test::WsClient live;
    // connect returns an error, so false means that it worked.
    ASSERT_FALSE(live.connect(port(), "/ws?studentId=32"));
    ASSERT_TRUE(online_within(31, true, 2s));
    ASSERT_TRUE(online_within(32, true, 2s));
    EXPECT_EQ(hub_.GetOnlineStudentIDs(4).size(), 2u);

    // The live client answers pings while it reads; the raw one never does.
    EXPECT_FALSE(live.receive(2500ms));
    EXPECT_TRUE(dead.closed_within(1s));
    EXPECT_FALSE(hub_.IsStudentOnline(31));
    EXPECT_TRUE(hub_.IsStudentOnline(32));
}

TEST_F(SocketEndpoint, FramesSentBehindTheRequestAreRead) {
    auto teacher = std::make_shared<Recorder>();
    teacher->role = "teacher";
    teacher->addr = "10.0.0.1:9";
    hub_.Register(teacher);
    // Subscribing before student 33 connects means that the first frame already has a watcher.
    hub_.Subscribe(teacher->addr, 33);

    test::RawConnection eager(port());
    // Request and frame leave in one send, before any answer, so the server may read frame bytes
    // along with the request and has to pass them on to the socket.
    ASSERT_TRUE(eager.send(
        upgrade_request("/ws?studentId=33") +
        masked_text_frame(R"({"event":"webcam_stream_frame","data":{"imageBuffer":"eA=="}})")));
    // Waits up to 2 s for the frame to arrive.
    for (int i = 0; i < 200 && teacher->count() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(teacher->count(), 1u);
    EXPECT_EQ(json::parse(teacher->messages[0]),
              json::parse(R"({"event":"teacher:webcam-stream-frame",
                              "data":{"studentId":33,"imageBuffer":"eA=="}})"));
}

TEST_F(SocketEndpoint, LargeMessagesInSeveralFramesArriveWhole) {
    auto teacher = std::make_shared<Recorder>();
    teacher->role = "teacher";
    teacher->addr = "10.0.0.2:9";
    hub_.Register(teacher);
    hub_.Subscribe(teacher->addr, 34);

    test::RawConnection agent(port());
    ASSERT_TRUE(agent.send(upgrade_request("/ws?studentId=34")));
    EXPECT_NE(agent.read_answer(2s).find("101"), std::string::npos);
    ASSERT_TRUE(online_within(34, true, 2s));
    std::string image;
    // The alphabet repeats, so a piece lost or put in the wrong place would usually show in the
    // comparison.
    for (int i = 0; i < 300000; ++i) image += static_cast<char>('A' + i % 26);
    std::string message =
        R"({"event":"screenshot_stream_frame","data":{"imageBuffer":")" + image + "\"}}";
    // Twice: the second message finds the buffer the first one grew.
    for (int round = 0; round < 2; ++round) {
        // The frames meet at byte 100000 in the first round and at 100007 in the second.
        std::size_t cut = 100000 + round * 7;
        ASSERT_TRUE(agent.send(masked_text_frame(message.substr(0, cut), true, false) +
                               masked_text_frame(message.substr(cut), false, true)));
    }
    for (int i = 0; i < 300 && teacher->count() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(teacher->count(), 2u);
    for (auto& m : teacher->messages)
        EXPECT_EQ(json::parse(m).at("data").at("imageBuffer").as_string(), image);
}

TEST_F(SocketEndpoint, TeachersRefusedByTheAccountCheckAreClosed) {
    // Token and server live in one process and share this secret, so the token itself is valid and
    // the refusal comes from staff_may_connect.
    setenv("JWT_SECRET", "endpoint-test", 1);
    auto token = auth::IssueToken(5, "t@school.edu.vn");
    ASSERT_TRUE(token);
    test::WsClient t;
    // The handshake still succeeds; the account check answers later, and the refusal shows as a
    // close.
    ASSERT_FALSE(t.connect(port(), "/ws?role=teacher&token=" + *token));
    EXPECT_TRUE(t.wait_closed(2s));
}

}  // namespace
