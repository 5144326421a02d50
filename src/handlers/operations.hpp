// Readiness and metrics for operators and monitors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "handlers/services.hpp"
#include "http/app.hpp"
#include "realtime/ws_hub.hpp"

namespace tavrin::handlers {

// 200 {"ok":true} when the database answers a ping within 1 s, else 503.
// Blocking: runs on a worker.
http::Handler ReadyHandler(Services& s);

// The Prometheus text page: requests (from the route table's figures),
// pools, hub, sync jobs, ticker and process.
http::Handler MetricsHandler(Services& s, const http::App& app);

// Who may read the metrics: loopback clients always; others only with the
// configured bearer token (compared in constant time).
enum class MetricsAccess { allowed, forbidden, unauthorized };
MetricsAccess metrics_access(std::string_view remote_address, std::string_view authorization,
                             std::string_view token);
bool is_loopback_address(std::string_view address);

// Everything on the page but the request families, as plain values.
struct MetricsSnapshot {
    struct Job {
        std::string name;
        bool running = false;
        std::uint64_t rows_written = 0;
        std::string last_outcome;  // "none", "succeeded" or "failed"
    };
    std::vector<std::pair<std::string, db::PoolFigures>> pools;
    realtime::HubFigures hub;
    std::vector<Job> jobs;
    std::uint64_t ticker_runs = 0;
    bool ticker_lease_held = false;
    std::uint64_t scheduled_papers_sent = 0;
    std::uint64_t screen_view_writes_lost = 0;
    std::optional<std::uint64_t> resident_bytes;
    std::optional<std::uint64_t> open_descriptors;
};
void write_metrics(std::string& out, const MetricsSnapshot& m);

}  // namespace tavrin::handlers
