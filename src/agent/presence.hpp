// Presence reports: each adds its seconds to the record of the student, the
// class and period resolved at arrival, and the agent's date. Reports for
// one record may arrive together from a busy lab; every one of them counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// The record a report adds to.
struct PresenceKey {
    std::int64_t student = 0, klass = 0;
    std::string date;
    std::int64_t period = 0;
    bool operator==(const PresenceKey&) const = default;
};

// The record of a report: the class and period resolved from the student's
// timetable at `now`, else the agent's class and period 1; none (class 0)
// when neither names a class.
PresenceKey presence_key(const attendance::StudentTimetable& timetable,
                         const PresenceReport& report, Time now);

// --- Group commit -----------------------------------------------------------
//
// Reports that arrive together are written in one transaction: the records
// they add to are read and locked, each report is applied in arrival order,
// and one multi-row insert-or-update stores the result. Every report answers
// the record as it stood right after that report, exactly as if the reports
// had been written one after the other.

struct BatchItem {
    PresenceKey key;
    const PresenceReport* report = nullptr;
    Time stamp;  // the report's instant, to the millisecond
};

// What one transaction writes and answers.
struct BatchPlan {
    struct Row {
        models::StudentSession after;  // the record after the batch; id 0 while it is new
        bool fresh = false;            // created by this batch
        std::int64_t add_online = 0, add_offline = 0;  // the batch's sum
    };
    std::vector<Row> rows;  // one per record, in order of first report
    // Per report: its row, and the record as it stood right after it.
    std::vector<std::size_t> row_of;
    std::vector<models::StudentSession> answers;
    // A total or a sum left the 64-bit range: the database will refuse some
    // report of the batch, and only that one, so the batch is written one
    // report at a time.
    bool overflow = false;
};

// `found` holds the stored records of the batch's keys (any order). Pure.
BatchPlan plan_batch(const std::vector<BatchItem>& items,
                     const std::vector<models::StudentSession>& found);

// Whether a report may share a batch: its date must compare in the database
// exactly as its bytes do (the key column's collation ignores case and
// trailing blanks), and fit the column.
bool batchable(const PresenceReport& report);

// Writes the batch (retrying a transaction that lost a lock cycle) and
// answers every item, in order. When the database refuses the batch itself
// (a value out of range, say) each report is written on its own, so each
// gets the answer it would have had alone; when the database is unreachable
// every report gets the failure it would have had alone.
std::vector<PresenceOutcome> write_batch(db::Database& db, const std::vector<BatchItem>& items);

// The avatar side notes of a batch, one statement: the last avatar given per
// student. A failed write does not stop the reports: the avatar is a side
// note, and shows only as the older one until the next report.
void write_avatars(db::Database& db, const std::vector<const PresenceReport*>& reports);

}  // namespace tavrin::agent
