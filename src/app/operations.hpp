// What operators ask of the running server besides the routes: readiness,
// metrics, and the figures the ticker keeps for them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace tavrin::db {
class Database;
}
namespace tavrin::realtime {
class WsHub;
}

namespace tavrin::app {

struct Operations {
    // Readiness pings use a pool of their own (two connections, 1 s bounds),
    // so a request pool busy with slow work never reads as a database down.
    db::Database& probe_db;
    // The hub's figures (Services::hub is its Beast-free face).
    const realtime::WsHub& hub;
    // Scrapes from other hosts must bear this token; empty: loopback only.
    std::string metrics_token;
    // Kept by the ticker's routine.
    std::atomic<std::uint64_t> ticker_runs{0};
    std::atomic<std::uint64_t> scheduled_papers_sent{0};
    // Screen-view audit writes dropped (database down or queue full).
    std::atomic<std::uint64_t> screen_view_writes_lost{0};
};

}  // namespace tavrin::app
