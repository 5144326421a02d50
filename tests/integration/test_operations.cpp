// Operating the server: graceful shutdown, readiness, metrics and the
// access log, driven against the real binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <boost/json/parse.hpp>

#include <cstdio>
#include <regex>
#include <thread>

#include "support/http_client.hpp"
#include "support/raw_socket.hpp"
#include "support/server_process.hpp"
#include "support/server_suite.hpp"
#include "support/test_database.hpp"
#include "support/ws_client.hpp"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;

namespace {

// A sign-in whose body is still coming: the request is in flight until
// the rest is sent.
constexpr std::string_view kLoginBody = R"({"email":"nobody@school.edu.vn","password":"x"})";

std::string login_head() {
    return "POST /api/auth/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(kLoginBody.size()) + "\r\n\r\n";
}

std::string status_line(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

TEST(Shutdown, FinishesRequestsInFlightClosesSocketsWith1001AndExitsZero) {
    TAVRIN_REQUIRE_DB();
    ServerProcess server({.env = {{"SHUTDOWN_SECONDS", "20"}}});

    WsClient agent;
    ASSERT_FALSE(agent.connect(server.port(), "/ws?role=student&studentId=7&classId=0"));
    // Registered once the hub reports it online.
    bool online = false;
    for (int i = 0; i < 200 && !online; ++i) {
        auto m = Client(server.base_url()).get("/metrics");
        online = m.body.find("tavrin_hub_connected_students 1") != std::string::npos;
        if (!online) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(online);

    RawConnection idle(server.port());
    ASSERT_TRUE(idle.send("GET /api/health HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_EQ(status_line(idle.read_answer()), "HTTP/1.1 200 OK");

    RawConnection busy(server.port());
    ASSERT_TRUE(busy.send(login_head() + std::string(kLoginBody.substr(0, 10))));
    // Time for the head to be read: a request whose first bytes the server
    // has not read yet counts as not started, and its connection closes.
    std::this_thread::sleep_for(1s);

    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);

    // Idle keep-alive connections go at once, and nobody new gets in.
    EXPECT_TRUE(idle.closed_within(2s));
    bool refused = false;
    for (int i = 0; i < 50 && !refused; ++i) {
        RawConnection late(server.port());
        refused = !late.connected() || late.closed_within(100ms);
        if (!refused) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(refused) << "still accepting after SIGTERM";

    // The socket stays while a request is in flight...
    EXPECT_FALSE(agent.wait_closed(300ms));
    // ...which is answered, and is the connection's last.
    ASSERT_TRUE(busy.send(kLoginBody.substr(10)));
    auto answer = busy.read_answer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 4")) << answer << "\n" << server.stderr_text();
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;

    // Then the agents are told to go elsewhere.
    ASSERT_TRUE(agent.wait_closed(5s));
    EXPECT_EQ(agent.close_code(), 1001);

    EXPECT_EQ(server.wait_exit(30s), 0);
    auto log = server.stderr_text();
    for (const char* step :
         {"SIGTERM received", "stopped accepting", "every request in flight was answered",
          "with 1001", "ticker stopped", "sync jobs stopped", "database pools"})
        EXPECT_NE(log.find(step), std::string::npos) << step << "\n" << log;
    // The access log is off unless asked for.
    EXPECT_EQ(log.find(" access "), std::string::npos) << log;
}

TEST(Shutdown, GraceRunsOutThenExitsZero) {
    TAVRIN_REQUIRE_DB();
    ServerProcess server({.env = {{"SHUTDOWN_SECONDS", "1"}}});
    RawConnection stuck(server.port());
    ASSERT_TRUE(stuck.send(login_head() + "{"));
    std::this_thread::sleep_for(1s);
    auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    EXPECT_EQ(server.wait_exit(20s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);
    EXPECT_NE(server.stderr_text().find("still busy after 1 s"), std::string::npos)
        << server.stderr_text();
}

// A socket whose peer never answers the close is let go of while the
// transport's event loops still exist: the exit stays clean (the sanitizers
// see no use of freed memory).
TEST(Shutdown, ASocketThatNeverAnswersTheCloseStillExitsZero) {
    TAVRIN_REQUIRE_DB();
    ServerProcess server({.env = {{"SHUTDOWN_SECONDS", "1"}}});
    WsClient hung;
    ASSERT_FALSE(hung.connect(server.port(), "/ws?role=student&studentId=77"));
    hung.stall();
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    EXPECT_EQ(server.wait_exit(30s), 0) << server.stderr_text();
}

TEST(Shutdown, SecondSignalExitsAtOnceWithOne) {
    TAVRIN_REQUIRE_DB();
    ServerProcess server({.env = {{"SHUTDOWN_SECONDS", "60"}}});
    // Keeps the graceful stop waiting.
    RawConnection stuck(server.port());
    ASSERT_TRUE(stuck.send(login_head() + "{"));
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(kill(server.pid(), SIGINT), 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(server.wait_exit(0ms)) << "ended before the grace period";
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    EXPECT_EQ(server.wait_exit(5s), 1);
    EXPECT_NE(server.stderr_text().find("second SIGTERM"), std::string::npos)
        << server.stderr_text();
}

TEST(Readiness, AnswersByTheDatabaseWhileHealthStaysUp) {
    TAVRIN_REQUIRE_DB();
    ServerProcess server;
    Client c(server.base_url());
    auto ok = c.get("/api/ready");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.json(), boost::json::parse(R"({"ok":true})"));

    // A second server whose database goes away after start-up: its probe
    // has never connected, so the next ping must reach the server.
    ServerProcess orphan;
    {
        auto admin = connect_database(orphan.db_name());
        ASSERT_TRUE(admin->exec("DROP DATABASE `" + orphan.db_name() + "`"));
    }
    Client o(orphan.base_url());
    auto down = o.get("/api/ready");
    EXPECT_EQ(down.status, 503) << down.body;
    EXPECT_TRUE(down.json().is_object() && down.json().as_object().contains("error")) << down.body;
    EXPECT_EQ(o.get("/api/health").status, 200);
}

// One server with the access log on, shared by the metrics cases.
class Metrics : public ServerSuite<Metrics> {
  public:
    static ServerOptions options() { return {.env = {{"ACCESS_LOG", "True"}}}; }
    static void prepare(ServerProcess&) {}

  protected:
    // The value of one series, 0 when it is absent.
    static double value(const std::string& page, const std::string& series) {
        auto at = page.find("\n" + series + " ");
        if (at == std::string::npos) return 0;
        return std::strtod(page.c_str() + at + 1 + series.size() + 1, nullptr);
    }
    static std::string scrape() {
        auto r = client().get("/metrics");
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.header("Content-Type").starts_with("text/plain; version=0.0.4"));
        return r.body;
    }
};

TEST_F(Metrics, CountersMoveByRoutePatternAndStatus) {
    const std::string health =
        R"(tavrin_http_requests_total{route="/api/health",method="GET",status="200"})";
    const std::string guarded =
        R"(tavrin_http_requests_total{route="/api/classes/:rkId",method="GET",status="401"})";
    const std::string unmatched =
        R"(tavrin_http_requests_total{route="unmatched",method="GET",status="404"})";
    const std::string latency =
        R"(tavrin_http_request_duration_seconds_count{route="/api/health",method="GET"})";
    auto before = scrape();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(client().get("/api/health").status, 200);
    ASSERT_EQ(client().get("/api/classes/42?secret=abc").status, 401);
    ASSERT_EQ(client().get("/no/such/place").status, 404);
    auto after = scrape();
    EXPECT_EQ(value(after, health) - value(before, health), 3) << after;
    EXPECT_EQ(value(after, latency) - value(before, latency), 3) << after;
    EXPECT_EQ(value(after, guarded) - value(before, guarded), 1) << after;
    EXPECT_EQ(value(after, unmatched) - value(before, unmatched), 1) << after;
    EXPECT_GE(value(after, R"(tavrin_db_pool_open_connections{pool="requests"})"), 1) << after;
    EXPECT_GT(value(after, "tavrin_process_resident_memory_bytes"), 0) << after;
    EXPECT_GT(value(after, "tavrin_process_open_fds"), 0) << after;
    EXPECT_NE(after.find(R"(tavrin_sync_last_outcome{job="classes",outcome="none"} 1)"),
              std::string::npos)
        << after;
}

TEST_F(Metrics, PrometheusAcceptsThePage) {
    if (std::system("command -v promtool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    ASSERT_EQ(client().get("/api/health").status, 200);
    auto page = scrape();
    std::string file = server_->root_dir() + "/metrics.txt";
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_TRUE(f);
    std::fwrite(page.data(), 1, page.size(), f);
    std::fclose(f);
    std::string cmd = "promtool check metrics < " + file + " > " + file + ".out 2>&1";
    int rc = std::system(cmd.c_str());
    FILE* out = std::fopen((file + ".out").c_str(), "r");
    std::string report;
    if (out) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) report.append(buf, n);
        std::fclose(out);
    }
    EXPECT_EQ(rc, 0) << report << "\n" << page;
}

TEST_F(Metrics, AccessLogNamesThePatternNeverTheQueryOrToken) {
    auto r = client("token-that-must-not-appear").get("/api/classes/4711?studentKey=sk-999");
    ASSERT_EQ(r.status, 401);
    std::string log;
    std::regex line(R"((127\.0\.0\.1 GET /api/classes/:rkId 401 \d+ \d+us))");
    for (int i = 0; i < 50; ++i) {
        log = server_->stderr_text();
        if (std::regex_search(log, line)) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(std::regex_search(log, line)) << log;
    for (const char* secret : {"token-that-must-not-appear", "sk-999", "4711"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace
