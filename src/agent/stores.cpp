/*
 * Stores and lists the networks and blocked applications that agents report, the accepted
 * networks, the class application lists and the list templates, and decides which application
 * policy applies to an agent. Reports are upserts that count repeats: the write goes through
 * exec_retrying, then first_or_error reads the row back by its key. Nearly all functions hand a
 * database error to the caller as a Result or Status. class_app_policy is the exception: it treats
 * failed reads as missing data and still returns a policy.
 */
#include "agent/stores.hpp"

#include <unordered_set>
#include <utility>

#include "agent/status.hpp"
#include "agent/unicode_text.hpp"
#include "attendance/rules.hpp"
#include "core/text.hpp"
#include "db/lock_conflict.hpp"
#include "db/record.hpp"
#include "db/update.hpp"

namespace tavrin::agent {

using models::AcceptedWifi;
using models::AppPoolEntry;
using models::AppTemplate;
using models::ClassAllowedApp;
using models::WifiPoolEntry;

namespace {

// Runs a statement that a lock cycle may roll back, again until it passes.
Result<db::ExecResult> exec_retrying(db::Database& db, std::string_view sql,
                                     const db::Params& params) {
    // Attempts run from 0 to 3, so the statement is tried at most four times, and an error other
    // than a lock conflict is returned at once. A rolled-back attempt has counted nothing, so a
    // retried report still adds one hit.
    for (int attempt = 0;; ++attempt) {
        auto r = db.exec(sql, params);
        if (r || attempt == 3 || !db::is_lock_conflict(r.error())) return r;
    }
}

template <class R>
Result<R> first_or_error(db::Database& db, std::string_view where, const db::Params& params) {
    // Two layers are unwrapped: the Result tells whether the query worked, the optional inside it
    // whether a row matched. Callers here expect a row, so its absence becomes an error too.
    auto found = db::first<R>(db, where, params);
    if (!found) return found.error();
    if (!*found) return make_error("record not found");
    return std::move(**found);
}

}  // namespace

// The text may match anywhere in a column: "lab" becomes "%lab%".
std::string like_pattern(std::string_view q) {
    std::string p = "%";
    p += q;
    p += '%';
    return p;
}

std::int64_t list_limit(std::string_view text) {
    // The limit lies between 1 and 200, with 50 as the fallback.
    return decimal_in_range_or(text, 50, 1, 200);
}

Result<WifiPoolEntry> report_wifi(db::Database& db, const Network& n, std::int64_t student_rk_id,
                                  Time now) {
    const Time stamp = round_ms(now);
    // The upsert depends on a unique key over bssid_key: without one, each report would add a row
    // instead of raising hit_count. A null count starts again at 1. A report without a student
    // does not erase the last known one: after student 17, a report with 0 leaves 17 in place.
    auto added = exec_retrying(
        db,
        "INSERT INTO wifi_pool (created_at, updated_at, ssid, ssid_key, bssid, bssid_key, "
        "hit_count, last_seen_at, last_student_rk_id) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?) "
        "ON DUPLICATE KEY UPDATE hit_count = COALESCE(hit_count, 0) + 1, "
        "last_seen_at = VALUES(last_seen_at), ssid = VALUES(ssid), ssid_key = VALUES(ssid_key), "
        "bssid = VALUES(bssid), updated_at = VALUES(updated_at), "
        "last_student_rk_id = IF(VALUES(last_student_rk_id) > 0, VALUES(last_student_rk_id), "
        "last_student_rk_id)",
        {stamp, stamp, n.ssid, n.ssid_key, n.bssid, n.bssid_key, stamp, student_rk_id});
    if (!added) return added.error();
    // Read in a separate statement, so hit_count may already include reports that arrived in
    // between.
    return first_or_error<WifiPoolEntry>(db, "bssid_key = ?", {n.bssid_key});
}

// Leaves out rows whose key is not exactly 12 bytes long; list_accepted returns those as well. The
// id settles the order of networks that share an ssid.
Result<std::vector<AcceptedWifi>> accepted_policy(db::Database& db) {
    return db::find<AcceptedWifi>(
        db, "WHERE bssid_key <> '' AND LENGTH(bssid_key) = 12 ORDER BY ssid ASC, id ASC");
}

Result<std::vector<WifiPoolEntry>> list_wifi_pool(db::Database& db, const std::string& q,
                                                  std::int64_t limit) {
    // Without a search text the LIKE tests are dropped, but the key filter and the order stay the
    // same. The most reported networks come first, so the limit cuts off the rare ones.
    if (q.empty())
        return db::find<WifiPoolEntry>(db,
                                       "WHERE bssid_key <> '' AND LENGTH(bssid_key) = 12 "
                                       "ORDER BY hit_count DESC, last_seen_at DESC LIMIT ?",
                                       {limit});
    auto like = like_pattern(q);
    // The brackets around the OR terms matter: without them a match on ssid_key, for example,
    // would bypass the key length filter. The pattern is bound four times, once per column, and
    // the limit last.
    return db::find<WifiPoolEntry>(
        db,
        "WHERE bssid_key <> '' AND LENGTH(bssid_key) = 12 AND (ssid LIKE ? OR ssid_key LIKE ? OR "
        "bssid LIKE ? OR bssid_key LIKE ?) ORDER BY hit_count DESC, last_seen_at DESC LIMIT ?",
        {like, like, like, like, limit});
}

Result<std::vector<AcceptedWifi>> list_accepted(db::Database& db) {
    return db::find<AcceptedWifi>(db, "ORDER BY ssid asc, bssid asc, id asc");
}

Result<std::int64_t> replace_accepted(db::Database& db, const std::vector<Network>& items,
                                      Time now) {
    std::string sql =
        "INSERT INTO accepted_wifis (ssid, ssid_key, bssid, bssid_key, created_at) VALUES ";
    db::Params params;
    std::unordered_set<std::string> taken;
    std::int64_t count = 0;
    const Time stamp = round_ms(now);
    for (auto& n : items) {
        // Invalid networks are skipped, and of several with the same key the first one wins. The
        // validity test comes first, so an invalid entry never claims a key.
        if (!n.valid() || !taken.insert(n.bssid_key).second) continue;
        // The count before the increment decides on the comma: the first row gets none, later ones
        // do. Three accepted networks give three groups and 15 parameters, so text and parameters
        // must grow together.
        sql += count++ ? ", (?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?)";
        params.insert(params.end(), {n.ssid, n.ssid_key, n.bssid, n.bssid_key, stamp});
    }
    // One transaction: a failure after the delete keeps the old list rather
    // than leaving the agents with none.
    auto done = db.transaction([&](db::Connection& c) -> Status {
        if (auto del = c.exec("DELETE FROM accepted_wifis WHERE 1 = 1"); !del) return del.error();
        // An empty list, or one with only invalid entries, commits the delete and clears the
        // table. Without this return the INSERT would end at VALUES, fail, and bring the old rows
        // back.
        if (count == 0) return {};
        if (auto ins = c.exec(sql, params); !ins) return ins.error();
        return {};
    });
    if (!done) return done.error();
    return count;
}

Result<AcceptedWifi> add_accepted(db::Database& db, const Network& n, Time now) {
    auto found = db::first<AcceptedWifi>(db, "bssid_key = ?", {n.bssid_key});
    if (!found) return found.error();
    // A known key returns the stored row as it is; a different ssid in `n` does not change it.
    if (*found) return std::move(**found);
    AcceptedWifi w;
    w.ssid = n.ssid;
    w.ssid_key = n.ssid_key;
    w.bssid = n.bssid;
    w.bssid_key = n.bssid_key;
    w.created_at = round_ms(now);
    if (auto st = db::insert(db, w); !st) return st.error();
    return w;
}

Status delete_accepted(db::Database& db, std::uint64_t id) {
    // The number of removed rows is not looked at, so deleting an id that has no row succeeds.
    auto r = db::remove<AcceptedWifi>(db, "id = ?", {id});
    if (!r) return r.error();
    return {};
}

Result<AppPoolEntry> report_blocked_app(db::Database& db, const BlockedApp& app,
                                        std::int64_t student_rk_id, std::int64_t class_rk_id,
                                        Time now) {
    const Time stamp = round_ms(now);
    // On a repeat the names, title and student are overwritten, but `keyword` keeps the value of
    // the first report. The class changes only if the new one is positive: after class 12, a
    // report with class 0 leaves 12. Negative class ids are stored as 0 on the first insert.
    auto added = exec_retrying(
        db,
        "INSERT INTO app_pool (created_at, updated_at, process_name, process_key, window_title, "
        "keyword, hit_count, last_seen_at, last_student_rk_id, last_class_rk_id) "
        "VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?, ?) ON DUPLICATE KEY UPDATE "
        "hit_count = COALESCE(hit_count, 0) + 1, last_seen_at = VALUES(last_seen_at), "
        "window_title = VALUES(window_title), process_name = VALUES(process_name), "
        "last_student_rk_id = VALUES(last_student_rk_id), "
        "last_class_rk_id = IF(VALUES(last_class_rk_id) > 0, VALUES(last_class_rk_id), "
        "last_class_rk_id), updated_at = VALUES(updated_at)",
        {stamp, stamp, app.process_name, app.key, app.window_title, app.keyword, stamp,
         student_rk_id, class_rk_id > 0 ? class_rk_id : 0});
    if (!added) return added.error();
    return first_or_error<AppPoolEntry>(db, "process_key = ?", {app.key});
}

Result<std::vector<AppPoolEntry>> list_app_pool(db::Database& db, const std::string& q,
                                                std::int64_t limit) {
    // Unlike list_wifi_pool, this has no filter on the key, so an empty search ranges over the
    // whole table up to the limit.
    if (q.empty())
        return db::find<AppPoolEntry>(db, "ORDER BY hit_count DESC, last_seen_at DESC LIMIT ?",
                                      {limit});
    auto like = like_pattern(q);
    return db::find<AppPoolEntry>(
        db,
        "WHERE keyword LIKE ? OR process_name LIKE ? OR window_title LIKE ? OR process_key LIKE ? "
        "ORDER BY hit_count DESC, last_seen_at DESC LIMIT ?",
        {like, like, like, like, limit});
}

Result<ClassAllowedApp> save_class_apps(db::Database& db, std::int64_t class_rk_id,
                                        const std::string& keywords, const ChangeHook& changed) {
    auto r = db.exec(
        "INSERT INTO class_allowed_apps (class_rk_id, keywords) VALUES (?, ?) "
        "ON DUPLICATE KEY UPDATE keywords = VALUES(keywords)",
        {class_rk_id, keywords});
    if (!r) return r.error();
    // Announced only after the write succeeded, so a failed save reports no change and whoever
    // reacts can already read the new list.
    announce(changed);
    // Built from the arguments, as the upsert has just stored these very values.
    return ClassAllowedApp{class_rk_id, keywords};
}

// Picks the policy in order: a live exam, then the class list during a slot, then none with a
// reason. `snapshot` may be null; then exams are not considered and the class from the path is
// used.
AppPolicy class_app_policy(db::Database& db, const StudentSnapshot* snapshot,
                           std::int64_t path_class_rk_id, Time now) {
    AppPolicy policy;
    std::int64_t class_rk_id = path_class_rk_id;
    if (snapshot) {
        if (auto exam = exams::pick_active(snapshot->exams, now)) {
            policy.kind = AppPolicy::Kind::exam;
            // The exam policy keeps the class from the path; the timetable is not consulted for
            // it.
            policy.class_rk_id = path_class_rk_id;
            policy.keywords = agent_keyword_list(exam->Room.allowed_apps, ListKind::exam_list);
            policy.exam_room_id = exam->Room.id;
            return policy;
        }
        // The class resolved from the timetable takes precedence over the one in the path, which
        // remains only when nothing resolves.
        if (auto resolved = status_class(*snapshot, now); resolved > 0) class_rk_id = resolved;
    }
    policy.class_rk_id = class_rk_id;

    std::optional<std::string> keywords;
    std::vector<models::ClassSchedule> slots;
    // A class outside the student's snapshot, or a call without one, goes to the database below.
    const ClassInfo* known = snapshot ? snapshot->find_class(class_rk_id) : nullptr;
    if (known) {
        keywords = known->keywords;
        for (auto& s : snapshot->timetable.active_slots)
            if (s.class_rk_id == class_rk_id) slots.push_back(s);
    } else {
        // A failed read here looks like a missing row: the class counts as not configured, and
        // without slots it counts as out of hours. Either way the result is the none policy, not
        // an error.
        if (auto row = db::first<ClassAllowedApp>(db, "class_rk_id = ?", {class_rk_id});
            row && *row)
            keywords = (*row)->keywords;
        if (auto all = db::find<models::ClassSchedule>(db, "WHERE class_rk_id = ? ORDER BY id",
                                                       {class_rk_id}))
            slots = std::move(*all);
    }
    const bool configured = keywords && !trim_space(*keywords).empty();
    const int day = attendance::scheduleDayIndex(now);
    const int minute = attendance::minute_of_day(now);
    bool in_schedule = false;
    // The database path loads inactive slots too, so is_active has to be tested here.
    for (auto& s : slots)
        in_schedule = in_schedule || (s.is_active && attendance::covers(s, day, minute));

    if (configured && in_schedule) {
        policy.kind = AppPolicy::Kind::class_list;
        policy.keywords = agent_keyword_list(*keywords, ListKind::class_list);
        return policy;
    }
    // Outside the class's hours nobody studies in it any more. A failed
    // write leaves the class listed as studying until the next poll of it
    // out of hours; what the agent enforces does not depend on it.
    (void)db::update_columns(db, "classes", {{"is_studying", false}},
                             "rk_id = ? AND is_studying = TRUE", {class_rk_id});
    // `configured` picks the reason: true means there is a list but no slot is running, false that
    // the list is missing or blank, whatever the hour.
    policy.kind = AppPolicy::Kind::none;
    policy.reason = configured ? "Hiện tại ngoài giờ học theo lịch đã cài đặt."
                               : "Lớp chưa được xét danh sách ứng dụng được phép.";
    return policy;
}

Result<std::vector<AppTemplate>> list_templates(db::Database& db) {
    return db::find<AppTemplate>(db, "ORDER BY name asc, id asc");
}

Result<AppTemplate> create_template(db::Database& db, AppTemplate t) {
    if (auto st = db::insert(db, t); !st) return st.error();
    return t;
}

// Tells three outcomes apart: an error, an empty optional when the id has no row, and the
// template.
Result<std::optional<AppTemplate>> find_template(db::Database& db, std::uint64_t id) {
    return db::first<AppTemplate>(db, "id = ?", {id});
}

Status update_template(db::Database& db, AppTemplate& t) {
    // Stamped on the caller's object before the write, so it shows the new time on success, and
    // also when the update fails and nothing was stored.
    t.updated_at = round_ms(now());
    auto r = db::update_columns(db, "app_templates",
                                {{"name", t.name},
                                 {"description", t.description},
                                 {"keywords", t.keywords},
                                 {"updated_at", *t.updated_at}},
                                "id = ?", {t.id}, false);
    // As with the deletes, an id that matches no row is not reported as an error.
    if (!r) return r.error();
    return {};
}

Status delete_template(db::Database& db, std::uint64_t id) {
    auto r = db::remove<AppTemplate>(db, "id = ?", {id});
    if (!r) return r.error();
    return {};
}

}  // namespace tavrin::agent
