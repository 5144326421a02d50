// Clients that try to cost the server without credentials, or keep access
// after losing it: bodies refused from the head, stalled bodies and idle
// connections closed, revoked tokens and teacher sockets, and throttled
// sign-in, reset and provisioning requests.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/http_client.hpp"
#include "support/raw_socket.hpp"
#include "support/server_process.hpp"
#include "support/server_suite.hpp"
#include "support/smtp_fake.hpp"
#include "support/test_database.hpp"
#include "support/ws_client.hpp"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

std::string body_of(std::initializer_list<std::pair<const char*, const char*>> fields) {
    json::object o;
    for (auto& [k, v] : fields) o[k] = v;
    return json::serialize(o);
}

// Resident memory of a process, in KiB (VmHWM: the peak).
long peak_rss_kib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// ---------------------------------------------------------------------------
// The transport: what is decided from the head, and the time-outs.

class HostileTransport : public ServerSuite<HostileTransport> {
  public:
    static ServerOptions options() {
        ServerOptions o;
        o.env = {{"BODY_TIMEOUT_SECONDS", "1"},
                 {"KEEPALIVE_TIMEOUT_SECONDS", "1"},
                 {"BODY_MEMORY_MB", "8"}};
        return o;
    }
    static void prepare(ServerProcess& server) {
        db_ = connect_database(server.db_name()).release();
        token_ = make_staff_token(*db_, "staff@school.edu.vn");
    }

  protected:
    static inline db::Database* db_ = nullptr;
    static inline std::string token_;
};

TEST_F(HostileTransport, StaffRouteRefusesAnonymousBodyFromItsHead) {
    // 100 MiB announced, none of it sent: the answer must not wait for it.
    for (const char* auth : {"", "Authorization: Bearer not-a-token\r\n"}) {
        RawConnection c(server_->port());
        ASSERT_TRUE(c.send(std::string("POST /api/exam-rooms HTTP/1.1\r\nHost: x\r\n") + auth +
                           "Content-Type: application/json\r\nContent-Length: 104857600\r\n\r\n"));
        auto answer = c.read_answer(5s);
        EXPECT_NE(answer.find("HTTP/1.1 401"), std::string::npos) << answer;
        EXPECT_NE(answer.find("Access-Control-Allow-Origin: *"), std::string::npos) << answer;
        EXPECT_NE(answer.find("\"error\""), std::string::npos) << answer;
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    }
    // A valid token's body is read and handled as before.
    auto r = client(token_).post_json("/api/exam-rooms", "{}");
    EXPECT_NE(r.status, 401) << r.body;
}

