// Presence reports: each adds its seconds to the record of the student, the
// class and period resolved at arrival, and the agent's date. Reports for
// one record may arrive together from a busy lab; every one of them counts.
#pragma once

#include <cstdint>
#include <string>

#include "agent/policy_cache.hpp"
#include "core/time.hpp"
#include "db/database.hpp"
#include "models/attendance.hpp"

namespace tavrin::agent {

struct PresenceReport {
    std::int64_t student_rk_id = 0;
    std::int64_t class_rk_id = 0;  // the agent's guess, used when none resolves
    std::string session_date;
    std::int64_t add_online_seconds = 0;
    std::int64_t add_offline_seconds = 0;
    std::string wifi_ssid;
    std::string avatar;
};

enum class PresenceFailure { none, no_class, lookup, create, update };
struct PresenceOutcome {
    PresenceFailure failure = PresenceFailure::none;
    std::string detail;
    unsigned code = 0;  // the database's error number, when it failed
    models::StudentSession session;
};

PresenceOutcome record_presence(db::Database& db, PolicyCache& cache, const PresenceReport& report,
                                Time now = tavrin::now());

}  // namespace tavrin::agent
