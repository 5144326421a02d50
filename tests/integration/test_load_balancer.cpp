// Behind a load balancer: the client that a trusted balancer's PROXY header
// names is the one the access log, the /metrics rule, the throttles and the
// screen-view record see; from any other peer the header is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <thread>

#include "db/record.hpp"
#include "models/screen_views.hpp"
#include "support/proxy_v2.hpp"
#include "support/raw_socket.hpp"
#include "support/server_process.hpp"
#include "support/server_suite.hpp"
#include "support/test_database.hpp"
#include "support/test_env.hpp"
#include "support/ws_client.hpp"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

constexpr const char* kTeacher = "proxied.teacher@school.edu.vn";

std::string get(std::string_view path) {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

std::string status_line(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

// A failed sign-in's request (the account does not exist).
std::string failed_login(std::string_view email) {
    std::string body = R"({"email":")" + std::string(email) + R"(","password":"wrong"})";
    return "POST /api/auth/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// HAProxy in TCP mode in front of one server, sending the PROXY v2
// header; nothing when it is not installed.
class Haproxy {
  public:
    static std::optional<std::string> binary() {
        for (const char* p : {"/usr/sbin/haproxy", "/usr/bin/haproxy"})
            if (::access(p, X_OK) == 0) return p;
        return std::nullopt;
    }
    Haproxy(const std::string& binary, int server_port) : dir_(make_temp_dir("tavrin-lb")) {
        port_ = free_port();
        std::ofstream(dir_ + "/haproxy.cfg")
            << "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 30s\n"
               "  timeout server 30s\n"
               "frontend school\n  bind 127.0.0.1:"
            << port_ << "\n  default_backend instances\nbackend instances\n  server a 127.0.0.1:"
            << server_port << " send-proxy-v2\n";
        // Spawned, not forked: the test process has threads of its own.
        std::string cfg = dir_ + "/haproxy.cfg", log = dir_ + "/haproxy.log";
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        const char* argv[] = {"haproxy", "-db", "-f", cfg.c_str(), nullptr};
        if (posix_spawn(&pid_, binary.c_str(), &files, nullptr, const_cast<char* const*>(argv),
                        environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
    }
    ~Haproxy() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    int port() const { return port_; }
    std::string log() const {
        std::ifstream in(dir_ + "/haproxy.log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Once it accepts connections, or false after 10 s.
    bool wait_listening() const {
        for (int i = 0; i < 500; ++i) {
            if (RawConnection(port_).connected()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

  private:
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

class LoadBalancer : public ServerSuite<LoadBalancer> {
  public:
    static ServerOptions options() {
        // Only the per-client bound of failed sign-ins, and a small one.
        return {.env = {{"TRUSTED_PROXIES", "10.0.0.0/8, 127.0.0.1"},
                        {"ACCESS_LOG", "true"},
                        {"LOGIN_FAILURES_PER_CLIENT", "2"},
                        {"LOGIN_FAILURES_PER_ADDRESS", "0"}}};
    }
    static void prepare(ServerProcess& server) {
        db_ = connect_database(server.db_name()).release();
        teacher_ = make_staff_token(*db_, kTeacher);
    }

  protected:
    // A connection as the balancer forwards it for `client`.
    static std::unique_ptr<RawConnection> proxied(std::string_view client, std::uint16_t port) {
        auto c = std::make_unique<RawConnection>(server_->port());
        EXPECT_TRUE(c->send(proxy_v2_tcp4(client, port)));
        return c;
    }
    static std::string ask(RawConnection& c, const std::string& request) {
        EXPECT_TRUE(c.send(request));
        return status_line(c.read_answer());
    }
    // The server's log once it matches `pattern` (lines come shortly after
    // the answer), or as it is after a second.
    static bool logged(const std::string& pattern) {
        std::regex re(pattern);
        for (int i = 0; i < 50; ++i) {
            if (std::regex_search(server_->stderr_text(), re)) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    static inline db::Database* db_ = nullptr;
    static inline std::string teacher_;
};

TEST_F(LoadBalancer, EveryRequestOfAProxiedConnectionIsTheClients) {
    auto c = proxied("203.0.113.7", 51234);
    EXPECT_EQ(ask(*c, get("/api/health")), "HTTP/1.1 200 OK");
    // Not a loopback client, however it reached us.
    EXPECT_EQ(ask(*c, get("/metrics")), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(ask(*c, get("/api/health")), "HTTP/1.1 200 OK");
    EXPECT_TRUE(logged(R"(access 203\.0\.113\.7 GET /metrics 403 )"));
    EXPECT_TRUE(logged(R"(access 203\.0\.113\.7 GET /api/health 200 (.|\n)*)"
                       R"(access 203\.0\.113\.7 GET /api/health 200 )"));

    // Straight from the balancer's host, and the balancer's own check:
    // the loopback peer stands, and may read the metrics.
    RawConnection direct(server_->port());
    EXPECT_EQ(ask(direct, get("/metrics")), "HTTP/1.1 200 OK");
    RawConnection check(server_->port());
    ASSERT_TRUE(check.send(proxy_v2_local()));
    EXPECT_EQ(ask(check, get("/metrics")), "HTTP/1.1 200 OK");
    EXPECT_TRUE(logged(R"(access 127\.0\.0\.1 GET /metrics 200 )"));
}

TEST_F(LoadBalancer, FailedSignInsAreCountedPerProxiedClient) {
    auto first = proxied("198.51.100.1", 40000);
    EXPECT_EQ(ask(*first, failed_login("a@school.edu.vn")), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(ask(*first, failed_login("b@school.edu.vn")), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(ask(*first, failed_login("c@school.edu.vn")), "HTTP/1.1 429 Too Many Requests");
    // The same client on another connection is still refused...
    auto again = proxied("198.51.100.1", 40001);
    EXPECT_EQ(ask(*again, failed_login("d@school.edu.vn")), "HTTP/1.1 429 Too Many Requests");
    // ...while another client behind the same balancer is not, nor the
    // balancer's host itself.
    auto second = proxied("198.51.100.2", 40000);
    EXPECT_EQ(ask(*second, failed_login("a@school.edu.vn")), "HTTP/1.1 401 Unauthorized");
    RawConnection direct(server_->port());
    EXPECT_EQ(ask(direct, failed_login("a@school.edu.vn")), "HTTP/1.1 401 Unauthorized");
}

TEST_F(LoadBalancer, ScreenViewRecordNamesTheProxiedTeacher) {
    const std::int64_t student = 961;
    WsClient teacher;
    ASSERT_FALSE(teacher.connect(server_->port(), "/ws?role=teacher&token=" + teacher_, {},
                                 proxy_v2_tcp4("192.0.2.44", 50123)));
    // Registration follows the handshake shortly; a subscription before it
    // is not the teacher's yet.
    bool registered = false;
    for (int i = 0; i < 250 && !registered; ++i) {
        RawConnection direct(server_->port());
        EXPECT_TRUE(direct.send(get("/metrics")));
        registered =
            direct.read_answer().find("tavrin_hub_connected_teachers 1") != std::string::npos;
        if (!registered) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(registered);
    ASSERT_TRUE(teacher.send_text(json::serialize(
        json::object{{"event", "teacher:subscribe"}, {"data", {{"studentId", student}}}})));

    std::vector<models::ScreenViewAudit> rows;
    for (int i = 0; i < 250 && rows.empty(); ++i) {
        auto found = db::find<models::ScreenViewAudit>(*db_, "WHERE student_rk_id = ?", {student});
        ASSERT_TRUE(found.ok()) << found.error().message;
        rows = *found;
        if (rows.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].client_address, "192.0.2.44:50123");
    EXPECT_EQ(rows[0].staff_email, kTeacher);
}

TEST_F(LoadBalancer, HaproxysHeaderIsUnderstood) {
    auto binary = Haproxy::binary();
    if (!binary) GTEST_SKIP() << "haproxy is not installed (scripts/deps.sh --cluster)";
    Haproxy lb(*binary, server_->port());
    ASSERT_TRUE(lb.wait_listening()) << lb.log();
    // The balancer reaches the server from 127.0.0.1; the client comes from
    // another loopback address, which only the header can tell.
    RawConnection c(lb.port(), "127.0.0.5");
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(ask(c, get("/api/ready")), "HTTP/1.1 200 OK");
    EXPECT_EQ(ask(c, get("/api/ready")), "HTTP/1.1 200 OK");
    EXPECT_TRUE(logged(R"(access 127\.0\.0\.5 GET /api/ready 200 (.|\n)*)"
                       R"(access 127\.0\.0\.5 GET /api/ready 200 )"));
    EXPECT_FALSE(logged(R"(access 127\.0\.0\.1 GET /api/ready )"));
}

TEST(LoadBalancerUntrusted, HeaderIsRefusedWithoutTrustedProxies) {
    TAVRIN_REQUIRE_DB();
    ServerProcess server({.env = {{"ACCESS_LOG", "true"}}});
    RawConnection c(server.port());
    ASSERT_TRUE(c.send(proxy_v2_tcp4("203.0.113.7", 51234) + get("/metrics")));
    auto answer = c.read_answer();
    EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request") << answer;
    EXPECT_TRUE(c.closed_within(5s));
    // The metrics were not served, and the client was never taken as the
    // header's.
    EXPECT_EQ(answer.find("tavrin_"), std::string::npos);
    EXPECT_EQ(server.stderr_text().find("203.0.113.7"), std::string::npos);
}

}  // namespace
