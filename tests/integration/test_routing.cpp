// The route table's consequences as seen from outside: public versus staff
// paths, the socket guard, limits, cross-origin answers and the landing page.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <thread>

#include "support/http_client.hpp"
#include "support/mariadb_instance.hpp"
#include "support/server_process.hpp"
#include "support/server_suite.hpp"
#include "support/test_database.hpp"

using namespace tavrin::test;

namespace {

// Sends raw bytes and gives whatever the server answered before closing.
std::string raw_exchange(int port, const std::string& bytes) {
    // A plain socket lets the tests send what an HTTP client library would not, such as a
    // malformed header or a body shorter than announced.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    // Each recv waits at most ten seconds, so a server that neither answers nor closes cannot hang
    // the test.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // Zero means the server closed; a negative value covers errors and the timeout. In either
        // case the bytes gathered so far are returned.
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        // On a connection kept open recv would wait for the timeout, so the loop ends as soon as
        // the announced body is complete. An answer without Content-Length is read until the
        // server closes or the timeout strikes.
        if (out.find("\r\n\r\n") != std::string::npos) {
            auto cl = out.find("Content-Length: ");
            auto hdr_end = out.find("\r\n\r\n") + 4;
            if (cl != std::string::npos) {
                // The header name with its colon and space is 16 characters long, and stoul stops
                // at the line end. With hdr_end at 100 and a length of 13, reading stops once 113
                // bytes are there.
                size_t len = std::stoul(out.substr(cl + 16));
                if (out.size() >= hdr_end + len) break;
            }
        }
    }
    close(fd);
    return out;
}

// The tests share one server and one staff token. anon() and staff() make a new client for each
// call, so the same request can be compared with and without a token; where the exact bytes
// matter, the tests go through raw sockets.
class Routing : public ServerSuite<Routing> {
  public:
    static ServerOptions options() { return {}; }
    static void prepare(ServerProcess& server) {
        auto db = connect_database(server.db_name());
        token_ = make_staff_token(*db, "teacher@school.edu.vn");
    }

  protected:
    Client anon() const { return Client(server_->base_url()); }
    Client staff() const { return client(token_); }

    static inline std::string token_;
};

