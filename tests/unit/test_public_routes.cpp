// Which routes answer without a staff token is decided by where each sits
// against the staff guard in the route table: a route pasted above the
// guard would be public without anyone noticing. The list is written out
// here, so such a change has to be made twice.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "http/app.hpp"
#include "support/route_table.hpp"

using namespace tavrin;

TEST(RouteTable, OnlyTheseRoutesAnswerWithoutAToken) {
    const std::set<std::string> expected = {
        "GET /ws",
        "POST /api/auth/provision",
        "POST /api/auth/login",
        "POST /api/auth/forgot-password",
        "POST /api/auth/reset-password",
        "GET /api/auth/github/callback",
        "POST /api/student/sync-log",
        "GET /api/student/status",
        "GET /api/student/wifi-policy",
        "POST /api/student/report-wifi",
        "POST /api/student/report-blocked-app",
        "GET /api/student/chat/messages",
        "POST /api/student/chat/messages",
        "GET /api/student/chat/conversations",
        "GET /api/student/exam",
        "GET /api/student/exam/paper-files",
        "GET /api/student/exam/download",
        "POST /api/student/exam/submit",
        "GET /api/classes/:rkId/allowed-apps",
        "GET /api/health",
        "GET /api/ready",
        "GET /api/public/app-downloads",
        "GET /api/public/guide-links",
        "GET /api/public/app-guides",
        "GET /metrics",
    };
    test::RouteTable table;
    std::set<std::string> open;
    table.app().router().for_each_route([&](std::string_view method, std::string_view pattern) {
        http::Request req;
        req.method = std::string(method);
        // Any value will do for a path parameter.
        std::string path;
        for (auto seg : http::split_path(pattern))
            path += "/" + (seg[0] == ':' ? std::string("1") : seg);
        req.path = req.target = path;
        auto checked = table.app().check_head(req, 0, false);
        bool refused = checked.answer && checked.answer->status == 401;
        if (!refused) open.insert(std::string(method) + " " + std::string(pattern));
    });
    EXPECT_EQ(open, expected);
}
