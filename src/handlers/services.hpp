// The long-lived objects built at start-up and shared by every request.
// Handler factories and the ticker take this, not a list of arguments.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "accounts/access.hpp"
#include "accounts/throttles.hpp"
#include "agent/policy_cache.hpp"
#include "agent/presence_writer.hpp"
#include "agent/status_reader.hpp"
#include "core/change_hook.hpp"
#include "core/task_pool.hpp"
#include "db/database.hpp"
#include "mail/mail.hpp"
#include "mail/outbox.hpp"
#include "realtime/hub.hpp"

namespace tavrin::portal {
class Client;
}
namespace tavrin::realtime {
class WsHub;
}
namespace tavrin::sync {
class ClassesSyncJob;
class StudentsSyncJob;
}  // namespace tavrin::sync

namespace tavrin::handlers {

// What operators ask of the running server besides the routes: readiness,
// metrics, and the figures the ticker keeps for them.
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
    // Whether this instance holds the ticker's lease, so runs the work.
    std::atomic<bool> ticker_lease_held{false};
    std::atomic<std::uint64_t> scheduled_papers_sent{0};
    // Screen-view audit writes dropped (database down or queue full).
    std::atomic<std::uint64_t> screen_view_writes_lost{0};
};

struct Services {
    // The request pool.
    db::Database& db;
    // Background jobs and the ticker: a small budget of their own, so a
    // long sync run can never take the connections requests need.
    db::Database& background_db;
    const mail::Config& mail;
    mail::Outbox& outbox;
    // Outbound calls that a request waits for (portal, GitHub): they run
    // here and answer through http::later, holding no request worker.
    TaskPool& outbound;
    // The training portal: one client (its connection cache shared by every
    // caller) and the two mirroring jobs, which run on threads of their own
    // against background_db.
    const portal::Client& portal;
    sync::ClassesSyncJob& classes_sync;
    sync::StudentsSyncJob& students_sync;
    // What the agent paths read about a student besides presence.
    agent::PolicyCache& agent_cache;
    // Told by every write to memberships, timetables, app lists, class
    // lists and exam rooms; it drops the agent cache.
    const ChangeHook& policy_changed;
    // Told by every write to attendance records; it drops the class's
    // records kept for the agents' status poll.
    const ClassChangeHook& attendance_changed;
    // The one writer of presence reports (group commit).
    agent::PresenceWriter& presence;
    // Status polls that read the database, read together under load.
    agent::StatusReader& status_reader;
    // Open sockets: who is online, and live pushes to students and staff.
    realtime::Hub& hub;
    // Whether staff tokens may still be used (the guard and teacher
    // sockets), cached for a few seconds; password changes drop entries.
    accounts::TokenPolicyCache& staff_tokens;
    // Bounds on sign-in, reset and provisioning requests.
    accounts::Throttles& throttles;
    // Readiness and metrics.
    Operations& operations;
};

}  // namespace tavrin::handlers
