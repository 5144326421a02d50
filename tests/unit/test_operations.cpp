// Metrics in process: who may read them, which route a request is counted
// under, and the histogram's series.
#include <gtest/gtest.h>

#include <string>

#include "handlers/operations.hpp"
#include "http/app.hpp"
#include "http/metrics.hpp"

using namespace tavrin;
using namespace std::chrono_literals;

namespace {

TEST(MetricsAccess, LoopbackAlwaysOthersOnlyWithTheToken) {
    using handlers::MetricsAccess;
    struct Case {
        const char* remote;
        const char* authorization;
        const char* token;
        MetricsAccess want;
    };
    // Loopback peers pass without a header. Other peers are forbidden while no token is
    // configured, and unauthorized when one is but the header does not match. The scheme is
    // compared without regard to case, the token exactly: a shorter, longer or differently cased
    // one is refused. The 1127.0.0.1 row rules out a search for 127 anywhere in the address.
    const Case cases[] = {
        {"127.0.0.1", "", "", MetricsAccess::allowed},
        {"127.8.9.10", "", "", MetricsAccess::allowed},
        {"::1", "", "", MetricsAccess::allowed},
        {"::ffff:127.0.0.1", "", "", MetricsAccess::allowed},
        {"10.0.0.5", "", "", MetricsAccess::forbidden},
        // No token configured: a bearer of anything is still refused.
        {"10.0.0.5", "Bearer ", "", MetricsAccess::forbidden},
        {"10.0.0.5", "", "s3cret", MetricsAccess::unauthorized},
        {"10.0.0.5", "Bearer s3cret", "s3cret", MetricsAccess::allowed},
        {"10.0.0.5", "bearer s3cret", "s3cret", MetricsAccess::allowed},
        {"10.0.0.5", "Bearer s3cre", "s3cret", MetricsAccess::unauthorized},
        {"10.0.0.5", "Bearer s3cret2", "s3cret", MetricsAccess::unauthorized},
        {"10.0.0.5", "Bearer S3cret", "s3cret", MetricsAccess::unauthorized},
        {"10.0.0.5", "Basic s3cret", "s3cret", MetricsAccess::unauthorized},
        {"10.0.0.5", "s3cret", "s3cret", MetricsAccess::unauthorized},
        {"1127.0.0.1", "", "", MetricsAccess::forbidden},
    };
    for (const auto& c : cases)
        EXPECT_EQ(handlers::metrics_access(c.remote, c.authorization, c.token), c.want)
            << c.remote << " [" << c.authorization << "] token " << c.token;
}

// Fills path and target alike and sets no headers, so the request counts as one without
// credentials.
http::Request make(std::string method, std::string path) {
    http::Request r;
    r.method = std::move(method);
    r.path = path;
    r.target = path;
    return r;
}

// The label is the pattern of the route that answered, or would have
// answered when a middleware refused first; nothing for no route at all.
TEST(RouteFigures, RequestsAreLabelledByThePatternThatAppliesTo) {
    http::App app;
    auto& r = app.router();
    r.get(
        "/api/health", [](http::Request&) { return http::ok(); }, http::kInline);
    r.use("/api", [](http::Request& req) -> std::optional<http::Response> {
        // Requests from make() carry no Authorization header, so those that reach this middleware
        // get a 401. Returning nullopt would let the request go on to its route.
        if (req.header("Authorization").empty()) return http::error(401, "no");
        return std::nullopt;
    });
    r.get("/api/classes/:rkId", [](http::Request&) { return http::ok(); });
    r.post("/api/classes/:rkId", [](http::Request&) { return http::ok(); });

    struct Case {
        const char* method;
        const char* path;
        const char* want;  // nullptr: unmatched
    };
    const Case cases[] = {
        {"GET", "/api/health", "/api/health"},
        {"GET", "/api/classes/42", "/api/classes/:rkId"},  // refused by the middleware
        {"POST", "/api/classes/42", "/api/classes/:rkId"},
        {"DELETE", "/api/classes/42", nullptr},  // refused, and no DELETE route
        {"GET", "/api/nowhere", nullptr},
        {"GET", "/elsewhere", nullptr},
    };
    for (const auto& c : cases) {
        auto req = make(c.method, c.path);
        app.handle(req);
        // Read after handle() has run, which attaches the figures to the request. In the unmatched
        // branch label() is evaluated only when the expectation fails, that is, when figures is
        // set.
        if (c.want) {
            ASSERT_TRUE(req.figures) << c.method << " " << c.path;
            EXPECT_EQ(req.figures->label(), c.want) << c.method << " " << c.path;
        } else {
            EXPECT_FALSE(req.figures)
                << c.method << " " << c.path << " got " << req.figures->label();
        }
    }
}

TEST(RouteFigures, SlotsKeepLabelsBounded) {
    using F = http::RouteFigures;
    // Clients choose the method text, so unknown methods share one slot; otherwise they could
    // create any number of series.
    EXPECT_EQ(F::kMethods[F::method_slot("PATCH")], "PATCH");
    EXPECT_EQ(F::kMethods[F::method_slot("BREW")], "OTHER");
    EXPECT_EQ(F::kMethods[F::method_slot("get")], "OTHER");  // methods are case-sensitive
    // A status without a slot of its own falls back to its class, as 418 does to 4xx. The
    // out-of-range 0 is counted as 5xx.
    const std::pair<int, const char*> statuses[] = {
        {200, "200"}, {404, "404"}, {503, "503"}, {418, "4xx"},
        {299, "2xx"}, {599, "5xx"}, {101, "101"}, {0, "5xx"},
    };
    for (auto [status, label] : statuses)
        EXPECT_EQ(F::status_label(F::status_slot(status)), label) << status;
}

TEST(RouteFigures, HistogramIsCumulativeWithBoundsInclusive) {
    http::RouteFigures f("/x");
    // Four samples give bucket counts that rise 1, 2, 2, 3, 3, 4 over the bounds checked below.
    // The sum is 0.0005 + 0.000501 + 2 + 3600 = 3602.001001 seconds.
    f.record("GET", 200, 500us);  // exactly the first bound
    f.record("GET", 200, 501us);  // just above it
    f.record("GET", 500, 2s);     // 2.5
    f.record("GET", 200, 3600s);  // above every bound
    std::string out;
    http::write_request_series(out, f, true);
    // The added line break pins the end of the number, so an expected 1 does not match 10. The
    // lambda refers to out, so it also sees the text written after the clear.
    auto has = [&](const std::string& line) {
        EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\n" << out;
    };
    // Left without a closing brace so that le or status can follow.
    const std::string l = R"(route="/x",method="GET")";
    has("tavrin_http_request_duration_seconds_bucket{" + l + R"(,le="0.0005"} 1)");
    has("tavrin_http_request_duration_seconds_bucket{" + l + R"(,le="0.001"} 2)");
    has("tavrin_http_request_duration_seconds_bucket{" + l + R"(,le="1"} 2)");
    has("tavrin_http_request_duration_seconds_bucket{" + l + R"(,le="2.5"} 3)");
    has("tavrin_http_request_duration_seconds_bucket{" + l + R"(,le="60"} 3)");
    has("tavrin_http_request_duration_seconds_bucket{" + l + R"(,le="+Inf"} 4)");
    has("tavrin_http_request_duration_seconds_count{" + l + "} 4");
    has("tavrin_http_request_duration_seconds_sum{" + l + "} 3602.001001");

    // Cleared so that the checks below look at the second output alone. The counter is split by
    // status, three of 200 and one of 500, while the histogram above joins all four.
    out.clear();
    http::write_request_series(out, f, false);
    has("tavrin_http_requests_total{" + l + R"(,status="200"} 3)");
    has("tavrin_http_requests_total{" + l + R"(,status="500"} 1)");
}

TEST(MetricsText, LabelValuesAreEscaped) {
    std::string out;
    // The function adds the surrounding quotes itself. The line break becomes a backslash and an
    // n, which keeps a series on one line.
    http::append_label_value(out, "a\"b\\c\nd");
    EXPECT_EQ(out, R"("a\"b\\c\nd")");
}

}  // namespace
