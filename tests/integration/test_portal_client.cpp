// The portal client against a loopback fake portal: URLs, headers and their
// order, the query, the error texts of each call, deadlines and time-outs.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <thread>

#include "portal/client.hpp"
#include "support/fake_portal.hpp"
#include "support/test_env.hpp"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

// Names of the headers the client sets, in the order they were sent.
std::vector<std::string> own_headers(const RecordedRequest& r) {
    // Other headers, such as those the HTTP library adds, are left out so that whole lists can be
    // compared. Names must match in case, and a header sent twice would appear twice.
    std::vector<std::string> out;
    for (auto& [k, v] : r.headers)
        if (k == "Authorization" || k == "Origin" || k == "Referer" || k == "Accept" ||
            k == "Content-Type")
            out.push_back(k);
    return out;
}

TEST(PortalClient, UrlsHeadersAndQuery) {
    FakePortal fake;
    fake.set_students({FakePortal::student_record(1, "An")}, 1);
    fake.set_classes({});
    fake.set_courses(42, {});
    // The body comes back below as the raw text "[]", so the dashboard call leaves parsing to its
    // caller.
    fake.set_dashboard(42, 7, reply(200, "[]"));
    // Trailing slashes of the base are dropped; paths always begin with "/".
    portal::Client client(fake.base_url() + "//", "https://qldt.school.example");
    const auto ctx = portal::Context::none();

    auto students = client.GetStudents(ctx, " tok en ", 2, 100);
    ASSERT_TRUE(students) << students.error().message;
    ASSERT_TRUE(client.GetClassesBySystem(ctx, "t", 0));
    ASSERT_TRUE(client.GetClassCourses(ctx, "t", 42));
    auto dash = client.GetClassDashboard(ctx, "t", 42, 7);
    ASSERT_TRUE(dash);
    EXPECT_EQ(*dash, "[]");

    auto reqs = fake.requests();
    // The calls ran one after another, so the index of a request is the position of its call
    // above.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].target, "/api/students?page=2&pageSize=100");
    EXPECT_EQ(reqs[1].target, "/api/classes/system/0");
    EXPECT_EQ(reqs[2].target, "/api/courses/class/42");
    EXPECT_EQ(reqs[3].target, "/api/classes/dashboard/42/7");
    for (auto& r : reqs) EXPECT_EQ(r.method, "GET");
    // The token goes out exactly as given, blanks included.
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer  tok en ");
    EXPECT_EQ(reqs[0].header("Origin"), "https://qldt.school.example");
    // The Referer is the origin with a slash added.
    EXPECT_EQ(reqs[0].header("Referer"), "https://qldt.school.example/");
    EXPECT_EQ(reqs[0].header("Accept"), "application/json");
    EXPECT_EQ(own_headers(reqs[0]),
              (std::vector<std::string>{"Authorization", "Origin", "Referer", "Accept"}));

    // Without an origin neither Origin nor Referer is sent.
    portal::Client plain(fake.base_url(), "");
    // Drops the requests recorded so far, so that at(0) below is the one from the second client.
    // The canned class answer has to survive this.
    fake.http().clear();
    ASSERT_TRUE(plain.GetClassesBySystem(ctx, "t", 0));
    EXPECT_EQ(own_headers(fake.requests().at(0)),
              (std::vector<std::string>{"Authorization", "Accept"}));
}

TEST(PortalClient, SaveAttendanceGivesBodyAndStatusWithTheError) {
    FakePortal fake;
    // Routes are registered without the /api prefix that base_url() carries; the recorded target
    // further down includes it.
    fake.on("POST", "/attendance", reply(422, R"({"message":"invalid period"})"));
    portal::Client client(fake.base_url(), "https://o.example");
    portal::AttendancePayload p;
    p.users_id = 9;
    p.courses_id = 3;
    p.period = 2;
    p.students = {{100, 4}};
    p.class_id = 77;
    p.date = "2025-03-04";
    // Unlike the GET calls, this one returns status and body beside an optional error, so a
    // refusal keeps the portal's own answer for the caller.
    auto r = client.SaveAttendance(portal::Context::none(), "tok", p);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, R"({"message":"invalid period"})");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message, R"(qldt attendance post 422: {"message":"invalid period"})");

    auto req = fake.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/attendance");
    // Compared with the encoder's own output: this proves that the encoded payload is sent
    // unchanged, not what the encoding looks like.
    EXPECT_EQ(req.body, portal::EncodeAttendancePayload(p));
    // Content-Type comes first on a POST; the other four keep the order they have on a GET.
    EXPECT_EQ(own_headers(req), (std::vector<std::string>{"Content-Type", "Authorization", "Origin",
                                                          "Referer", "Accept"}));
    EXPECT_EQ(req.header("Content-Type"), "application/json");

    // Registering the route again replaces the 422 answer. A 201 counts as success, and a body
    // that is not JSON is handed back untouched.
    fake.on("POST", "/attendance", reply(201, "saved"));
    r = client.SaveAttendance(portal::Context::none(), "tok", p);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, "saved");
}

