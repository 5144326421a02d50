// The HTTP layer in process: routing rules, request decoding, fault recovery
// and that a slow handler does not hold up other requests.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "http/app.hpp"
#include "http/disposition.hpp"
#include "http/json_body.hpp"
#include "http/server.hpp"
#include "support/http_client.hpp"

using namespace tavrin;
using namespace std::chrono_literals;

namespace {

// The path is copied, not moved, because the target needs it again on the next line. The two are
// equal, so these requests carry no query string.
http::Request make(std::string method, std::string path) {
    http::Request r;
    r.method = std::move(method);
    r.path = path;
    r.target = path;
    return r;
}

// Entries are tried in the order of registration, middleware included, so moving a registration
// below can change which handler answers.
TEST(Router, ParametersCaseAndOrder) {
    http::Router r;
    std::vector<std::string> trail;
    // Returning no value passes the request on to the later entries; returning a response ends the
    // dispatch there, so the route is not reached.
    r.use("/api", [&](http::Request& req) -> std::optional<http::Response> {
        trail.push_back("mw");
        if (req.header("X-Stop") == "1") return http::error(401, "stop");
        return std::nullopt;
    });
    r.get("/api/classes/:rkId/students", [&](http::Request& req) {
        trail.push_back("route:" + std::string(req.param("rkId")));
        return http::ok();
    });
    r.get("/api/classes/schedules", [](http::Request&) { return http::plain(200, "schedules"); });
    r.get("/api/classes/:rkId", [](http::Request&) { return http::plain(200, "one"); });

    // Matching ignores letter case and a final slash, but the captured parameter keeps the case of
    // the request: "AbC", not "abc".
    auto req = make("GET", "/API/Classes/AbC/Students/");
    EXPECT_EQ(r.dispatch(req).status, 200);
    EXPECT_EQ(trail, (std::vector<std::string>{"mw", "route:AbC"}));

    // The literal route registered first wins over the parameter.
    auto sched = make("GET", "/api/classes/schedules");
    EXPECT_EQ(r.dispatch(sched).body, "schedules");

    auto stopped = make("GET", "/api/classes/1");
    // Added in lower case and read as "X-Stop", which also checks that header lookup ignores case.
    stopped.headers.emplace_back("x-stop", "1");
    EXPECT_EQ(r.dispatch(stopped).status, 401);

    // A middleware prefix matches whole segments only.
    trail.clear();
    // The empty trail matters as much as the 404: it shows that the middleware did not run for
    // "/apix".
    auto other = make("GET", "/apix");
    EXPECT_EQ(r.dispatch(other).status, 404);
    EXPECT_TRUE(trail.empty());

    // No HEAD route is registered; the GET route answers it. A POST to the same path gives 405
    // instead of 404, because the path is known and only the method is not.
    auto head = make("HEAD", "/api/classes/1");
    EXPECT_EQ(r.dispatch(head).status, 200);
    auto post = make("POST", "/api/classes/1");
    EXPECT_EQ(r.dispatch(post).status, 405);
}

TEST(App, FaultsBecomePlain500AndCorsHeadersAreAlwaysThere) {
    http::App app;
    app.router().get("/boom",
                     [](http::Request&) -> http::Response { throw std::runtime_error("kaboom"); });
    // An int does not derive from std::exception, so a handler catching only that type would let
    // it escape.
    app.router().get("/int", [](http::Request&) -> http::Response { throw 42; });
    auto req = make("GET", "/boom");
    auto res = app.handle(req);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "kaboom");
    EXPECT_EQ(res.content_type, "text/plain; charset=utf-8");
    auto req2 = make("GET", "/int");
    EXPECT_EQ(app.handle(req2).status, 500);
    EXPECT_TRUE(res.cors);
}

// Each field is read into a typed variable, and the returned flag tells whether the value was
// acceptable. Nothing is converted between types.
TEST(JsonBody, DecodingIsStrictAboutTypesAndContentType) {
    http::Request req = make("POST", "/x");
    // A media type with the "+json" suffix and a charset parameter is accepted like plain JSON.
    req.headers.emplace_back("Content-Type", "application/vnd.api+json; charset=utf-8");
    req.body = R"({"email":"a@b","n":3,"neg":-1,"flag":true,"nul":null,"frac":1.5,"extra":{}})";
    auto body = http::JsonBody::parse(req);
    ASSERT_TRUE(body);
    // Preset so that the null case can be seen to leave the variable untouched.
    std::string email, nul = "keep";
    std::uint64_t n = 0, neg = 0, frac = 0;
    bool flag = false;
    EXPECT_TRUE(body->get("email", email));
    EXPECT_EQ(email, "a@b");
    EXPECT_TRUE(body->get("n", n));
    EXPECT_EQ(n, 3u);
    // The target is unsigned and whole, so -1 is refused instead of wrapping to a huge number, and
    // 1.5 instead of being cut to 1.
    EXPECT_FALSE(body->get("neg", neg));
    EXPECT_FALSE(body->get("frac", frac));
    EXPECT_TRUE(body->get("flag", flag));
    // Null counts as success without a write, so a caller cannot tell it from a real value by the
    // flag alone.
    EXPECT_TRUE(body->get("nul", nul));
    EXPECT_EQ(nul, "keep");
    std::string wrong;
    EXPECT_FALSE(body->get("n", wrong));

    for (const char* ct : {"text/plain", "", "application/x-www-form-urlencoded"}) {
        // The copy keeps the valid body, so only the content type can cause the refusal.
        http::Request r2 = req;
        r2.headers = {{"Content-Type", ct}};
        EXPECT_FALSE(http::JsonBody::parse(r2)) << ct;
    }
    // "[]" and a lone string are valid JSON, but the top level must be an object.
    for (const char* text : {"", "[]", "{", "\"s\""}) {
        EXPECT_FALSE(http::JsonBody::parse_text(text)) << text;
    }
}

