// The server under more connections than it has descriptors for: it stops
// accepting at its cap instead of spinning on failed accepts, keeps
// descriptors back for its database, and serves again once clients leave.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "support/raw_socket.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"

using namespace tavrin::test;
using namespace std::chrono_literals;

namespace {

// User plus system CPU time of a process so far, in clock ticks.
long cpu_ticks(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(Overload, ConnectionsPastTheDescriptorLimitWaitInTheBacklog) {
    TAVRIN_REQUIRE_DB();
    ServerOptions o;
    o.max_descriptors = 200;
    ServerProcess server(o);
    // The operator learns the capacity at start-up: half the descriptors are
    // kept back at this small limit, and an agent takes two connections.
    EXPECT_NE(
        server.stderr_text().find("descriptor limit 200 allows 100 connections, about 50 agents"),
        std::string::npos)
        << server.stderr_text();

    std::vector<std::unique_ptr<RawConnection>> conns;
    for (int i = 0; i < 260; ++i) {
        conns.push_back(std::make_unique<RawConnection>(server.port()));
        ASSERT_TRUE(conns.back()->connected()) << i;
    }
    std::this_thread::sleep_for(500ms);

    // Saturated, the server idles rather than retrying accepts in a loop.
    long before = cpu_ticks(server.pid());
    std::this_thread::sleep_for(1s);
    long used = cpu_ticks(server.pid()) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 3) << "ticks of CPU while saturated";

    // The earliest connections were accepted and still get answers, the
    // database included: its descriptors were kept back.
    for (const char* path : {"/api/health", "/api/public/guide-links"}) {
        ASSERT_TRUE(conns[0]->send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_EQ(conns[0]->read_answer().rfind("HTTP/1.1 200", 0), 0u) << path;
    }

    conns.clear();
    RawConnection fresh(server.port());
    ASSERT_TRUE(fresh.send("GET /api/public/app-guides HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(fresh.read_answer(20s).rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_LE(count(server.stderr_text(), "accept failed"), 2u);
}

}  // namespace