TEST(PortalClient, HttpErrorsCarryStatusAndBody) {
    FakePortal fake;
    fake.on("GET", "/classes/system/0", reply(500, "exploded"));
    fake.on("GET", "/courses/class/5", reply(401, "no"));
    fake.on("GET", "/classes/dashboard/5/6", reply(503, "busy"));
    // With an empty body the message still ends in a colon and a blank, as checked below.
    fake.on("GET", "/students", reply(502, ""));
    portal::Client client(fake.base_url(), "");
    const auto ctx = portal::Context::none();
    // The texts differ by call: the class list and dashboard messages name the full path with its
    // ids, while those for courses and students give a bare word.
    EXPECT_EQ(client.GetClassesBySystem(ctx, "t", 0).error().message,
              "qldt classes/system/0 http 500: exploded");
    EXPECT_EQ(client.GetClassCourses(ctx, "t", 5).error().message, "qldt courses http 401: no");
    EXPECT_EQ(client.GetClassDashboard(ctx, "t", 5, 6).error().message,
              "qldt classes/dashboard/5/6 http 503: busy");
    EXPECT_EQ(client.GetStudents(ctx, "t", 1, 100).error().message, "qldt students http 502: ");
    // 2xx answers that fail their checks.
    fake.on("GET", "/students", reply(200, R"({"statusCode":200,"data":[],"page":1})"));
    // The page field has to be a JSON string, so the number 1 fails the whole answer although the
    // HTTP status is 200.
    EXPECT_EQ(client.GetStudents(ctx, "t", 1, 100).error().message,
              "json: cannot unmarshal number 1 into field StudentsResponse.page of type string");
    // The HTTP status is 200 but the body's own statusCode is 401, which the client reports as an
    // invalid token together with the body's message.
    fake.on("GET", "/courses/class/5", reply(200, R"({"statusCode":401,"message":"jwt expired"})"));
    EXPECT_EQ(client.GetClassCourses(ctx, "t", 5).error().message,
              "qldt token invalid: jwt expired");
}

TEST(PortalClient, TransportFailuresDeadlinesAndTimeouts) {
    // Nothing is expected to listen on this port, so the connection itself fails.
    const int closed = free_port();
    portal::Client nowhere("http://127.0.0.1:" + std::to_string(closed) + "/api", "");
    auto r = nowhere.GetClassesBySystem(portal::Context::none(), "t", 0);
    ASSERT_FALSE(r);
    // Only the start is compared, since the rest of the text depends on how the connection failed.
    EXPECT_TRUE(r.error().message.starts_with("Get \"http://127.0.0.1:" + std::to_string(closed) +
                                              "/api/classes/system/0\": "))
        << r.error().message;

    // The constructor accepts the bad address; the failure shows up as an ordinary error from the
    // first call.
    portal::Client malformed("::not a url", "");
    EXPECT_FALSE(malformed.GetClassesBySystem(portal::Context::none(), "t", 0));

    FakePortal fake;
    // The answer takes 1500ms, well over the 200ms limits used below, so a limit has to end the
    // call first.
    fake.on("GET", "/classes/system/0", [](const RecordedRequest&) {
        std::this_thread::sleep_for(1500ms);
        return reply(200, R"({"data":[]})");
    });
    portal::Client client(fake.base_url(), "");
    // A deadline already past fails at once, without a request.
    auto past = portal::Context{portal::Clock::now() - 1s};
    r = client.GetClassesBySystem(past, "t", 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.ends_with("context deadline exceeded"));
    // Has to stand before the next call, which does reach the portal.
    EXPECT_TRUE(fake.requests().empty());
    // The caller's deadline binds before the client's time-out ...
    r = client.GetClassesBySystem(portal::Context::with_timeout(200ms), "t", 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.ends_with("context deadline exceeded")) << r.error().message;
    // ... and the client's own time-out without one.
    portal::Client impatient(fake.base_url(), "", 200ms);
    // The context has no deadline, so only the 200ms given to the constructor can end this call.
    // The error text differs from the deadline's, which tells the two cases apart.
    r = impatient.GetClassesBySystem(portal::Context::none(), "t", 0);
    ASSERT_FALSE(r);
    // Leaving out the first letter matches both "Timed out" and "timed out".
    EXPECT_NE(r.error().message.find("imed out"), std::string::npos) << r.error().message;
}

TEST(PortalClient, TokenWithLineBreakIsNeverSent) {
    FakePortal fake;
    // The portal would answer this call, so a failure can only come from the token. Sent as it is,
    // the line break would start a header line of its own.
    fake.set_classes({});
    portal::Client client(fake.base_url(), "");
    auto r = client.GetClassesBySystem(portal::Context::none(), "tok\r\nX-Injected: 1", 0);
    EXPECT_FALSE(r);
    EXPECT_TRUE(fake.requests().empty());
}

TEST(PortalClient, ConcurrentCallsShareOneClient) {
    FakePortal fake;
    fake.set_courses(1, json::array{json::object{{"id", 3}, {"name", "x"}}});
    portal::Client client(fake.base_url(), "");
    std::vector<std::thread> threads;
    // Atomic because four threads add to it. The threads only count, and the check is made after
    // they are joined.
    std::atomic<int> ok{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // 4 threads with 25 calls give the 100 expected below. An error, or an answer without
            // exactly one course, leaves the total short.
            for (int i = 0; i < 25; ++i)
                if (auto r = client.GetClassCourses(portal::Context::none(), "t", 1);
                    r && r->data.size() == 1)
                    ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 100);
}

}  // namespace