TEST(Server, KeepsServingAfterFaultsAndSlowHandlersDoNotBlockOthers) {
    http::App app;
    std::promise<void> release;
    // A shared future can be copied into the handler, which a plain future cannot.
    auto released = release.get_future().share();
    app.router().get("/slow", [released](http::Request&) {
        // The wait has a limit, so the handler returns even if the promise is not fulfilled.
        released.wait_for(10s);
        return http::plain(200, "slow");
    });
    app.router().get("/boom", [](http::Request&) -> http::Response {
        throw std::runtime_error("handler fault");
    });
    app.router().get("/fast", [](http::Request&) { return http::plain(200, "fast"); });

    http::ServerOptions opts;
    // Port 0 lets the system choose a free port; the real number can be read only after listen().
    opts.port = "0";
    opts.workers = 4;
    http::Server server(app, opts);
    ASSERT_TRUE(server.listen().ok());
    // run() occupies its thread until stop(), so it gets one of its own.
    std::thread runner([&] { server.run(); });
    std::string base = "http://127.0.0.1:" + std::to_string(server.bound_port());

    // The async policy is needed: a deferred call would not send the request until get().
    auto slow = std::async(std::launch::async, [&] { return test::Client(base).get("/slow"); });
    // Gives the slow request time to occupy a worker before the others are sent.
    std::this_thread::sleep_for(100ms);
    auto boom = test::Client(base).get("/boom");
    EXPECT_EQ(boom.status, 500);
    EXPECT_EQ(boom.body, "handler fault");
    auto fast = test::Client(base).get("/fast");
    EXPECT_EQ(fast.body, "fast");
    // Still pending here, which shows that both answers above came while the slow handler was
    // blocked.
    EXPECT_EQ(slow.wait_for(0ms), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(slow.get().body, "slow");

    // stop() has to come before join(), since run() would otherwise not return.
    server.stop();
    runner.join();
}

}  // namespace

namespace {

// The head check walks the entries in registration order, so the public route, placed before the
// guard, passes without credentials, while the private one behind it needs them.
TEST(Router, HeadChecksRunOnlyBeforeTheAnsweringRoute) {
    http::App app;
    auto& r = app.router();
    r.post("/api/public", [](http::Request&) { return http::ok(); });
    r.use(
        "/api",
        [](http::Request& req) -> std::optional<http::Response> {
            if (req.header("Authorization").empty()) return http::error(401, "Unauthorized");
            return std::nullopt;
        },
        http::kHeadGuard);
    r.post("/api/private", [](http::Request&) { return http::ok(); });

    auto pub = make("POST", "/api/public");
    EXPECT_EQ(app.check_head(pub, 0, false).resume_at, http::Router::kHeadPassed);
    auto anon = make("POST", "/api/private");
    auto refused = app.check_head(anon, 0, false);
    ASSERT_TRUE(refused.answer);
    EXPECT_EQ(refused.answer->status, 401);
    EXPECT_TRUE(refused.answer->cors);
    // An unknown path is also answered at the head stage, before a body would be needed; which
    // status it gets is not fixed here.
    auto unknown = make("POST", "/api/nowhere");
    EXPECT_TRUE(app.check_head(unknown, 0, false).answer);
    auto signed_in = make("POST", "/api/private");
    signed_in.headers.emplace_back("Authorization", "Bearer x");
    EXPECT_EQ(app.check_head(signed_in, 0, false).resume_at, http::Router::kHeadPassed);
}

}  // namespace

// The second argument goes in exactly as given, with its quotes, while the third is
// percent-encoded byte by byte: "Đ" is two bytes in UTF-8 and becomes %C4%90.
TEST(ContentDisposition, KeepsFilenameAndAddsTheEncodedName) {
    const struct {
        std::string_view type, filename, name, want;
    } cases[] = {
        {"attachment", "\"main.pdf\"", "main.pdf",
         "attachment; filename=\"main.pdf\"; filename*=UTF-8''main.pdf"},
        // Spaces are %20, never "+"; a quote, a semicolon and every byte of
        // a Vietnamese letter are encoded; the value characters stay.
        {"inline", "\"x\"", "Đề \"1\"; a+b~!.txt",
         "inline; filename=\"x\"; filename*=UTF-8''%C4%90%E1%BB%81%20%221%22%3B%20a+b~!.txt"},
        {"attachment", "\"\"", "50%/a\\b=c",
         "attachment; filename=\"\"; filename*=UTF-8''50%25%2Fa%5Cb%3Dc"},
    };
    for (auto& c : cases)
        EXPECT_EQ(http::content_disposition(c.type, c.filename, c.name), c.want) << c.name;
    // Without a given parameter the name is quoted with its quotes escaped.
    EXPECT_EQ(http::content_disposition("attachment", "Bài \"cuối\".zip"),
              "attachment; filename=\"Bài \\\"cuối\\\".zip\"; "
              "filename*=UTF-8''B%C3%A0i%20%22cu%E1%BB%91i%22.zip");
}
