// What agents report (networks, blocked applications, presence) and what
// staff keep from it; simultaneous reports for one key all count.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <future>
#include <set>
#include <thread>

#include "db/record.hpp"
#include "support/http_client.hpp"
#include "support/raw_socket.hpp"
#include "support/school.hpp"
#include "support/server_suite.hpp"
#include "support/test_database.hpp"

using namespace tavrin;
using namespace tavrin::test;
namespace json = boost::json;

namespace {

// The database handle and the staff token are static, so the tests share them. Each test that
// needs a class takes ids of its own (class 21 with student 2101, 31 with 3101, 32 with 3200 to
// 3215), which keeps one test's sessions out of another's counts and sums.
class AgentReports : public ServerSuite<AgentReports> {
  public:
    static ServerOptions options() { return {}; }
    // The handle opens the server's own database, so tests can seed rows and read what the API
    // stored. It must exist before the token, which is made through it.
    static void prepare(ServerProcess& server) {
        db_ = connect_database(server.db_name());
        token_ = make_staff_token(*db_, "teacher@school.edu.vn");
    }
    // This hides the base's function of the same name, so the base has to be called explicitly.
    // The handle is reset here because a static would otherwise stay open until the process exits.
    static void TearDownTestSuite() {
        ServerSuite<AgentReports>::TearDownTestSuite();
        db_.reset();
    }

  protected:
    static Client staff() { return client(token_); }
    // Carries no token: the agent routes are used without a staff login.
    static Client agent() { return Client(server_->base_url()); }
    // Compared with the entire answer, so an extra field beside the message fails a test as well.
    static json::value error(const char* msg) { return json::object{{"error", msg}}; }

    // Fires all bodies at once, each on its own connection; the statuses.
    static std::vector<long> burst(const std::string& path,
                                   const std::vector<std::string>& bodies) {
        std::vector<std::future<long>> pending;
        std::promise<void> go;
        auto start = go.get_future().share();
        // The async policy gives each body its own thread; a deferred task would not start until
        // get() and the requests would run one by one. The body is copied, the rest is captured by
        // reference, which holds because the results are collected before this function returns.
        for (auto& b : bodies)
            pending.push_back(std::async(std::launch::async, [&, b] {
                start.wait();
                return agent().post_json(path, b).status;
            }));
        // Must come before the get() calls below, since the threads wait for it and the collecting
        // loop would never end.
        go.set_value();
        std::vector<long> statuses;
        // Statuses come in the order of the bodies, not in the order the requests finished.
        for (auto& p : pending) statuses.push_back(p.get());
        return statuses;
    }

