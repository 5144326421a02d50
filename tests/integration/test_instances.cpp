// Several instances of the server on one database: the scheduled work runs
// on one of them at a time and passes to another when it stops, and a sync
// run on one instance is seen, and refuses a second start, on the others.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include <memory>
#include <thread>
#include <vector>

#include "db/record.hpp"
#include "db/value.hpp"
#include "models/exams.hpp"
#include "support/fake_portal.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

// The value of an unlabelled metric, or -1 when the page lacks it.
double metric(ServerProcess& server, const std::string& name) {
    auto page = Client(server.base_url()).get("/metrics").body;
    auto at = page.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    return std::stod(page.substr(at + name.size() + 2));
}

// Starts `n` servers on one database, one after the other so that only the
// first migrates it.
std::vector<std::unique_ptr<ServerProcess>> start_instances(int n, ServerOptions o) {
    std::vector<std::unique_ptr<ServerProcess>> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(std::make_unique<ServerProcess>(o));
        o.db_name = out.front()->db_name();
    }
    return out;
}

// Students 1..n of a ready room, each with a paper due `due`.
std::uint64_t schedule_papers(db::Database& db, int from, int n, Time due) {
    models::ExamRoom room;
    room.name = "Phòng " + std::to_string(from);
    room.start_time = round_ms(now() - 1min);
    room.end_time = round_ms(now() + 1h);
    room.git_branch = "main";
    room.status = "ready";
    EXPECT_TRUE(db::insert(db, room));
    models::ExamPaper paper;
    paper.exam_room_id = room.id;
    paper.title = "A";
    paper.pdf_path = "/nowhere/a.pdf";
    EXPECT_TRUE(db::insert(db, paper));
    for (int i = 0; i < n; ++i) {
        models::ExamRoomStudent s;
        s.exam_room_id = room.id;
        s.student_rk_id = from + i;
        s.assigned_paper_id = paper.id;
        s.paper_scheduled_at = round_ms(due);
        EXPECT_TRUE(db::insert(db, s));
    }
    return room.id;
}

std::int64_t count(db::Database& db, const std::string& sql) {
    auto r = db.query(sql);
    EXPECT_TRUE(r) << r.error().message;
    return r ? db::as_int(r->rows.at(0).at(0)) : -1;
}

TEST(Instances, TheScheduledWorkRunsOnOneInstanceAndPassesOnWhenItStops) {
    TAVRIN_REQUIRE_DB();
    ServerOptions o;
    o.env = {{"TICKER_SECONDS", "1"}};
    auto servers = start_instances(3, o);
    auto db = connect_database(servers.front()->db_name());
    schedule_papers(*db, 1, 5, now() - 1s);

    // Within a few ticks the papers are out, sent by one instance only.
    for (int i = 0; i < 100; ++i) {
        if (count(*db, "SELECT COUNT(*) FROM exam_room_students WHERE paper_sent_at IS NULL") == 0)
            break;
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(2s);  // more ticks on every instance
    int holders = 0;
    std::size_t holder = 0;
    double sent = 0;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const double runs = metric(*servers[i], "tavrin_ticker_runs_total");
        const double held = metric(*servers[i], "tavrin_ticker_lease_held");
        sent += metric(*servers[i], "tavrin_scheduled_papers_sent_total");
        EXPECT_EQ(held == 1, runs > 0) << "instance " << i << ": runs only while holding";
        if (held == 1) {
            ++holders;
            holder = i;
        }
    }
    ASSERT_EQ(holders, 1);
    EXPECT_EQ(sent, 5);
    EXPECT_EQ(metric(*servers[holder], "tavrin_scheduled_papers_sent_total"), 5);

    // A clean stop gives the lease up; another instance takes the work
    // over and sends what falls due next.
    ASSERT_EQ(kill(servers[holder]->pid(), SIGTERM), 0);
    ASSERT_EQ(servers[holder]->wait_exit(30s), 0);
    EXPECT_NE(servers[holder]->stderr_text().find("ticker: lease given up"), std::string::npos)
        << servers[holder]->stderr_text();
    schedule_papers(*db, 101, 2, now());
    for (int i = 0; i < 100; ++i) {
        if (count(*db, "SELECT COUNT(*) FROM exam_room_students WHERE paper_sent_at IS NULL") == 0)
            break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM exam_room_students WHERE paper_sent_at IS NULL"), 0);
    int new_holders = 0;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        if (i == holder) continue;
        if (metric(*servers[i], "tavrin_ticker_lease_held") == 1) {
            ++new_holders;
            EXPECT_EQ(metric(*servers[i], "tavrin_scheduled_papers_sent_total"), 2);
        }
    }
    EXPECT_EQ(new_holders, 1);
}

json::object status_of(const Client& c, const std::string& job) {
    auto r = c.get("/api/sync/" + job + "/status");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().as_object();
}

TEST(Instances, ASyncRunOnOneInstanceIsSeenAndRefusesStartsOnTheOthers) {
    TAVRIN_REQUIRE_DB();
    FakePortal portal;
    std::vector<json::object> students;
    for (int i = 1; i <= 250; ++i) students.push_back(FakePortal::student_record(i, "SV"));
    portal.set_students(students, 250, 400ms);
    ServerOptions o;
    o.env = {{"QLDT_BASE_URL", portal.base_url() + "/"}};
    auto servers = start_instances(2, o);
    auto db = connect_database(servers.front()->db_name());
    const std::string token = make_staff_token(*db, "teacher@school.edu.vn");
    Client a(servers[0]->base_url()), b(servers[1]->base_url());
    a.set_token(token);
    b.set_token(token);
    const auto idle = status_of(b, "students");
    EXPECT_EQ(idle.at("running"), false);
    EXPECT_EQ(idle.at("done"), false);

    auto r = a.post_json("/api/sync/students/start", "");
    ASSERT_EQ(r.status, 200) << r.body;
    auto seen = status_of(b, "students");
    EXPECT_EQ(seen.at("running"), true);
    EXPECT_EQ(seen.at("pageSize"), 100);
    r = b.post_json("/api/sync/students/start", "");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.json(), json::parse(R"({"error":"Sync students is already running"})"));
    // The other job is free.
    EXPECT_EQ(status_of(b, "classes").at("running"), false);

    json::object done;
    for (int i = 0; i < 200; ++i) {
        done = status_of(b, "students");
        if (!done.at("running").as_bool()) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(done.at("done"), true);
    EXPECT_EQ(done.at("synced"), 250);
    EXPECT_EQ(done, status_of(a, "students")) << "one answer on every instance";
    EXPECT_EQ(portal.requests_to("/students").size(), 3u);

    // Once it ended, the other instance may run the next one.
    r = b.post_json("/api/sync/students/start", "");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(status_of(a, "students").at("running"), true);
}

}  // namespace