TEST_F(HostileTransport, ManyLargeAnonymousBodiesStayWithinTheBudget) {
    long before = peak_rss_kib(server_->pid());
    ASSERT_GT(before, 0);
    // Larger than the whole 8 MiB budget together: the first bodies are
    // held in memory, the rest spooled and decoded from their files.
    std::string garbage(24 << 20, 'x');
    std::vector<std::thread> senders;
    std::atomic<int> answered{0};
    for (int i = 0; i < 4; ++i) {
        senders.emplace_back([&] {
            HttpRequest rq;
            rq.method = "POST";
            rq.url = server_->base_url() + "/api/auth/login";
            rq.body = garbage;
            rq.headers = {{"Content-Type", "application/json"}};
            auto r = send(rq);
            if (r.status == 400) ++answered;
        });
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(answered.load(), 4);
    // Bodies in memory are bounded by the budget, whatever the clients send.
    EXPECT_LT(peak_rss_kib(server_->pid()) - before, 64 * 1024);
    // A valid body that had to be spooled (over a quarter of the budget)
    // still decodes, from its file.
    std::string padded = R"({"email":"nobody@school.edu.vn","password":"wrong-password")" +
                         std::string(4 << 20, ' ') + "}";
    auto r = client().post_json("/api/auth/login", padded);
    EXPECT_EQ(r.status, 401) << r.body;
}

TEST_F(HostileTransport, StalledBodyAndIdleConnectionAreClosed) {
    {
        RawConnection c(server_->port());
        ASSERT_TRUE(
            c.send("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                   "Content-Length: 100\r\n\r\n{\"em"));
        EXPECT_TRUE(c.closed_within(5s));
    }
    {
        // Kept alive after an answer, then silent.
        RawConnection c(server_->port());
        ASSERT_TRUE(c.send("GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_NE(c.read_answer(5s).find("200"), std::string::npos);
        EXPECT_TRUE(c.closed_within(5s));
    }
    {
        // A body that keeps coming, slowly, is not cut off.
        RawConnection c(server_->port());
        ASSERT_TRUE(
            c.send("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                   "Content-Length: 13\r\n\r\n{\"email\""));
        std::this_thread::sleep_for(600ms);
        ASSERT_TRUE(c.send(":1"));
        std::this_thread::sleep_for(600ms);
        ASSERT_TRUE(c.send("}  "));
        EXPECT_NE(c.read_answer(5s).find("HTTP/1.1 400"), std::string::npos);
    }
}

// ---------------------------------------------------------------------------
// Revocation: password changes and resets end older tokens; teacher sockets
// follow their account.

class Revocation : public ServerSuite<Revocation> {
  public:
    static ServerOptions options() { return {}; }
    static void prepare(ServerProcess& server) {
        db_ = connect_database(server.db_name()).release();
    }

  protected:
    static std::string login(const std::string& email, const std::string& password) {
        auto r = client().post_json(
            "/api/auth/login", body_of({{"email", email.c_str()}, {"password", password.c_str()}}));
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? std::string(r.json().at("token").as_string()) : std::string();
    }
    // Tokens carry whole seconds: one issued in an earlier second than the
    // change is the case to refuse.
    static void next_second() { std::this_thread::sleep_for(1100ms); }

    static inline db::Database* db_ = nullptr;
};

TEST_F(Revocation, PasswordChangeEndsOlderTokensButNotTheNewOne) {
    make_staff_token(*db_, "change@school.edu.vn", "password123");
    auto old_token = login("change@school.edu.vn", "password123");
    ASSERT_EQ(client(old_token).get("/api/auth/me").status, 200);
    next_second();
    auto r = client(old_token).post_json(
        "/api/auth/change-password",
        body_of({{"oldPassword", "password123"}, {"newPassword", "new-password-1"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    std::string fresh(r.json().at("token").as_string());
    auto refused = client(old_token).get("/api/auth/me");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.json(), json::parse(R"({"error":"Invalid or expired token"})"));
    EXPECT_EQ(client(fresh).get("/api/auth/me").status, 200);
    EXPECT_EQ(client(login("change@school.edu.vn", "new-password-1")).get("/api/auth/me").status,
              200);
}

TEST_F(Revocation, OperatorResetEndsOlderTokens) {
    make_staff_token(*db_, "reset@school.edu.vn", "password123");
    auto old_token = login("reset@school.edu.vn", "password123");
    next_second();
    auto cli = server_->run_binary({"staff", "reset-password", "reset@school.edu.vn"});
    ASSERT_EQ(cli.exit_status, 0) << cli.err;
    // Another process: the guard's cache notices within its few seconds.
    bool refused = false;
    for (int i = 0; i < 50 && !refused; ++i) {
        refused = client(old_token).get("/api/auth/me").status == 401;
        if (!refused) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(refused);
}

TEST_F(Revocation, TeacherSocketClosesWhenItsAccountIsLockedOrItsTokenRevoked) {
    auto locked = make_staff_token(*db_, "locked@school.edu.vn", "password123");
    WsClient t;
    ASSERT_FALSE(t.connect(server_->port(), "/ws?role=teacher&token=" + locked));
    std::this_thread::sleep_for(300ms);
    ASSERT_FALSE(t.wait_closed(100ms));
    ASSERT_TRUE(db_->exec("UPDATE staff_accounts SET is_active = 0 WHERE email = ?",
                          {"locked@school.edu.vn"}));
    auto locked_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(t.wait_closed(6s));
    EXPECT_LT(std::chrono::steady_clock::now() - locked_at, 5s);
    // A student subscribed to after the lock is never asked to stream.
    WsClient student;
    ASSERT_FALSE(student.connect(server_->port(), "/ws?role=student&studentId=777&classId=0"));

    make_staff_token(*db_, "revoked@school.edu.vn", "password123");
    auto token = login("revoked@school.edu.vn", "password123");
    WsClient t2;
    ASSERT_FALSE(t2.connect(server_->port(), "/ws?role=teacher&token=" + token));
    next_second();
    auto r = client(token).post_json(
        "/api/auth/change-password",
        body_of({{"oldPassword", "password123"}, {"newPassword", "new-password-2"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    // The first command after the change is checked and refused.
    json::object sub{{"event", "teacher:subscribe"}, {"data", {{"studentId", 777}}}};
    ASSERT_TRUE(t2.send_text(json::serialize(sub)));
    EXPECT_TRUE(t2.wait_closed(5s));
    EXPECT_FALSE(student.receive(500ms));
}

// ---------------------------------------------------------------------------
// Throttles, with a short window.

class Throttles : public ::testing::Test {
  protected:
    void SetUp() override {
        TAVRIN_REQUIRE_DB();
        smtp_ = std::make_unique<SmtpFake>();
        ServerOptions o;
        o.env = {{"MAIL_HOST", "127.0.0.1"},
                 {"MAIL_PORT", std::to_string(smtp_->port())},
                 {"MAIL_AUTH_USER", "mailer@school.edu.vn"},
                 {"MAIL_AUTH_PASS", "smtp-pass"},
                 {"SUPER_ADMIN_EMAIL", "admin@school.edu.vn"},
                 {"THROTTLE_WINDOW_SECONDS", "3"},
                 {"FORGOT_PASSWORD_PER_ADDRESS", "2"},
                 {"FORGOT_PASSWORD_PER_CLIENT", "4"},
                 {"PROVISION_PER_ADDRESS", "1"},
                 {"PROVISION_PER_CLIENT", "3"},
                 {"LOGIN_FAILURES_PER_ADDRESS", "3"},
                 {"LOGIN_FAILURES_PER_CLIENT", "5"}};
        server_ = std::make_unique<ServerProcess>(o);
        db_ = connect_database(server_->db_name());
    }
    Client client() const { return Client(server_->base_url()); }
    long reset_codes() {
        auto rows = db_->query("SELECT COUNT(*) FROM password_reset_tokens", {});
        return rows && !rows->empty() ? static_cast<long>(db::as_int(rows->rows[0][0])) : -1;
    }
    HttpResponse forgot(const char* email) {
        return client().post_json("/api/auth/forgot-password", body_of({{"email", email}}));
    }
    HttpResponse login(const char* email, const char* password) {
        return client().post_json("/api/auth/login",
                                  body_of({{"email", email}, {"password", password}}));
    }
    static void expect_429(const HttpResponse& r) {
        EXPECT_EQ(r.status, 429) << r.body;
        EXPECT_FALSE(r.json().at("error").as_string().empty());
        auto after = r.header("Retry-After");
        EXPECT_FALSE(after.empty());
        if (!after.empty()) {
            EXPECT_GE(std::stol(after), 1);
            EXPECT_LE(std::stol(after), 3);
        }
    }
    // Past the test's window.
    static void new_window() { std::this_thread::sleep_for(3100ms); }

    std::unique_ptr<SmtpFake> smtp_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<db::Database> db_;
};

TEST_F(Throttles, ForgotPasswordPerAddressIsSilentAndPerClientAnswers429) {
    make_staff_token(*db_, "teacher@school.edu.vn");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(forgot("teacher@school.edu.vn").status, 200);
    ASSERT_TRUE(smtp_->wait_for_mails(1, 10s));
    // Over the address's bound: the same answer, but no code and no mail.
    auto over = forgot("teacher@school.edu.vn");
    EXPECT_EQ(over.status, 200);
    EXPECT_EQ(over.json().at("message"), "Nếu email tồn tại, mã đặt lại đã được gửi");
    EXPECT_EQ(reset_codes(), 2);
    EXPECT_EQ(forgot("unknown@school.edu.vn").status, 200);
    // The client address has now made four requests.
    expect_429(forgot("other@school.edu.vn"));
    new_window();
    smtp_->clear();
    EXPECT_EQ(forgot("teacher@school.edu.vn").status, 200);
    EXPECT_EQ(reset_codes(), 3);
    // Genuine mail still goes out.
    EXPECT_TRUE(smtp_->wait_for_mails(1, 10s));
}

TEST_F(Throttles, LoginCountsOnlyFailures) {
    make_staff_token(*db_, "a@school.edu.vn", "password123");
    make_staff_token(*db_, "b@school.edu.vn", "password123");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(login("a@school.edu.vn", "password123").status, 200);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(login("a@school.edu.vn", "wrong-one").status, 401);
    // The pair is over its bound, even with the right password.
    expect_429(login("a@school.edu.vn", "password123"));
    // Another address from the same client still gets its guesses, up to
    // the client's bound.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(login("b@school.edu.vn", "wrong-one").status, 401);
    expect_429(login("b@school.edu.vn", "password123"));
    new_window();
    EXPECT_EQ(login("a@school.edu.vn", "password123").status, 200);
}

TEST_F(Throttles, ProvisionIsBoundedPerAddressAndClient) {
    auto first =
        client().post_json("/api/auth/provision", body_of({{"email", "admin@school.edu.vn"}}));
    EXPECT_EQ(first.status, 200) << first.body;
    expect_429(
        client().post_json("/api/auth/provision", body_of({{"email", "admin@school.edu.vn"}})));
    EXPECT_EQ(client()
                  .post_json("/api/auth/provision", body_of({{"email", "x@elsewhere.example"}}))
                  .status,
              403);
    expect_429(
        client().post_json("/api/auth/provision", body_of({{"email", "y@elsewhere.example"}})));
}

}  // namespace