    static inline std::unique_ptr<db::Database> db_;
    static inline std::string token_;
};

TEST_F(AgentReports, WifiPoolAndAcceptedList) {
    auto report = [](const char* body) {
        return agent().post_json("/api/student/report-wifi", body);
    };
    auto first = report(R"({"studentRkId":11,"ssid":" Lab-1 ","bssid":"AA-BB-CC-DD-EE-FF"})");
    ASSERT_EQ(first.status, 200) << first.body;
    auto entry = first.json().at("data").as_object();
    EXPECT_EQ(entry.at("ssid"), "Lab-1");
    EXPECT_EQ(entry.at("bssid"), "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(entry.at("hitCount"), 1);
    EXPECT_FALSE(entry.contains("ssidKey"));
    EXPECT_FALSE(entry.contains("bssidKey"));

    // The same twelve hex digits as the first report, in another notation. The key ignores
    // separators and case, so this raises the existing entry to 2 hits and takes over the newer
    // name.
    auto second = report(R"({"studentRkId":0,"ssid":"Lab-1b","bssid":"AABB.CCDD.EEFF"})");
    auto again = second.json().at("data");
    EXPECT_EQ(again.at("id"), entry.at("id"));
    EXPECT_EQ(again.at("hitCount"), 2);
    EXPECT_EQ(again.at("ssid"), "Lab-1b");
    EXPECT_EQ(again.at("lastStudentRkId"), 11) << "a report without a student keeps the last one";
    // A new entry reported without a student omits the field instead of showing 0 or null.
    auto fresh = report(R"({"studentRkId":0,"ssid":"X","bssid":"00:11:22:33:44:55"})").json();
    EXPECT_FALSE(fresh.at("data").as_object().contains("lastStudentRkId"));

    // An address one digit short, one with a digit too many, a good address after other hex text,
    // and a blank name with a good address. The third shows that the address must be the entire
    // text, not merely occur in it.
    for (const char* bad : {R"({"ssid":"Lab","bssid":"AA:BB:CC:DD:EE:F"})",
                            R"({"ssid":"Lab","bssid":"AA:BB:CC:DD:EE:FF:0"})",
                            R"({"ssid":"Lab","bssid":"cafe aa:bb:cc:dd:ee:ff"})",
                            R"({"ssid":"  ","bssid":"aabbccddeeff"})"})
        EXPECT_EQ(report(bad).json(), error("ssid and valid bssid are required")) << bad;
    // A field of the wrong type is told apart from a missing or blank one.
    EXPECT_EQ(report(R"({"ssid":5})").json(), error("Invalid payload"));

    // The search text is trimmed and matched without case: " lab " finds "Lab-1b" but not "X". A
    // limit of 500 comes back as 50.
    auto pool = staff().get("/api/wifi-pool?q=%20lab%20&limit=500").json();
    EXPECT_EQ(pool.at("limit"), 50);
    EXPECT_EQ(pool.at("q"), "lab");
    EXPECT_EQ(pool.at("data").as_array().size(), 1u);

    // With an empty accepted list nothing is enforced; enforcement follows from the list having
    // entries.
    EXPECT_EQ(agent().get("/api/student/wifi-policy").json(),
              json::parse(R"({"acceptedSsids":null,"enforce":false,"accepted":[]})"));
    // Four items become two: "Dup" repeats the first address without colons, and "Bad" has no
    // valid address. Neither makes the request fail.
    auto saved = staff().post_json("/api/network/accepted-wifis", R"({"items":[
        {"ssid":"Lab-2","bssid":"11:22:33:44:55:66"},{"ssid":"Dup","bssid":"112233445566"},
        {"ssid":"Bad","bssid":"xyz"},{"ssid":"Lab-1","bssid":"aa:bb:cc:dd:ee:ff"}]})");
    EXPECT_EQ(saved.json(), json::parse(R"({"ok":true,"count":2})"));
    EXPECT_EQ(agent().get("/api/student/wifi-policy").json(),
              json::parse(R"({"acceptedSsids":null,"enforce":true,"accepted":[
                  {"ssid":"Lab-1","bssid":"aa:bb:cc:dd:ee:ff"},{"ssid":"Lab-2","bssid":"11:22:33:44:55:66"}]})"));
    auto added = staff().post_json("/api/network/accepted-wifis/add",
                                   R"({"ssid":"Renamed","bssid":"AA:BB:CC:DD:EE:FF"})");
    EXPECT_EQ(added.json().at("data").at("ssid"), "Lab-1") << "an accepted network keeps its name";
    auto list = staff().get("/api/network/accepted-wifis").json().at("data").as_array();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].as_object().size(), 4u);  // id, ssid, bssid, createdAt

    // A replacement that fails leaves the old list in place.
    ASSERT_TRUE(db_->exec("ALTER TABLE accepted_wifis MODIFY ssid varchar(5) NOT NULL"));
    auto failed =
        staff().post_json("/api/network/accepted-wifis",
                          R"({"items":[{"ssid":"Too long","bssid":"00:00:00:00:00:01"}]})");
    EXPECT_EQ(failed.status, 500);
    // The width is restored at once because later statements store longer names in this table.
    ASSERT_TRUE(db_->exec("ALTER TABLE accepted_wifis MODIFY ssid varchar(255) NOT NULL"));
    EXPECT_EQ(staff().get("/api/network/accepted-wifis").json().at("data").as_array().size(), 2u);

    auto id = std::to_string(list[0].at("id").to_number<std::uint64_t>());
    EXPECT_EQ(staff().del("/api/network/accepted-wifis/x").json(), error("invalid id"));
    EXPECT_EQ(staff().del("/api/network/accepted-wifis/0").json(), error("invalid id"));
    EXPECT_EQ(staff().del("/api/network/accepted-wifis/" + id).json(),
              json::parse(R"({"ok":true})"));
    // Deleting an id that is already gone still succeeds, so a repeated delete does no harm.
    EXPECT_EQ(staff().del("/api/network/accepted-wifis/" + id).status, 200);
}

