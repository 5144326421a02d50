// Start-up: settings precedence and the fatal lines that end the process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"

using namespace tavrin::test;
using namespace std::chrono_literals;

namespace {

// Stands for a variable that must be absent, as opposed to the empty string, which the QLDT_TOKEN
// test below uses for one that is set but blank. The hex escape ends at "u", which is no hex
// digit, so the value is byte 1 followed by "unset"; a word starting with a to f would be
// swallowed into the escape.
constexpr const char* kUnset = "\x01unset";

// For servers that are expected to die while starting: with wait_ready off, the test goes straight
// on to wait_exit instead of waiting for a readiness that never comes.
ServerOptions no_wait(std::map<std::string, std::string> env) {
    ServerOptions o;
    o.env = std::move(env);
    o.wait_ready = false;
    return o;
}

// Every line starts with the local "YYYY/MM/DD HH:MM:SS " prefix.
void expect_prefixed_lines(const std::string& log) {
    // Static, so the pattern is compiled once. regex_match has to cover the whole line, and the
    // blank after the seconds is required even when no message follows.
    static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");
    size_t start = 0;
    while (start < log.size()) {
        // On a last line without a newline, end is npos and the length passed to substr is huge;
        // substr cuts it to what is left. For "ab\ncd" the pieces are (0, 2) and then everything
        // from 3.
        auto end = log.find('\n', start);
        std::string line = log.substr(start, end - start);
        // Blank lines are let through without a prefix.
        if (!line.empty()) {
            EXPECT_TRUE(std::regex_match(line, prefix)) << line;
        }
        // Without this break, npos + 1 would wrap to 0 and the loop would start again from the
        // first line for ever.
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

TEST(Startup, UnreachableDatabaseIsFatal) {
    // A port just found free has no database behind it, so the connection attempt fails without
    // any MySQL being needed for the test.
    ServerProcess s(no_wait({{"DB_HOST", "127.0.0.1"}, {"DB_PORT", std::to_string(free_port())}}));
    EXPECT_EQ(s.wait_exit(30s), 1);
    // Read after the exit, so the log is complete when its lines are checked.
    auto log = s.stderr_text();
    EXPECT_NE(log.find("Database connection failed: failed to connect to MySQL server: "),
              std::string::npos)
        << log;
    expect_prefixed_lines(log);
}

TEST(Startup, MissingSigningKeyIsFatal) {
    ServerProcess s(no_wait({{"JWT_SECRET", kUnset}}));
    EXPECT_EQ(s.wait_exit(30s), 1);
    EXPECT_NE(s.stderr_text().find("JWT_SECRET"), std::string::npos);
    // The key is judged before the server announces its port, so that line must not appear.
    EXPECT_EQ(s.stderr_text().find("Server starting"), std::string::npos);
}

TEST(Startup, MalformedTrustedProxyIsFatalBeforeTheDatabase) {
    // The database is unreachable too: the setting is judged first.
    ServerProcess s(no_wait({{"TRUSTED_PROXIES", "127.0.0.1, 10.0.0.0/33"},
                             {"DB_HOST", "127.0.0.1"},
                             {"DB_PORT", std::to_string(free_port())}}));
    EXPECT_EQ(s.wait_exit(30s), 1);
    auto log = s.stderr_text();
    // The first entry is valid and the second is not, since an IPv4 prefix has at most 32 bits.
    // The message has to quote just the bad entry, without the blank that follows the comma in the
    // list.
    EXPECT_NE(log.find("TRUSTED_PROXIES: \"10.0.0.0/33\""), std::string::npos) << log;
    EXPECT_EQ(log.find("Database connection failed"), std::string::npos) << log;
}

TEST(Startup, UnusableRedisUrlIsFatal) {
    // The host and port are well formed; the database number 99 is what makes the URL unusable,
    // and the message repeats the URL in full.
    ServerProcess s(no_wait({{"REDIS_URL", "redis://cache:6379/99"}}));
    EXPECT_EQ(s.wait_exit(30s), 1);
    auto log = s.stderr_text();
    EXPECT_NE(log.find(R"(REDIS_URL "redis://cache:6379/99": database must be a number 0-15)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Server starting"), std::string::npos);
}

// Redis away at start-up: the instance serves its own clients, says so once
// however often it retries, and keeps trying.
TEST(Startup, RedisAwayDoesNotStopTheServer) {
    TAVRIN_REQUIRE_DB();
    const int port = free_port();
    ServerOptions o;
    o.env = {{"REDIS_URL", "redis://127.0.0.1:" + std::to_string(port)}};
    ServerProcess s(o);
    Client c(s.base_url());
    EXPECT_EQ(c.get("/api/health").status, 200);
    // Leaves time for further connection attempts, so that a second log line would have turned up
    // by the time the log is read.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(s.running());
    auto log = s.stderr_text();
    // The URL names no database, and the log shows the default as "/0".
    const std::string line = "redis commands at 127.0.0.1:" + std::to_string(port) + "/0: ";
    auto first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    // Searching from first + 1 steps past the match already found, so any hit is a repeat of the
    // same line.
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "logged once: " << log;
}

TEST(Startup, PortInUseIsFatal) {
    TAVRIN_REQUIRE_DB();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Bound on all interfaces, so the port is taken whichever local address the server asks for.
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the kernel pick a free one; getsockname below tells which it was.
    addr.sin_port = 0;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    // In and out: it must hold the buffer's size before the call and holds the address's length
    // after it.
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int busy = ntohs(addr.sin_port);

    // The socket stays open until the end of the test, because closing it before the server has
    // exited would free the port.
    ServerProcess s(no_wait({{"PORT", std::to_string(busy)}}));
    EXPECT_EQ(s.wait_exit(60s), 1);
    auto log = s.stderr_text();
    // The start line is logged before the port is bound, so it appears even though the bind then
    // fails.
    EXPECT_NE(log.find("Server starting on port " + std::to_string(busy) + "..."),
              std::string::npos);
    EXPECT_NE(log.find("Failed to start web server: "), std::string::npos) << log;
    close(fd);
}

TEST(Startup, DotEnvNeverOverridesTheEnvironment) {
    TAVRIN_REQUIRE_DB();
    ServerOptions o;
    std::string env_db = unique_db_name("envwins");
    o.db_name = env_db;
    // Taken out of the environment, so that the file is the one place the token can come from.
    o.env = {{"QLDT_TOKEN", kUnset}};
    // DB_NAME is also set in the environment; QLDT_TOKEN only in the file.
    o.dotenv = "# comment\nDB_NAME=from_dotenv_file\nexport QLDT_TOKEN=\"file-token\"\n";
    ServerProcess s(o);
    auto log = s.stderr_text();
    EXPECT_NE(log.find("Successfully connected to MySQL database: " + env_db), std::string::npos)
        << log;
    // No warning means the file's token was taken, which also shows that a line with "export" and
    // a quoted value is understood.
    EXPECT_EQ(log.find("WARNING: QLDT_TOKEN is empty!"), std::string::npos);
    EXPECT_EQ(log.find("Note: .env file not found"), std::string::npos);
    expect_prefixed_lines(log);
}

TEST(Startup, WithoutDotEnvTheNoteIsLoggedAndEmptyPortalTokenWarns) {
    TAVRIN_REQUIRE_DB();
    ServerOptions o;
    // Set but empty, which must raise the same warning as having no token.
    o.env = {{"QLDT_TOKEN", ""}};
    ServerProcess s(o);
    auto log = s.stderr_text();
    EXPECT_NE(
        log.find("Note: .env file not found or couldn't be loaded, using system environments."),
        std::string::npos);
    EXPECT_NE(log.find("WARNING: QLDT_TOKEN is empty! Sync features will fail until QLDT_TOKEN is "
                       "configured in environment."),
              std::string::npos);
    EXPECT_NE(log.find("Running AutoMigrate..."), std::string::npos);
    EXPECT_EQ(Client(s.base_url()).get("/api/health").status, 200);
}

// How the packaged unit starts it: the key as a systemd credential instead of
// a variable, and the landing page from its own directory.
TEST(Startup, PackagedLayoutReadsTheCredentialAndTheLandingDir) {
    TAVRIN_REQUIRE_DB();
    namespace fs = std::filesystem;
    auto dir = make_temp_dir("packaged");
    fs::create_directories(fs::path(dir) / "creds");
    fs::create_directories(fs::path(dir) / "landing");
    // The stream is a temporary, closed at the end of the statement, so the key is on disk before
    // the server starts. The newline after it must not count as part of the key, or the token
    // below would be refused.
    std::ofstream(fs::path(dir) / "creds" / "jwt_secret") << kTestJwtSecret << "\n";
    std::ofstream(fs::path(dir) / "landing" / "index.html") << "packaged landing page";
    {
        // The inner scope ends the server and the connections before the directory they use is
        // removed.
        ServerOptions o;
        o.env = {{"JWT_SECRET", kUnset},
                 {"CREDENTIALS_DIRECTORY", dir + "/creds"},
                 {"LANDING_DIR", dir + "/landing"}};
        ServerProcess s(o);
        Client anon(s.base_url());
        EXPECT_EQ(anon.get("/").body, "packaged landing page");
        // A token signed with the credential's key is accepted, so the
        // server signs with it too.
        auto db = connect_database(s.db_name());
        Client staff(s.base_url());
        staff.set_token(make_staff_token(*db, "packaged@example.edu.vn"));
        EXPECT_EQ(staff.get("/api/auth/me").status, 200);
    }
    fs::remove_all(dir);
}

}  // namespace