TEST_F(Routing, HealthIsPublicAndPathsIgnoreCaseAndTrailingSlash) {
    for (const char* path : {"/api/health", "/API/Health", "/api/health/"}) {
        auto r = anon().get(path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.json(), boost::json::parse(R"({"ok":true})")) << path;
        EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
}

TEST_F(Routing, StaffGuardStandsBeforeUnknownPathsAndOtherMethods) {
    // The first row shows that only GET on the health path is public: a POST meets the guard first
    // and learns about the wrong method only with a token.
    struct Case {
        const char* method;
        const char* path;
        long anon_status;
        long staff_status;
        const char* staff_body;
    } cases[] = {
        {"POST", "/api/health", 401, 405, "Method Not Allowed"},
        {"GET", "/api/does-not-exist", 401, 404, "Cannot GET /api/does-not-exist"},
        {"DELETE", "/api/nothing/here", 401, 404, "Cannot DELETE /api/nothing/here"},
    };
    for (auto& c : cases) {
        auto a = anon().request(c.method, c.path);
        EXPECT_EQ(a.status, c.anon_status) << c.method << " " << c.path;
        // The anonymous answer is the same for each row, so it does not reveal whether a path
        // exists.
        EXPECT_EQ(a.json(), boost::json::parse(R"({"error":"Unauthorized"})"));
        auto s = staff().request(c.method, c.path);
        EXPECT_EQ(s.status, c.staff_status) << c.method << " " << c.path;
        EXPECT_EQ(s.body, c.staff_body);
        // Router errors are plain text, unlike the guard's JSON.
        EXPECT_EQ(s.header("Content-Type"), "text/plain; charset=utf-8");
    }
}

TEST_F(Routing, BadTokensAreRefusedByTheGuard) {
    Client c(server_->base_url());
    // The scheme name is case-sensitive: with "bearer" the header counts as no token at all, hence
    // the same message as for an anonymous request. The junk token below has the right scheme and
    // fails later, with a different message.
    auto lower = c.request("GET", "/api/x", "", {{"Authorization", "bearer " + token_}});
    EXPECT_EQ(lower.json(), boost::json::parse(R"({"error":"Unauthorized"})"));
    auto junk = c.request("GET", "/api/x", "", {{"Authorization", "Bearer not.a.token"}});
    EXPECT_EQ(junk.status, 401);
    EXPECT_EQ(junk.json(), boost::json::parse(R"({"error":"Invalid or expired token"})"));
    auto padded = c.request("GET", "/api/x", "", {{"Authorization", "Bearer   " + token_ + "  "}});
    // Spaces around the token are dropped. Since /api/x has no route, 404 is the proof that the
    // guard let the request through.
    EXPECT_EQ(padded.status, 404);
}

TEST_F(Routing, SocketPathWithoutUpgradeIs426) {
    auto r = anon().get("/ws");
    EXPECT_EQ(r.status, 426);
    EXPECT_EQ(r.body, "Upgrade Required");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(Routing, PreflightIsAnsweredWithTheConfiguredValues) {
    // No token is sent although the path is for staff, so preflight requests must be answered
    // before the guard.
    auto r = anon().request("OPTIONS", "/api/guide-links/1", "",
                            {{"Origin", "https://staff.example"},
                             {"Access-Control-Request-Method", "PUT"},
                             {"Access-Control-Request-Headers", "Authorization"}});
    EXPECT_EQ(r.status, 204);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, PATCH, PUT, DELETE, OPTIONS");
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"),
              "Origin, Content-Type, Accept, Authorization");
    // Ordinary answers carry the allowed origin as well, plus the headers a browser script may
    // read.
    auto normal = anon().request("GET", "/api/health", "", {{"Origin", "https://staff.example"}});
    EXPECT_EQ(normal.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(normal.header("Access-Control-Expose-Headers"),
              "Content-Disposition, Content-Length");
}

TEST_F(Routing, BodyOverTheLimitIs413BeforeAnyHandler) {
    // The announced length is 100 * 1024 * 1024 + 1, one byte over the limit, and only a single
    // byte of the body follows. The server must therefore refuse from the header alone instead of
    // waiting for the rest.
    auto answer = raw_exchange(server_->port(),
                               "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: "
                               "application/json\r\nContent-Length: 104857601\r\n\r\n{");
    // rfind with position 0 tests for a prefix, so only the status line counts.
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
}

TEST_F(Routing, BodyAtTheLimitIsRead) {
    // Exactly 100 MiB reaches routing: the guard answers, not the size check.
    std::string body(104857600, 'a');
    // The path has no route and no token is sent, so 401 shows that the size check has passed.
    auto r = anon().request("POST", "/api/does-not-exist", body, {{"Content-Type", "text/plain"}});
    EXPECT_EQ(r.status, 401);
}

TEST_F(Routing, OversizedOrMalformedHeaderIs400) {
    std::string big =
        "GET /api/health HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(5000, 'x') + "\r\n\r\n";
    EXPECT_EQ(raw_exchange(server_->port(), big).rfind("HTTP/1.1 400", 0), 0u);
    // The second header line has no colon.
    auto bad = raw_exchange(server_->port(), "GET /api/health HTTP/1.1\r\nBad Header\r\n\r\n");
    EXPECT_EQ(bad.rfind("HTTP/1.1 400", 0), 0u) << bad;
    // The server keeps serving afterwards.
    EXPECT_EQ(anon().get("/api/health").status, 200);
}

TEST_F(Routing, LandingPageServesFilesAndDirectoriesOnly) {
    auto index = anon().get("/");
    EXPECT_EQ(index.status, 200);
    EXPECT_NE(index.body.find("landing"), std::string::npos);
    EXPECT_EQ(index.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(anon().get("/docs").body, "docs index");
    // A directory answers with its index page, with or without the final slash.
    EXPECT_EQ(anon().get("/docs/").body, "docs index");
    auto missing = anon().get("/nope.html");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "Cannot GET /nope.html");
    // Three spellings of a path that climbs out of the served directory: plain, with the dots
    // encoded as %2e, and with the slashes encoded as %2f. All must end in 404, and the file's
    // text must not appear in the body.
    for (const char* escape :
         {"/../secret.txt", "/%2e%2e/secret.txt", "/docs/..%2f..%2fsecret.txt"}) {
        auto r = anon().get(escape);
        EXPECT_EQ(r.status, 404) << escape;
        EXPECT_EQ(r.body.find("outside"), std::string::npos) << escape;
    }
}

TEST_F(Routing, KeepAliveServesManyRequestsOnOneConnection) {
    // Both requests go out in one write, so the second can arrive before the first is answered.
    // The first relies on HTTP/1.1 keeping connections open by default; the second asks for a
    // close, which ends the read loop below.
    std::string two =
        "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\nGET /api/health HTTP/1.1\r\nHost: x\r\n"
        "Connection: close\r\n\r\n";
    // raw_exchange would stop after the first complete answer, so this test reads until the server
    // closes.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(server_->port()));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    (void)::send(fd, two.data(), two.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    size_t count = 0;
    // Each hit moves p one character on, so the next search finds the following status line and
    // not the same one again.
    for (size_t p = 0; (p = out.find("HTTP/1.1 200", p)) != std::string::npos; ++p) ++count;
    EXPECT_EQ(count, 2u) << out;
}

}  // namespace

namespace {

// Connections the database server dropped are replaced without the client
// noticing.
TEST(DatabaseRecovery, DroppedConnectionsAreReplacedTransparently) {
    TAVRIN_REQUIRE_DB();
    // This test has a server of its own, so the connections it kills belong to no other test's
    // server.
    ServerProcess server;
    Client c(server.base_url());
    // A first request makes sure that the server has used the database before its connections are
    // listed.
    ASSERT_EQ(c.get("/api/public/guide-links").status, 200);
    auto admin = connect_database(server.db_name());
    // The list is limited to this server's database and leaves out the connection asking, which
    // would otherwise kill itself before finishing the loop.
    auto ids = admin->query(
        "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = ? AND ID <> CONNECTION_ID()",
        {server.db_name()});
    ASSERT_TRUE(ids.ok());
    // With nothing to kill, the requests below would pass without testing anything.
    ASSERT_FALSE(ids->empty());
    for (auto& row : ids->rows) {
        (void)admin->exec("KILL CONNECTION " + std::to_string(tavrin::db::as_uint(row[0])));
    }
    // Each of the five requests must succeed, the first included: a dead connection may not cost
    // even one failed answer.
    for (int i = 0; i < 5; ++i) {
        auto r = c.get("/api/public/guide-links");
        EXPECT_EQ(r.status, 200) << r.body;
    }
}

}  // namespace

namespace {

// While the database is down requests that need it fail with 500 and the
// rest keep working; when it is back the server recovers by itself.
TEST(DatabaseRecovery, OutageFailsRequestsAndTheServerRecovers) {
    TAVRIN_REQUIRE_DB();
    // A separate database instance can be stopped without touching the one the other tests use. It
    // is declared before the server and so is destroyed after it.
    MariaDbInstance mdb;
    ServerOptions o;
    o.env = {{"DB_PORT", std::to_string(mdb.port())},
             {"DB_USER", mdb.user()},
             {"DB_PASSWORD", mdb.password()}};
    ServerProcess server(o);
    Client c(server.base_url());
    ASSERT_EQ(c.get("/api/public/guide-links").status, 200);

    mdb.stop();
    // The failure must come back as the endpoint's own JSON error and not as a dropped connection.
    auto down = c.get("/api/public/guide-links");
    EXPECT_EQ(down.status, 500);
    EXPECT_EQ(down.json(), boost::json::parse(R"({"error":"Không thể tải danh sách tài liệu"})"));
    // The health path needs no database, so it keeps answering during the outage.
    EXPECT_EQ(c.get("/api/health").status, 200);

    mdb.start();
    long status = 0;
    // Reconnecting may take a while, so failures are tolerated for up to 50 tries with 100 ms
    // between them, about five seconds plus the requests themselves.
    for (int i = 0; i < 50 && status != 200; ++i) {
        status = c.get("/api/public/guide-links").status;
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(status, 200);
    // The same process must still be alive, so the recovery did not come from a restart.
    EXPECT_TRUE(server.running());
}

}  // namespace