TEST_F(AgentReports, BlockedAppsAndTemplates) {
    // The reports below name no class; this enrolment is what lets the server fill in
    // lastClassRkId 21.
    add_class(*db_, 21, "Lop");
    enrol(*db_, 21, 2101);
    auto report = [](const char* body) {
        return agent().post_json("/api/student/report-blocked-app", body);
    };
    ASSERT_EQ(report(R"({"studentRkId":2101,"processName":"Chrome.EXE","windowTitle":"a"})").status,
              200);
    auto second = report(R"({"studentRkId":2101,"processName":"  chrome.exe ","windowTitle":"b"})");
    auto e = second.json().at("data").as_object();
    EXPECT_EQ(e.at("processName"), "chrome.exe");
    EXPECT_EQ(e.at("keyword"), "chrome");
    EXPECT_EQ(e.at("hitCount"), 2);
    EXPECT_EQ(e.at("windowTitle"), "b");
    EXPECT_EQ(e.at("lastClassRkId"), 21);
    EXPECT_FALSE(e.contains("processKey"));
    EXPECT_EQ(
        report(R"({"studentRkId":2101,"processName":"Game"})").json().at("data").at("keyword"),
        "game");
    // Not blank, but nothing is left for a keyword once the suffix is taken off, hence a different
    // error from the blank name below.
    EXPECT_EQ(report(R"({"studentRkId":2101,"processName":".exe"})").json(),
              error("Invalid processName"));
    EXPECT_EQ(report(R"({"studentRkId":0,"processName":"x"})").json(),
              error("studentRkId and processName are required"));
    EXPECT_EQ(report(R"({"studentRkId":1,"processName":" "})").json(),
              error("studentRkId and processName are required"));
    EXPECT_EQ(report("[]").json(), error("Invalid payload format"));
    auto pool = staff().get("/api/app-pool?q=chro").json();
    EXPECT_EQ(pool.at("data").as_array().size(), 1u);
    EXPECT_EQ(pool.at("limit"), 50);

    // Keywords are split at commas, trimmed, lowercased and stripped of blanks and repeats,
    // keeping the first occurrence's place. Unlike the pool's keyword, a template keeps the
    // ".exe".
    auto created = staff().post_json(
        "/api/app-templates", R"({"name":" Lab ","keywords":" Zalo.exe, zalo.exe, , Chrome "})");
    ASSERT_EQ(created.status, 200) << created.body;
    auto t = created.json().at("data");
    EXPECT_EQ(t.at("keywords"), "zalo.exe, chrome");
    EXPECT_EQ(t.at("name"), "Lab");
    auto path = "/api/app-templates/" + std::to_string(t.at("id").to_number<std::uint64_t>());
    // A patch changes just the fields it carries; the keywords stay as they were.
    auto updated = staff().patch_json(path, R"({"description":" d "})").json().at("data");
    EXPECT_EQ(updated.at("description"), "d");
    EXPECT_EQ(updated.at("keywords"), "zalo.exe, chrome");
    EXPECT_EQ(staff().patch_json(path, R"({"keywords":" , ,"})").json(),
              error("keywords required"));
    EXPECT_EQ(staff().patch_json(path, R"({"name":""})").json(), error("name required"));
    // Read back after two refused patches, to show that neither changed the stored keywords.
    EXPECT_EQ(staff().get("/api/app-templates").json().at("data").at(0).at("keywords"),
              "zalo.exe, chrome");
    EXPECT_EQ(staff().patch_json("/api/app-templates/abc", "{}").json(), error("not found"));
    EXPECT_EQ(staff().post_json("/api/app-templates", R"({"name":"x","keywords":","})").json(),
              error("keywords required"));
    // For an id that is not a number, delete answers ok where patch answers "not found".
    EXPECT_EQ(staff().del("/api/app-templates/abc").json(), json::parse(R"({"ok":true})"));
    EXPECT_EQ(staff().del(path).json(), json::parse(R"({"ok":true})"));
    EXPECT_EQ(staff().get("/api/app-templates").json(), json::parse(R"({"data":[]})"));
}

