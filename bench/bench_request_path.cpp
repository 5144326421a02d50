// The CPU work on the path of every request, without the network or the
// database: routing through the full table, staff token checks, record JSON.
//
//   cmake -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCH=ON -DTAVRIN_TESTS=OFF
//   ninja -C build-bench bench_request_path && build-bench/bench/bench_request_path
#include <benchmark/benchmark.h>

#include <boost/json/serialize.hpp>

#include <cstdlib>

#include "auth/token.hpp"
#include "db/record.hpp"
#include "http/app.hpp"
#include "http/json_body.hpp"
#include "models/exams.hpp"
#include "models/staff.hpp"

using namespace tavrin;

namespace {

// A table shaped like the real one: ~110 routes behind a prefix guard.
http::App make_app() {
    http::App app;
    auto& r = app.router();
    r.use("/ws", http::websocket_guard);
    for (int i = 0; i < 22; ++i)
        r.get("/api/public/item" + std::to_string(i), [](http::Request&) { return http::ok(); });
    r.use("/api", [](http::Request&) -> std::optional<http::Response> { return std::nullopt; });
    for (int i = 0; i < 90; ++i)
        r.get("/api/area" + std::to_string(i) + "/:id/things",
              [](http::Request&) { return http::ok(); });
    r.static_files("/", "/nonexistent");
    return app;
}

void BM_DispatchLastRoute(benchmark::State& state) {
    auto app = make_app();
    for (auto _ : state) {
        http::Request req;
        req.method = "GET";
        req.path = "/api/area89/12345/things";
        benchmark::DoNotOptimize(app.handle(req));
    }
}
BENCHMARK(BM_DispatchLastRoute);

void BM_ParseStaffToken(benchmark::State& state) {
    setenv("JWT_SECRET", "bench-secret", 1);
    auto token = *auth::IssueToken(42, "teacher@school.edu.vn");
    for (auto _ : state) benchmark::DoNotOptimize(auth::ParseToken(token));
}
BENCHMARK(BM_ParseStaffToken);

void BM_RecordToJson(benchmark::State& state) {
    models::ExamRoom room;
    room.id = 7;
    room.name = "Kiểm tra giữa kỳ";
    room.start_time = now();
    room.end_time = now();
    room.created_at = now();
    room.updated_at = now();
    room.allowed_apps = "code,chrome";
    for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(db::to_json(room)));
}
BENCHMARK(BM_RecordToJson);

void BM_DecodeLoginBody(benchmark::State& state) {
    http::Request req;
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = R"({"email":"teacher@school.edu.vn","password":"correct horse battery"})";
    for (auto _ : state) {
        auto body = http::JsonBody::parse(req);
        std::string email, password;
        benchmark::DoNotOptimize(body->get("email", email) && body->get("password", password));
    }
}
BENCHMARK(BM_DecodeLoginBody);

}  // namespace
