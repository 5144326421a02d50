/*
 * Reads the stored classes and students for listing and switches a class's studying flag. The two
 * list functions collect conditions in a Where, count the matches, then run the same conditions
 * again with a page limit, so the total and the rows come from separate queries. Query texts are
 * first turned into Paging and ClassFilter by the Read functions, whose results the lists take as
 * valid. Read errors in the lists return to the caller with a prefix, while the counters turn them
 * into 0.
 */
#include "directory/directory.hpp"

#include <limits>

#include "attendance/rules.hpp"
#include "core/text.hpp"
#include "db/record.hpp"
#include "db/update.hpp"

namespace tavrin::directory {

using models::Class;
using models::Student;

namespace {

// A failed query and an empty result both give 0, so callers cannot tell them from a real zero.
std::int64_t count(db::Database& db, std::string_view sql, const db::Params& params = {}) {
    auto rows = db.query(sql, params);
    if (!rows || rows->empty() || rows->rows[0].empty()) return 0;
    return db::as_int(rows->rows[0][0]);
}

// LIMIT and OFFSET values; a page so far out that the offset overflows
// simply finds nothing.
db::Params limit_offset(const Paging& p) {
    const auto size = static_cast<std::uint64_t>(p.page_size);
    // Needs a page of at least 1, which ReadPaging ensures; page 0 would wrap to a huge unsigned
    // number.
    const auto pages_before = static_cast<std::uint64_t>(p.page - 1);
    constexpr auto kFar = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Dividing first tests for overflow without causing it, and the zero check keeps page 1 from
    // dividing by zero. Page 3 with size 20 has two pages before it, giving offset 40.
    const std::uint64_t offset =
        pages_before != 0 && size > kFar / pages_before ? kFar : size * pages_before;
    return {size, offset};
}

// Clauses and their values are added separately, so values must be pushed in the order their
// placeholders appear. A clause containing OR needs its own parentheses, because later ones are
// joined with AND.
struct Where {
    std::string sql;
    db::Params params;
    void add(std::string clause) { sql += (sql.empty() ? "WHERE " : " AND ") + clause; }
};

}  // namespace

Paging ReadPaging(std::string_view page, std::string_view page_size) {
    Paging p;
    if (auto v = parse_int64(page); v && *v > 0) p.page = *v;
    if (auto v = parse_int64(page_size); v && *v > 0) p.page_size = *v;
    return p;
}

Stats ReadStats(db::Database& db) {
    Stats s;
    s.total_classes = count(db, "SELECT COUNT(*) FROM `classes`");
    s.active_classes = count(db, "SELECT COUNT(*) FROM `classes` WHERE is_studying = ?", {true});
    s.total_students = count(db, "SELECT COUNT(*) FROM `students`");
    return s;
}

ClassFilter ReadClassFilter(std::optional<std::string_view> system_rk_id, std::string_view q,
                            std::string_view studying_only) {
    ClassFilter f;
    if (system_rk_id) f.system_rk_id = parse_int64(*system_rk_id);
    f.q = std::string(trim_ascii_space(q));
    f.studying_only = studying_only == "1" || studying_only == "true";
    return f;
}

Result<PageOf<Class>> ListClasses(db::Database& db, const ClassFilter& f, const Paging& p) {
    Where w;
    if (f.system_rk_id) {
        w.add("system_rk_id = ?");
        w.params.emplace_back(*f.system_rk_id);
    }
    if (!f.q.empty()) {
        w.add(
            "(name LIKE ? OR class_code LIKE ? OR type LIKE ? OR specialize_name LIKE ? OR "
            "system_name LIKE ?)");
        // One copy of the pattern for each of the five placeholders above; adding a column to the
        // search means raising this count too.
        for (int i = 0; i < 5; ++i) w.params.emplace_back("%" + f.q + "%");
    }
    if (f.studying_only) {
        w.add("is_studying = ?");
        w.params.emplace_back(true);
    }
    PageOf<Class> out;
    auto total = db.query("SELECT COUNT(*) FROM `classes` " + w.sql, w.params);
    if (!total) return make_error("Failed to count classes: " + total.error().message);
    if (!total->empty()) out.total = db::as_int(total->rows[0][0]);
    // The filter values come first and LIMIT and OFFSET last, matching the placeholders in the
    // page query. The count query above ran without those two.
    db::Params params = w.params;
    for (auto& v : limit_offset(p)) params.push_back(v);
    auto rows = db::find<Class>(db, w.sql + " ORDER BY rk_id desc LIMIT ? OFFSET ?", params);
    if (!rows) return make_error("Failed to query classes: " + rows.error().message);
    out.rows = std::move(*rows);
    return out;
}

Result<PageOf<Student>> ListStudents(db::Database& db, std::string_view q, const Paging& p) {
    Where w;
    auto term = trim_ascii_space(q);
    if (!term.empty()) {
        w.add("(full_name LIKE ? OR student_code LIKE ? OR email LIKE ? OR phone LIKE ?)");
        for (int i = 0; i < 4; ++i) w.params.emplace_back("%" + std::string(term) + "%");
    }
    PageOf<Student> out;
    auto total = db.query("SELECT COUNT(*) FROM `students` " + w.sql, w.params);
    if (!total) return make_error("Failed to count students: " + total.error().message);
    if (!total->empty()) out.total = db::as_int(total->rows[0][0]);
    db::Params params = w.params;
    for (auto& v : limit_offset(p)) params.push_back(v);
    auto rows = db::find<Student>(db, w.sql + " ORDER BY id desc LIMIT ? OFFSET ?", params);
    if (!rows) return make_error("Failed to load students: " + rows.error().message);
    out.rows = std::move(*rows);
    return out;
}

// Takes two queries: the membership rows give the student ids, then one IN list fetches the
// students. Ids without a student row simply match nothing.
Result<std::vector<Student>> ListClassStudents(db::Database& db, std::int64_t class_rk_id) {
    auto members = db::find<models::ClassStudent>(db, "WHERE class_rk_id = ?", {class_rk_id});
    if (!members) return make_error("Failed to query class students: " + members.error().message);
    // Returning early also avoids "IN ()", which MySQL rejects as a syntax error.
    if (members->empty()) return std::vector<Student>{};
    std::string in;
    db::Params ids;
    ids.reserve(members->size());
    for (auto& m : *members) {
        in += in.empty() ? "?" : ",?";
        ids.emplace_back(m.student_rk_id);
    }
    auto rows = db::find<Student>(db, "WHERE rk_id IN (" + in + ") ORDER BY full_name asc", ids);
    if (!rows) return make_error("Failed to load students info: " + rows.error().message);
    return std::move(*rows);
}

// Checks run in a fixed order and the first failing one decides the refusal: class lookup, allowed
// applications, then hours. Switching off skips the last two, so a class can be stopped at any
// time.
std::variant<Class, StudyingRefused> SetClassStudying(db::Database& db, std::int64_t class_rk_id,
                                                      bool on, Time at) {
    auto found = db::first<Class>(db, "rk_id = ?", {class_rk_id});
    if (!found) return StudyingRefused{StudyingRefusal::lookup_failed, found.error().message};
    if (!*found) return StudyingRefused{StudyingRefusal::not_found, {}};
    Class row = std::move(**found);

    if (on) {
        auto apps = db::first<models::ClassAllowedApp>(db, "class_rk_id = ?", {class_rk_id});
        // A failed read is refused the same way as a missing or blank list.
        if (!apps || !*apps || trim_ascii_space((*apps)->keywords).empty())
            return StudyingRefused{StudyingRefusal::no_allowed_apps, {}};
        // Every slot counts here, switched on or not.
        auto slots = db::find<models::ClassSchedule>(db, "WHERE class_rk_id = ?", {class_rk_id});
        const LocalTime local = to_local(at);
        // Slots are compared in local weekday and minutes since midnight: 13:30 is 13 * 60 + 30 =
        // 810.
        const int day = scheduleDayIndex(local), minute = local.hour * 60 + local.minute;
        bool inside = false;
        // If the slots cannot be read, `inside` stays false and the switch is refused as out of
        // hours.
        if (slots)
            for (auto& s : *slots) inside = inside || attendance::covers(s, day, minute);
        if (!inside) return StudyingRefused{StudyingRefusal::out_of_hours, {}};
    }

    // Updates by the primary id of the row just read. The default touch_updated_at applies, so
    // updated_at is written along with the flag.
    auto res = db::update_columns(db, "classes", {{"is_studying", on}}, "id = ?", {row.id});
    if (!res) return StudyingRefused{StudyingRefusal::save_failed, res.error().message};
    // The row as stored now (a sync may have refreshed other columns meanwhile).
    if (auto again = db::first<Class>(db, "id = ?", {row.id}); again && *again) return **again;
    // The write has succeeded by now, so a failed second read is no refusal: the earlier row is
    // returned with the new flag.
    row.is_studying = on;
    return row;
}

}  // namespace tavrin::directory
