// Presence reports are answered only once they are stored for good: with
// MariaDB killed (SIGKILL, as a crash) while agents keep reporting, every
// report that was acknowledged is found after the restart, with the totals
// its answer gave.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "db/database.hpp"
#include "support/http_client.hpp"
#include "support/mariadb_instance.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono;
namespace json = boost::json;

namespace {

struct Ack {
    std::uint64_t id = 0;
    std::int64_t online = 0;
    std::string ssids;
};

}  // namespace

TEST(PresenceDurability, EveryAcknowledgedReportSurvivesADatabaseKilledUnderLoad) {
    TAVRIN_REQUIRE_DB();
    MariaDbInstance mdb;
    ServerOptions o;
    o.env = {{"DB_PORT", std::to_string(mdb.port())},
             {"DB_USER", mdb.user()},
             {"DB_PASSWORD", mdb.password()},
             {"DB_TIMEOUT", "3"}};
    ServerProcess server(o);

    // Each agent reports for students of its own, twice each, so batches
    // hold new records and records that grow. Students without a class
    // report under the class they name.
    constexpr int kAgents = 12;
    std::atomic<bool> stop{false};
    std::atomic<int> acked{0}, failed{0};
    std::mutex mu;
    std::map<std::int64_t, Ack> acks;  // per student, the last acknowledged answer
    std::vector<std::string> unexpected;
    std::vector<std::thread> agents;
    for (int a = 0; a < kAgents; ++a) {
        agents.emplace_back([&, a] {
            Client c(server.base_url());
            for (int i = 0; !stop.load(); ++i) {
                const std::int64_t student = 700000 + a * 100000 + i / 2;
                const std::string ssid = i % 2 ? "Lab-2" : "Lab-1";
                auto r = c.post_json("/api/student/sync-log",
                                     json::serialize(json::object{{"studentRkId", student},
                                                                  {"classRkId", 7},
                                                                  {"sessionDate", "2026-12-15"},
                                                                  {"addOnlineSeconds", i + 1},
                                                                  {"addOfflineSeconds", 0},
                                                                  {"wifiSsid", ssid}}));
                std::lock_guard lock(mu);
                if (r.status == 200) {
                    const auto body = r.json();
                    const auto& s = body.at("session").as_object();
                    acks[student] = {s.at("id").to_number<std::uint64_t>(),
                                     s.at("onlineSeconds").to_number<std::int64_t>(),
                                     std::string(s.at("wifiSsids").as_string())};
                    ++acked;
                } else {
                    ++failed;
                    // A failure is a 500 with the text of the read or write
                    // that failed, never anything that could pass for stored.
                    // A record re-read after its write answers with the
                    // database's own text ("Error 2013: Lost connection ...").
                    auto text = r.json().is_object() && r.json().as_object().contains("error")
                                    ? std::string(r.json().at("error").as_string())
                                    : r.body;
                    if (r.status != 500 ||
                        (text.rfind("Failed to create student session: ", 0) != 0 &&
                         text.rfind("Failed to update student session: ", 0) != 0 &&
                         text.rfind("Failed to read the student's classes", 0) != 0 &&
                         text.rfind("Error ", 0) != 0))
                        if (r.status != 0)
                            unexpected.push_back(std::to_string(r.status) + " " + text);
                }
            }
        });
    }
    auto wait_for = [&](int count, seconds limit) {
        auto end = steady_clock::now() + limit;
        while (acked.load() < count && steady_clock::now() < end)
            std::this_thread::sleep_for(milliseconds(10));
        return acked.load() >= count;
    };
    EXPECT_TRUE(wait_for(300, seconds(60)));
    mdb.kill();
    const int before_restart = acked.load();
    std::this_thread::sleep_for(milliseconds(500));
    mdb.start();
    EXPECT_TRUE(wait_for(before_restart + 300, seconds(60)));
    stop = true;
    for (auto& t : agents) t.join();

    EXPECT_GT(failed.load(), 0) << "the kill hit no report";
    EXPECT_TRUE(unexpected.empty()) << unexpected.front();

    db::Options opts;
    opts.host = "127.0.0.1";
    opts.port = static_cast<unsigned>(mdb.port());
    opts.user = mdb.user();
    opts.password = mdb.password();
    opts.database = server.db_name();
    db::Database check(opts);
    auto rows =
        check.query("SELECT student_rk_id, id, online_seconds, wifi_ssids FROM student_sessions");
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    std::map<std::int64_t, Ack> stored;
    for (auto& r : rows->rows)
        stored[db::as_int(r[0])] = {db::as_uint(r[1]), db::as_int(r[2]), db::as_string(r[3])};
    int lost = 0;
    for (auto& [student, ack] : acks) {
        auto it = stored.find(student);
        // A report that failed may still have been stored (its commit went
        // through as the connection died), so a record may hold more than
        // the last answer said, never less.
        if (it == stored.end() || it->second.id != ack.id || it->second.online < ack.online) {
            if (++lost <= 5)
                ADD_FAILURE() << "student " << student << " acknowledged " << ack.online;
        }
    }
    EXPECT_EQ(lost, 0) << "of " << acks.size() << " acknowledged records";
}
