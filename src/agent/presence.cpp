#include "agent/presence.hpp"

#include "agent/policy.hpp"
#include "agent/unicode_text.hpp"
#include "attendance/rules.hpp"
#include "attendance/timetable.hpp"
#include "db/record.hpp"
#include "db/select_list.hpp"
#include "db/update.hpp"
#include "portal/avatar.hpp"

namespace tavrin::agent {

using models::StudentSession;

namespace {

// MariaDB error numbers of a transaction the server rolled back to break a
// lock cycle or a lock wait: nothing of it remains, so it may run again.
constexpr unsigned kDeadlock = 1213;
constexpr unsigned kLockWaitTimeout = 1205;
constexpr int kAttempts = 4;

bool retryable(unsigned code) {
    return code == kDeadlock || code == kLockWaitTimeout;
}

// Creates the record or adds to its totals, atomically: simultaneous reports
// for one record all count.
constexpr std::string_view kAddSql =
    "INSERT INTO student_sessions (created_at, updated_at, student_rk_id, class_rk_id, "
    "session_date, period, online_seconds, offline_seconds, wifi_ssids, last_active_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE "
    "online_seconds = COALESCE(online_seconds, 0) + VALUES(online_seconds), "
    "offline_seconds = COALESCE(offline_seconds, 0) + VALUES(offline_seconds), "
    "last_active_at = VALUES(last_active_at), updated_at = VALUES(updated_at)";

const std::string& select_sql(bool lock) {
    static const std::string base = [] {
        return "SELECT " + db::select_list(StudentSession::table()) +
               " FROM student_sessions WHERE student_rk_id = ? AND class_rk_id = ? AND "
               "session_date = ? AND period = ?";
    }();
    static const std::string locked = base + " FOR UPDATE";
    return lock ? locked : base;
}

struct Key {
    std::int64_t student, klass;
    std::string date;
    std::int64_t period;
    db::Params params() const { return {student, klass, date, period}; }
};

// One attempt. With an SSID to merge, the add, the read and the merge share
// one transaction and the row stays locked from the add on, so an append
// made by a simultaneous report is never lost.
template <class Conn>
PresenceOutcome add_and_read(Conn& c, const Key& k, const PresenceReport& r, Time stamp,
                             bool merge) {
    PresenceOutcome out;
    auto added = c.exec(kAddSql, {stamp, stamp, k.student, k.klass, k.date, k.period,
                                  r.add_online_seconds, r.add_offline_seconds, r.wifi_ssid, stamp});
    if (!added) return {PresenceFailure::create, added.error().message, added.error().code, {}};
    auto rows = c.query(select_sql(merge), k.params());
    if (!rows) return {PresenceFailure::lookup, rows.error().message, rows.error().code, {}};
    if (rows->empty()) return {PresenceFailure::lookup, "record not found", 0, {}};
    out.session = db::from_row<StudentSession>(rows->rows[0]);
    // A fresh record already holds the SSID as sent.
    bool inserted = added->affected_rows == 1;
    if (merge && !inserted) {
        if (auto merged = merge_ssid_list(out.session.wifi_ssids, r.wifi_ssid)) {
            auto upd = c.exec("UPDATE student_sessions SET wifi_ssids = ? WHERE id = ?",
                              {*merged, out.session.id});
            if (!upd) return {PresenceFailure::update, upd.error().message, upd.error().code, {}};
            out.session.wifi_ssids = std::move(*merged);
        }
    }
    return out;
}

}  // namespace

PresenceOutcome record_presence(db::Database& db, PolicyCache& cache, const PresenceReport& report,
                                Time now) {
    auto timetable = cache.timetable(db, report.student_rk_id, now);
    auto resolved = attendance::resolve_active_class(timetable.classes, timetable.active_slots,
                                                     attendance::scheduleDayIndex(now),
                                                     attendance::minute_of_day(now));
    Key key{report.student_rk_id,
            resolved.class_rk_id > 0 ? resolved.class_rk_id : report.class_rk_id,
            report.session_date, resolved.period > 0 ? resolved.period : 1};
    if (key.klass == 0) return {PresenceFailure::no_class, {}, 0, {}};

    // The avatar is a side note of the report: a failed write does not stop
    // it, and shows only as the older avatar until the next report.
    if (auto avatar = portal::NormalizeAvatarURL(report.avatar); !avatar.empty())
        (void)db::update_columns(db, "students", {{"avatar", avatar}}, "rk_id = ?",
                                 {report.student_rk_id});

    const Time stamp = round_ms(now);
    const bool merge = !report.wifi_ssid.empty();
    PresenceOutcome out;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (!merge) {
            out = add_and_read(db, key, report, stamp, false);
        } else {
            auto done = db.transaction([&](db::Connection& c) -> Status {
                out = add_and_read(c, key, report, stamp, true);
                if (out.failure != PresenceFailure::none) return Error{out.detail, out.code};
                return {};
            });
            if (!done && out.failure == PresenceFailure::none)
                out = {PresenceFailure::update, done.error().message, done.error().code, {}};
        }
        // A report that lost a lock cycle was rolled back whole: run it again.
        if (out.failure == PresenceFailure::none || !retryable(out.code)) return out;
    }
    return out;
}

}  // namespace tavrin::agent