TEST_F(AgentReports, SimultaneousReportsAllCount) {
    add_class(*db_, 31, "Lop");
    enrol(*db_, 31, 3101);
    constexpr int kReports = 48;
    const char* ssids[] = {"Lab-1", "Lab-2", "Lab-3"};
    std::vector<std::string> presence, wifi, apps;
    for (int i = 0; i < kReports; ++i) {
        // The seconds differ per report, so a lost update shows in the sum. Each of the three
        // names is sent 16 times.
        presence.push_back(json::serialize(json::object{{"studentRkId", 3101},
                                                        {"sessionDate", "2026-12-15"},
                                                        {"addOnlineSeconds", i + 1},
                                                        {"addOfflineSeconds", 1},
                                                        {"wifiSsid", ssids[i % 3]}}));
        wifi.push_back(R"({"studentRkId":3101,"ssid":"Lab","bssid":"de:ad:be:ef:00:01"})");
        apps.push_back(R"({"studentRkId":3101,"processName":"Race.exe"})");
    }
    // The three routes run one after another; the 48 reports within a route are simultaneous.
    for (auto [path, bodies] : {std::pair{"/api/student/sync-log", &presence},
                                {"/api/student/report-wifi", &wifi},
                                {"/api/student/report-blocked-app", &apps}}) {
        for (long status : burst(path, *bodies)) EXPECT_EQ(status, 200) << path;
    }
    auto rows = db_->query(
        "SELECT online_seconds, offline_seconds, wifi_ssids FROM student_sessions WHERE "
        "student_rk_id = 3101");
    ASSERT_TRUE(rows.ok());
    // The reports share student and date, so even those racing to create the session must end in a
    // single row.
    ASSERT_EQ(rows->size(), 1u);
    // 1 + 2 + ... + 48 = 48 * 49 / 2 = 1176 seconds.
    EXPECT_EQ(db::as_int(rows->rows[0][0]), kReports * (kReports + 1) / 2);
    EXPECT_EQ(db::as_int(rows->rows[0][1]), kReports);
    std::string merged = db::as_string(rows->rows[0][2]);
    // A multiset, because a plain set would hide a name merged in twice.
    std::multiset<std::string> seen;
    for (std::size_t start = 0;;) {
        auto comma = merged.find(',', start);
        // For the last name comma is npos, and the huge length makes substr take the remainder.
        seen.insert(merged.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    EXPECT_EQ(seen, (std::multiset<std::string>{"Lab-1", "Lab-2", "Lab-3"})) << merged;
    auto hits = db_->query(
        "SELECT (SELECT hit_count FROM wifi_pool WHERE bssid_key = 'deadbeef0001'), "
        "(SELECT hit_count FROM app_pool WHERE process_key = 'race.exe')");
    ASSERT_TRUE(hits.ok());
    EXPECT_EQ(db::as_int(hits->rows[0][0]), kReports);
    EXPECT_EQ(db::as_int(hits->rows[0][1]), kReports);
}

// Reports are answered later, from the writer of their batch; a kept-alive
// connection goes on to its next report at once, and every one of them is
// answered on the same connection.
TEST_F(AgentReports, KeptAliveConnectionsGetEveryReportAnswered) {
    add_class(*db_, 32, "Lop");
    constexpr int kConnections = 16, kReports = 40;
    std::vector<std::future<std::string>> agents;
    for (int a = 0; a < kConnections; ++a)
        agents.push_back(std::async(std::launch::async, [a] {
            // One socket serves the 40 reports; opening it inside the loop would no longer test
            // keep-alive.
            RawConnection c(server_->port());
            for (int i = 0; i < kReports; ++i) {
                std::string body = json::serialize(json::object{{"studentRkId", 3200 + a},
                                                                {"classRkId", 32},
                                                                {"sessionDate", "2026-12-15"},
                                                                {"addOnlineSeconds", 1},
                                                                {"addOfflineSeconds", 0},
                                                                {"wifiSsid", "Lab-1"}});
                std::string request =
                    "POST /api/student/sync-log HTTP/1.1\r\nHost: x\r\nContent-Type: "
                    "application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
                // Failures are returned as text because a gtest ASSERT cannot leave a lambda that
                // returns a value. An empty string means success.
                if (!c.send(request)) return "send failed at report " + std::to_string(i);
                // Each answer is read before the next report is sent, so requests are never
                // pipelined.
                auto answer = c.read_answer();
                if (answer.rfind("HTTP/1.1 200", 0) != 0)
                    return "report " + std::to_string(i) + ": " + answer;
            }
            return std::string();
        }));
    for (auto& a : agents) EXPECT_EQ(a.get(), "");
    // MySQL's SUM yields a DECIMAL; the cast makes it an integer for as_int.
    auto rows = db_->query(
        "SELECT COUNT(*), CAST(SUM(online_seconds) AS SIGNED) FROM student_sessions WHERE "
        "class_rk_id = 32");
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(db::as_int(rows->rows[0][0]), kConnections);
    // 16 agents with 40 reports of one second each give 640.
    EXPECT_EQ(db::as_int(rows->rows[0][1]), kConnections * kReports);
}

TEST_F(AgentReports, AgentPollsDoNotQueueBehindSlowStaffWork) {
    // Hold a row of the accepted list locked: every replacement of the list
    // then waits on it, each holding a request worker.
    auto lease = db_->acquire();
    ASSERT_TRUE(lease.ok());
    db::Connection& c = **lease;
    ASSERT_TRUE(c.exec_text("START TRANSACTION"));
    ASSERT_TRUE(
        c.exec("INSERT INTO accepted_wifis (ssid, ssid_key, bssid, bssid_key) VALUES "
               "('Held', 'held', '0a:0b:0c:0d:0e:0f', '0a0b0c0d0e0f')"));
    std::vector<std::future<long>> staff_work;
    // Forty requests, more than the 32 awaited below, so that further staff work is queued while
    // the lock is held.
    for (int i = 0; i < 40; ++i)
        staff_work.push_back(std::async(std::launch::async, [] {
            return staff().post_json("/api/network/accepted-wifis", R"({"items":[]})").status;
        }));
    // Statements still executing: the replacements waiting on the lock.
    auto waiting = [&] {
        // The counting query leaves itself out by its connection id, and the connection holding
        // the lock is idle, so it does not show as executing.
        auto r = db_->query(
            "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() "
            "AND DB = DATABASE() AND COMMAND = 'Execute'");
        return r ? db::as_int(r->rows.at(0).at(0)) : 0;
    };
    // Waits up to 200 * 25 ms = 5 s for the requests to reach the lock.
    for (int i = 0; i < 200 && waiting() < 32; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // EXPECT rather than ASSERT, here and for the poll: an early return would skip the rollback,
    // and the futures' destructors would then wait on requests that are still blocked by the lock.
    EXPECT_GE(waiting(), 32) << "every request worker is stuck on the lock";

    HttpRequest poll;
    poll.url = server_->base_url() + "/api/student/status?studentRkId=4101";
    // The poll must be answered within 5 seconds while the lock is still held, hence before the
    // rollback.
    poll.timeout_ms = 5000;
    auto answered = send(poll);
    EXPECT_EQ(answered.status, 200) << answered.error;

    ASSERT_TRUE(c.exec_text("ROLLBACK"));
    // Once the lock is gone, the delayed replacements must succeed too, including those that were
    // queued.
    for (auto& f : staff_work) EXPECT_EQ(f.get(), 200);
}

}  // namespace
