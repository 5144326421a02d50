/*
 * Adds the seconds and SSIDs of presence reports to their stored records, alone or many in one
 * transaction. write_batch reads and locks the records, has plan_batch work out in memory the
 * final rows and what each report answers, then stores the rows with one insert-or-update. A batch
 * of one, one with too many distinct keys, or one the database refuses goes report by report
 * through write_single. Keys come from presence_key, and reports sharing a batch must pass
 * batchable first, because records are matched here by bytes. Calls share no state but the SQL
 * texts, built on first use. Avatars travel separately, through write_avatars.
 */
#include "agent/presence.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "agent/policy.hpp"
#include "agent/unicode_text.hpp"
#include "attendance/rules.hpp"
#include "attendance/timetable.hpp"
#include "db/lock_conflict.hpp"
#include "db/record.hpp"
#include "db/select_list.hpp"
#include "db/update.hpp"
#include "portal/avatar.hpp"

namespace tavrin::agent {

using models::StudentSession;

namespace {

// Total tries, the first included, for a lone report and for a batch alike.
constexpr int kAttempts = 4;

bool retryable(unsigned code) {
    return db::is_lock_conflict(code);
}

// The database answered and refused (as opposed to a connection that broke
// or timed out, where the outcome of the statement is unknown to us).
bool refused_by_database(unsigned code) {
    // Server errors lie in this range and client library errors start at 2000. Errors made in this
    // file carry code 0 and so never count as refused, which is why write_batch tracks those with
    // a flag of its own.
    return code >= 1000 && code < 2000 && !db::is_connection_error(code);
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

// Both texts are built once and live as long as the program, so the returned reference stays
// valid. The locking form makes sense only inside a transaction, since otherwise the lock ends
// with the statement.
const std::string& select_sql(bool lock) {
    static const std::string base = [] {
        return "SELECT " + db::select_list(StudentSession::table()) +
               " FROM student_sessions WHERE student_rk_id = ? AND class_rk_id = ? AND "
               "session_date = ? AND period = ?";
    }();
    static const std::string locked = base + " FOR UPDATE";
    return lock ? locked : base;
}

db::Params key_params(const PresenceKey& k) {
    return {k.student, k.klass, k.date, k.period};
}

// One attempt. With an SSID to merge, the add, the read and the merge share
// one transaction and the row stays locked from the add on, so an append
// made by a simultaneous report is never lost.
template <class Conn>
PresenceOutcome add_and_read(Conn& c, const PresenceKey& k, const PresenceReport& r, Time stamp,
                             bool merge) {
    PresenceOutcome out;
    auto added = c.exec(kAddSql, {stamp, stamp, k.student, k.klass, k.date, k.period,
                                  r.add_online_seconds, r.add_offline_seconds, r.wifi_ssid, stamp});
    if (!added) return {PresenceFailure::create, added.error().message, added.error().code, {}};
    // Reads the totals back rather than computing them, because the add happened inside the
    // database and its result is not known here.
    auto rows = c.query(select_sql(merge), key_params(k));
    if (!rows) return {PresenceFailure::lookup, rows.error().message, rows.error().code, {}};
    if (rows->empty()) return {PresenceFailure::lookup, "record not found", 0, {}};
    out.session = db::from_row<StudentSession>(rows->rows[0]);
    // A fresh record already holds the SSID as sent.
    bool inserted = added->affected_rows == 1;
    // MySQL counts one affected row for an insert and two when ON DUPLICATE KEY changed an
    // existing one. kAddSql leaves wifi_ssids out of its update list, so an existing record gets
    // its SSID only through this merge.
    if (merge && !inserted) {
        if (auto merged = merge_ssid_list(out.session.wifi_ssids, r.wifi_ssid)) {
            auto upd = c.exec("UPDATE student_sessions SET wifi_ssids = ? WHERE id = ?",
                              {*merged, out.session.id});
            // Inside the transaction this failure also undoes the add above, so the seconds are
            // not kept without their SSID.
            if (!upd) return {PresenceFailure::update, upd.error().message, upd.error().code, {}};
            out.session.wifi_ssids = std::move(*merged);
        }
    }
    return out;
}

PresenceOutcome write_single(db::Database& db, const PresenceKey& key, const PresenceReport& report,
                             Time stamp) {
    const bool merge = !report.wifi_ssid.empty();
    PresenceOutcome out;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // With no SSID there is no read-then-write to protect: the add is atomic as a single
        // statement, so no transaction is opened.
        if (!merge) {
            out = add_and_read(db, key, report, stamp, false);
        } else {
            auto done = db.transaction([&](db::Connection& c) -> Status {
                out = add_and_read(c, key, report, stamp, true);
                // Returning an error makes the transaction roll back, while `out` keeps which step
                // failed, something the error alone could not tell.
                if (out.failure != PresenceFailure::none) return Error{out.detail, out.code};
                return {};
            });
            // The steps inside went well but the commit failed, or the transaction never began.
            // Without this the report would be answered as stored.
            if (!done && out.failure == PresenceFailure::none)
                out = {PresenceFailure::update, done.error().message, done.error().code, {}};
        }
        // A report that lost a lock cycle was rolled back whole: run it again.
        if (out.failure == PresenceFailure::none || !retryable(out.code)) return out;
    }
    // Reached only when the last attempt also met a lock conflict; that conflict is the answer.
    return out;
}

// --- Batch statements ------------------------------------------------------
//
// Batch statements are prepared once per size and kept on the connection, so
// sizes are rounded up to a power of two and the tail is padded with copies
// of the last entry, each a no-op: a repeated key in a read, a repeated
// student in the avatar update, and a repeated record in the write with
// nothing to add and the same final values.

constexpr std::size_t kMaxBatch = 256;
// Tied to kMaxBatch: 2^8 = 256 is the last of nine sizes. Raising one without the other would let
// size_class return an index past the end of the statement arrays.
constexpr std::size_t kSizes = 9;  // 1, 2, 4, ... 256

// The smallest i with 2^i >= n: 1 gives 0, 5 gives 3 (a statement for 8), 256 gives 8. Callers
// keep n at 256 or below.
std::size_t size_class(std::size_t n) {
    std::size_t i = 0;
    while ((std::size_t{1} << i) < n) ++i;
    return i;
}

template <class Build>
std::array<std::string, kSizes> build_sizes(Build&& build) {
    std::array<std::string, kSizes> out;
    for (std::size_t i = 0; i < kSizes; ++i) out[i] = build(std::size_t{1} << i);
    return out;
}

// `more` brings its own separator, so n = 3 gives first, more, more. The first copy is written
// even for n = 0.
std::string repeat(std::string_view first, std::string_view more, std::size_t n) {
    std::string out(first);
    for (std::size_t i = 1; i < n; ++i) out += more;
    return out;
}

// `n` only picks the size: five keys get the text for eight, with 32 placeholders, so the
// parameters must come from keys_params for the same number of keys. A repeated key in the OR list
// does not return its row twice.
const std::string& select_many_sql(std::size_t n, bool lock) {
    static const auto build = [](bool locked) {
        return build_sizes([locked](std::size_t k) {
            constexpr std::string_view one =
                "(student_rk_id = ? AND class_rk_id = ? AND session_date = ? AND period = ?)";
            std::string sql = "SELECT " + db::select_list(StudentSession::table()) +
                              " FROM student_sessions WHERE " +
                              repeat(one, std::string(" OR ") + std::string(one), k);
            if (locked) sql += " FOR UPDATE";
            return sql;
        });
    };
    static const auto plain = build(false), locked = build(true);
    return (lock ? locked : plain)[size_class(n)];
}

// Unlike kAddSql this overwrites wifi_ssids, which is right only because plan_batch merged the
// list from rows still locked by the same transaction. The seconds are still added, so the
// parameters must carry the batch's sum and not the new total. created_at is missing from the
// update list, so an existing record keeps its own.
const std::string& insert_many_sql(std::size_t n) {
    static const auto all = build_sizes([](std::size_t k) {
        return "INSERT INTO student_sessions (created_at, updated_at, student_rk_id, "
               "class_rk_id, session_date, period, online_seconds, offline_seconds, wifi_ssids, "
               "last_active_at) VALUES " +
               repeat("(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", ", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", k) +
               " ON DUPLICATE KEY UPDATE "
               "online_seconds = COALESCE(online_seconds, 0) + VALUES(online_seconds), "
               "offline_seconds = COALESCE(offline_seconds, 0) + VALUES(offline_seconds), "
               "wifi_ssids = VALUES(wifi_ssids), last_active_at = VALUES(last_active_at), "
               "updated_at = VALUES(updated_at)";
    });
    return all[size_class(n)];
}

// Takes n pairs of student and avatar, then updated_at, then the n students again. The IN list
// matters: the CASE has no ELSE, so a student outside it would get a NULL avatar.
const std::string& avatars_sql(std::size_t n) {
    static const auto all = build_sizes([](std::size_t k) {
        return "UPDATE students SET avatar = CASE rk_id " +
               repeat("WHEN ? THEN ?", " WHEN ? THEN ?", k) +
               " END, updated_at = ? WHERE rk_id IN (" + repeat("?", ", ?", k) + ")";
    });
    return all[size_class(n)];
}

std::size_t padded(std::size_t n) {
    return std::size_t{1} << size_class(n);
}

// Needs at least one key, since size() - 1 would wrap on an empty list. Three keys fill four
// places, the fourth repeating the third.
db::Params keys_params(const std::vector<const PresenceKey*>& keys) {
    db::Params p;
    const std::size_t n = padded(keys.size());
    p.reserve(4 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const PresenceKey& k = *keys[std::min(i, keys.size() - 1)];
        p.insert(p.end(), {k.student, k.klass, k.date, k.period});
    }
    return p;
}

// Ten values per row, in the column order of insert_many_sql; the plan must have at least one row.
// With three rows the fourth tuple repeats the third with 0 seconds: it meets the record just
// written, adds nothing and sets the same values. updated_at and last_active_at can be
// dereferenced because plan_batch sets both on each row, while created_at is relied on only for
// fresh rows.
db::Params write_params(const BatchPlan& plan) {
    db::Params p;
    const std::size_t n = padded(plan.rows.size());
    p.reserve(10 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const bool pad = i >= plan.rows.size();
        const BatchPlan::Row& row = plan.rows[std::min(i, plan.rows.size() - 1)];
        const StudentSession& s = row.after;
        // created_at counts only when the row is new, and a new row's first
        // report stamped it.
        p.insert(p.end(),
                 {row.fresh ? *s.created_at : *s.updated_at, *s.updated_at, s.student_rk_id,
                  s.class_rk_id, s.session_date, s.period, pad ? 0 : row.add_online,
                  pad ? 0 : row.add_offline, s.wifi_ssids, *s.last_active_at});
    }
    return p;
}

// Compares the date byte by byte. That agrees with the database's own comparison only for dates
// that batchable accepts.
bool same_key(const StudentSession& s, const PresenceKey& k) {
    return s.student_rk_id == k.student && s.class_rk_id == k.klass && s.period == k.period &&
           s.session_date == k.date;
}

// How a report fails when its batch could not be written at `stage`: the
// failure its own write would have met at the same point.
enum class Stage { begin, read, write, reread, commit };
// Mirrors write_single: a report with an SSID runs in a transaction, whose own failure is reported
// as update, while one without starts with the add, hence create. The batch's first read has no
// counterpart in a lone write, which also begins with the add.
PresenceFailure failure_at(Stage stage, const PresenceReport& r) {
    const bool merge = !r.wifi_ssid.empty();
    switch (stage) {
        case Stage::begin:
        case Stage::commit:
            return merge ? PresenceFailure::update : PresenceFailure::create;
        case Stage::read:
        case Stage::write:
            return PresenceFailure::create;
        case Stage::reread:
            return PresenceFailure::lookup;
    }
    return PresenceFailure::create;
}

}  // namespace

PresenceKey presence_key(const attendance::StudentTimetable& timetable,
                         const PresenceReport& report, Time now) {
    auto resolved = attendance::resolve_active_class(timetable.classes, timetable.active_slots,
                                                     attendance::scheduleDayIndex(now),
                                                     attendance::minute_of_day(now));
    // Class and period fall back separately: a resolved class 7 without a period gives 7 and
    // period 1, and no resolved class with an agent's guess of 5 gives 5.
    return {report.student_rk_id,
            resolved.class_rk_id > 0 ? resolved.class_rk_id : report.class_rk_id,
            report.session_date, resolved.period > 0 ? resolved.period : 1};
}

// Replays the reports in order on in-memory copies. With 100 online seconds stored and reports of
// 30 and 20, the answers show 130 and 150, `after` ends at 150 and add_online at 50, the amount
// the insert statement adds.
BatchPlan plan_batch(const std::vector<BatchItem>& items,
                     const std::vector<StudentSession>& found) {
    BatchPlan plan;
    plan.row_of.reserve(items.size());
    plan.answers.reserve(items.size());
    for (const BatchItem& item : items) {
        const PresenceReport& r = *item.report;
        // The planned rows are searched before the stored ones, because a row already in the plan
        // carries the earlier reports of this batch.
        auto at = std::find_if(plan.rows.begin(), plan.rows.end(), [&](const BatchPlan::Row& row) {
            return same_key(row.after, item.key);
        });
        if (at == plan.rows.end()) {
            BatchPlan::Row row;
            auto stored = std::find_if(found.begin(), found.end(), [&](const StudentSession& s) {
                return same_key(s, item.key);
            });
            if (stored == found.end()) {
                // The first report creates the record with its values as sent.
                row.fresh = true;
                StudentSession& s = row.after;
                s.created_at = s.updated_at = s.last_active_at = item.stamp;
                s.student_rk_id = item.key.student;
                s.class_rk_id = item.key.klass;
                s.session_date = item.key.date;
                s.period = item.key.period;
                s.online_seconds = row.add_online = r.add_online_seconds;
                s.offline_seconds = row.add_offline = r.add_offline_seconds;
                s.wifi_ssids = r.wifi_ssid;
                // The row is moved away here, so the answer below is copied from the plan and not
                // from `row`.
                plan.rows.push_back(std::move(row));
                plan.row_of.push_back(plan.rows.size() - 1);
                plan.answers.push_back(plan.rows.back().after);
                continue;
            }
            row.after = *stored;
            plan.rows.push_back(std::move(row));
            // push_back may have moved the rows, so the iterator is taken anew.
            at = plan.rows.end() - 1;
        }
        StudentSession& s = at->after;
        // The single | is deliberate: || would stop at the first overflow and skip the remaining
        // additions. Once set, the flag stays set for the whole plan.
        plan.overflow |=
            __builtin_add_overflow(s.online_seconds, r.add_online_seconds, &s.online_seconds) |
            __builtin_add_overflow(s.offline_seconds, r.add_offline_seconds, &s.offline_seconds) |
            __builtin_add_overflow(at->add_online, r.add_online_seconds, &at->add_online) |
            __builtin_add_overflow(at->add_offline, r.add_offline_seconds, &at->add_offline);
        s.last_active_at = s.updated_at = item.stamp;
        if (auto merged = merge_ssid_list(s.wifi_ssids, r.wifi_ssid))
            s.wifi_ssids = std::move(*merged);
        plan.row_of.push_back(static_cast<std::size_t>(at - plan.rows.begin()));
        // A copy, so later reports on the same record do not change this answer.
        plan.answers.push_back(s);
    }
    return plan;
}

// Checks only length and characters, not that the date exists: an empty text passes, as does
// "9-9", while a letter or a blank does not.
bool batchable(const PresenceReport& report) {
    const auto& d = report.session_date;
    return d.size() <= 10 && std::all_of(d.begin(), d.end(),
                                         [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

std::vector<PresenceOutcome> write_batch(db::Database& db, const std::vector<BatchItem>& items) {
    std::vector<PresenceOutcome> out;
    out.reserve(items.size());
    auto one_by_one = [&] {
        out.clear();
        for (auto& item : items)
            out.push_back(write_single(db, item.key, *item.report, item.stamp));
        return out;
    };
    // Also catches the empty list, so the code below has at least two items and therefore at least
    // one key and one row.
    if (items.size() <= 1) return one_by_one();

    std::vector<const PresenceKey*> keys;
    // Keeps keys in order of first report, the same order in which plan_batch creates its rows.
    // keys[i] is thus the key of plan.rows[i], which the code below relies on.
    for (auto& item : items)
        if (std::none_of(keys.begin(), keys.end(), [&](auto* k) { return *k == item.key; }))
            keys.push_back(&item.key);
    // The limit counts distinct records, not reports: 1000 reports on 20 records still share one
    // transaction.
    if (keys.size() > kMaxBatch) return one_by_one();

    BatchPlan plan;
    Stage stage = Stage::begin;
    bool one_at_a_time = false;
    Status done;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        stage = Stage::begin;
        one_at_a_time = false;
        done = db.transaction([&](db::Connection& c) -> Status {
            // The locks taken here (on the records, and on the gaps where
            // new ones go) hold until the commit: nobody changes a record
            // between this read and the write below.
            stage = Stage::read;
            auto rows = c.query(select_many_sql(keys.size(), true), keys_params(keys));
            if (!rows) return rows.error();
            std::vector<StudentSession> found;
            found.reserve(rows->size());
            for (auto& row : rows->rows) found.push_back(db::from_row<StudentSession>(row));
            // Planned anew on each attempt, since a rolled back transaction gave up its locks and
            // the records may have changed since.
            plan = plan_batch(items, found);
            if (plan.overflow) {
                // The error rolls the transaction back before anything is written; the flag then
                // sends the reports out one by one.
                one_at_a_time = true;
                return Error{"out of range", 0};
            }
            stage = Stage::write;
            if (auto wrote = c.exec(insert_many_sql(plan.rows.size()), write_params(plan)); !wrote)
                return wrote.error();
            std::vector<const PresenceKey*> fresh;
            for (std::size_t i = 0; i < plan.rows.size(); ++i)
                if (plan.rows[i].fresh) fresh.push_back(keys[i]);
            if (!fresh.empty()) {
                stage = Stage::reread;
                // A new record's id is known only to the database, so it is read back by key. No
                // lock is asked for, because this transaction inserted the rows and holds them
                // until it commits.
                auto created = c.query(select_many_sql(fresh.size(), false), keys_params(fresh));
                if (!created) return created.error();
                std::vector<StudentSession> stored;
                for (auto& r : created->rows) stored.push_back(db::from_row<StudentSession>(r));
                for (std::size_t i = 0; i < plan.rows.size(); ++i) {
                    auto& row = plan.rows[i];
                    if (!row.fresh) continue;
                    auto it = std::find_if(stored.begin(), stored.end(),
                                           [&](auto& s) { return same_key(s, *keys[i]); });
                    if (it == stored.end()) {
                        one_at_a_time = true;
                        return Error{"record not found", 0};
                    }
                    row.after.id = it->id;
                    row.after.created_at = it->created_at;
                }
            }
            // Set last, so a failure seen with this stage came from the commit itself.
            stage = Stage::commit;
            return {};
        });
        if (done || !retryable(done.error().code)) break;
    }
    if (done) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            StudentSession answer = std::move(plan.answers[i]);
            const auto& row = plan.rows[plan.row_of[i]];
            // The answers were copied while planning, when a new record still had id 0, so each
            // answer on a fresh row gets the stored id and creation time now.
            if (row.fresh) {
                answer.id = row.after.id;
                answer.created_at = row.after.created_at;
            }
            out.push_back({PresenceFailure::none, {}, 0, std::move(answer)});
        }
        return out;
    }
    // The database refused the batch as a whole (or would have), and nothing
    // of it remains: one of the reports carries a value it will not store.
    // Alone, each report gets its own answer.
    if (one_at_a_time || (stage != Stage::commit && refused_by_database(done.error().code)))
        return one_by_one();
    // A failed commit ends here and is not written again: its outcome can be unknown, and a second
    // write could count the same seconds twice.
    for (auto& item : items)
        out.push_back(
            {failure_at(stage, *item.report), done.error().message, done.error().code, {}});
    return out;
}

void write_avatars(db::Database& db, const std::vector<const PresenceReport*>& reports) {
    std::vector<std::pair<std::int64_t, std::string>> last;  // per student, in first-seen order
    for (auto* r : reports) {
        auto avatar = portal::NormalizeAvatarURL(r->avatar);
        // A report without a usable avatar leaves any earlier one in place and never clears it.
        if (avatar.empty()) continue;
        auto it = std::find_if(last.begin(), last.end(),
                               [&](auto& p) { return p.first == r->student_rk_id; });
        if (it == last.end())
            last.emplace_back(r->student_rk_id, std::move(avatar));
        else
            it->second = std::move(avatar);
    }
    if (last.empty()) return;
    // In chunks of at most kMaxBatch: 300 students make one statement for 256 and one for the
    // other 44, padded to 64.
    for (std::size_t from = 0; from < last.size(); from += kMaxBatch) {
        const std::size_t count = std::min(kMaxBatch, last.size() - from);
        const std::size_t n = padded(count);
        db::Params p;
        p.reserve(3 * n + 1);
        auto pick = [&](std::size_t i) -> auto& {
            return last[from + std::min(i, count - 1)];
        };
        for (std::size_t i = 0; i < n; ++i) p.insert(p.end(), {pick(i).first, pick(i).second});
        // Sits between the pairs and the student list, as avatars_sql expects; with 64 places that
        // makes 128 + 1 + 64 = 193 values.
        p.push_back(round_ms(now()));
        for (std::size_t i = 0; i < n; ++i) p.push_back(pick(i).first);
        // As for a single report: the avatar is a side note, and a failed
        // write shows only as the older avatar until the next report.
        (void)db.exec(avatars_sql(count), p);
    }
}

}  // namespace tavrin::agent
