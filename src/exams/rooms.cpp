/*
 * Runs staff actions on an exam room against the database and builds the views staff read. A
 * transition or edit loads the room, asks the predicates of status.hpp whether the change is
 * allowed, then writes. Since the row may change between the load and the write, publish,
 * unpublish and update repeat the expected status in their WHERE clause, while cancel locks the
 * row instead. The change hook is announced after a successful write and before the row is read
 * again for the answer. Room directories are handled outside the transactions, and a failure there
 * does not turn the answer into a refusal.
 */
#include "exams/rooms.hpp"

#include <algorithm>
#include <set>

#include "core/log.hpp"
#include "core/text.hpp"
#include "db/record.hpp"
#include "db/select_list.hpp"
#include "db/update.hpp"
#include "exams/layout.hpp"
#include "exams/status.hpp"

namespace tavrin::exams {

using models::ExamPaper;
using models::ExamPaperResource;
using models::ExamRoom;
using models::ExamRoomStudent;

namespace {

// Db is the database itself or the connection of an open transaction, so cancel_room can use the
// same read under its lock. FOR UPDATE holds the row only as long as the surrounding transaction
// lasts. A failed read and an absent row both come back as none, which callers report as
// room_not_found.
template <class Db>
std::optional<ExamRoom> load(Db& db, std::uint64_t id, bool for_update = false) {
    auto r = db::find<ExamRoom>(db, for_update ? "WHERE id = ? FOR UPDATE" : "WHERE id = ?", {id});
    if (!r || r->empty()) return std::nullopt;
    return std::move(r->front());
}

// The room as it is now, for an answer after a write.
Outcome<RoomState> reread(db::Database& db, std::uint64_t id, std::string display = {}) {
    // The write is already done and announced here, so room_not_found means the room could not be
    // read back, not that the change was undone.
    auto room = load(db, id);
    if (!room) return refuse(Refusal::room_not_found);
    // unpublish_room and cancel_room pass the status they have just written. publish_room passes
    // none, because a ready room reads by the clock: published at 09:10 with a start of 09:00, it
    // shows as active at once.
    if (display.empty()) display = ExamDisplayStatus(*room, now());
    return RoomState{std::move(*room), std::move(display)};
}

// An absent field and a blank one both become the empty string, so create_room can test the name
// with empty() alone.
std::string trimmed(const std::optional<std::string>& s) {
    return s ? std::string(trim_ascii_space(*s)) : std::string();
}

}  // namespace

std::optional<ExamRoom> load_room(db::Database& db, std::uint64_t id) {
    return load(db, id);
}

Outcome<RoomState> publish_room(db::Database& db, std::uint64_t id, const ChangeHook& changed) {
    auto room = load(db, id);
    if (!room) return refuse(Refusal::room_not_found);
    if (room->status != kDraft) return refuse(Refusal::not_draft);
    auto issues = validateExamRoomForPublish(db, *room);
    // The refusal carries the whole issue list, so staff can see everything that blocks publishing
    // in one answer.
    if (!issues.empty()) return Refused{Refusal::not_ready_to_publish, {}, std::move(issues)};
    // Only one of two racing publishes finds the room still a draft.
    auto res = db::update_columns(db, "exam_rooms", {{"status", std::string(kReady)}},
                                  "id = ? AND status = ?", {id, std::string(kDraft)});
    if (!res) return refuse(Refusal::failed, res.error().message);
    // No row matched, so the room was deleted or left the draft status after the first load; a
    // second load tells the two apart.
    if (res->affected_rows == 0) {
        if (!load(db, id)) return refuse(Refusal::room_not_found);
        return refuse(Refusal::not_draft);
    }
    announce(changed);
    return reread(db, id);
}

Outcome<RoomState> unpublish_room(db::Database& db, std::uint64_t id, const ChangeHook& changed) {
    auto room = load(db, id);
    if (!room) return refuse(Refusal::room_not_found);
    // One instant serves both the predicate and the WHERE clause, so the two cannot disagree
    // because the start passed between them.
    Time t = now();
    if (!ExamRoomCanUnpublish(*room, t)) return refuse(Refusal::cannot_unpublish);
    auto res = db::update_columns(db, "exam_rooms", {{"status", std::string(kDraft)}},
                                  "id = ? AND status = ? AND start_time > ?",
                                  {id, std::string(kReady), t});
    if (!res) return refuse(Refusal::failed, res.error().message);
    // The room passed the check above but no longer matches: it is gone, or another request
    // changed its status first.
    if (res->affected_rows == 0) {
        if (!load(db, id)) return refuse(Refusal::room_not_found);
        return refuse(Refusal::cannot_unpublish);
    }
    announce(changed);
    return reread(db, id, std::string(kDraft));
}

Outcome<RoomState> cancel_room(db::Database& db, std::uint64_t id, const ChangeHook& changed) {
    // The room row stays locked until the commit, so a send that stamps
    // papers either finishes first or finds the room cancelled.
    auto r = db.transaction([&](db::Connection& c) -> Result<std::optional<Refusal>> {
        auto room = load(c, id, true);
        // Rule refusals travel as values inside a successful result, while database failures
        // travel as its error. That keeps them apart after the transaction: an error becomes
        // failed, and a value is passed on as the refusal it names.
        if (!room) return std::optional(Refusal::room_not_found);
        // Rounded before it is used, so the instant that was checked against the window is the one
        // stored as the new end. The end moves to the moment of cancelling, not the planned one.
        Time t = round_ms(now());
        if (!ExamRoomCanCancel(*room, t)) return std::optional(Refusal::cannot_cancel);
        // The id is enough in this WHERE clause, since the lock taken above keeps the status just
        // checked from changing.
        auto res = db::update_columns(c, "exam_rooms",
                                      {{"status", std::string(kCancelled)}, {"end_time", t}},
                                      "id = ?", {id});
        if (!res) return res.error();
        return std::optional<Refusal>();
    });
    if (!r) return refuse(Refusal::failed, r.error().message);
    if (*r) return refuse(**r);
    announce(changed);
    return reread(db, id, std::string(kCancelled));
}

Outcome<ExamRoom> create_room(db::Database& db, const RoomFields& f, const ChangeHook& changed) {
    std::string name = trimmed(f.name);
    if (name.empty()) return refuse(Refusal::name_required);
    // A missing time is parsed as empty text, which is no RFC 3339 time, so missing and malformed
    // times share one refusal.
    auto start = parse_rfc3339(f.start_time.value_or(""));
    auto end = parse_rfc3339(f.end_time.value_or(""));
    if (!start || !end) return refuse(Refusal::bad_times);
    if (!(*end > *start)) return refuse(Refusal::end_not_after_start);
    ExamRoom room;
    room.name = name;
    room.start_time = round_ms(*start);
    room.end_time = round_ms(*end);
    room.allowed_apps = trimmed(f.allowed_apps);
    room.quiz_url = trimmed(f.quiz_url);
    // The insert also fills in room.id, which the directory and the read below depend on.
    if (auto st = db::insert(db, room); !st) return refuse(Refusal::failed, st.error().message);
    announce(changed);
    // A missing directory is made again by the first upload that needs it.
    std::error_code ec;
    fs::create_directories(examRoomDir(room.id), ec);
    // The stored row is preferred because it holds what the database made of the values. The room
    // exists by now, so if it cannot be read back the inserted copy is returned; a refusal would
    // suggest that nothing was created.
    if (auto saved = load(db, room.id)) return std::move(*saved);
    return room;
}

Outcome<ExamRoom> update_room(db::Database& db, std::uint64_t id, const RoomFields& f,
                              const ChangeHook& changed) {
    auto room = load(db, id);
    if (!room) return refuse(Refusal::room_not_found);
    // A draft accepts every field, a ready room only allowed_apps, and any other status nothing.
    // What counts is whether a field was sent, not whether it differs: sending a ready room its
    // current name is still refused.
    if (!ExamRoomEditable(*room)) {
        if (room->status != kReady) return refuse(Refusal::not_editable);
        if (f.name || f.start_time || f.end_time || f.quiz_url)
            return refuse(Refusal::only_apps_editable);
    }
    std::vector<db::Set> sets;
    if (f.name) sets.push_back({"name", std::string(trim_ascii_space(*f.name))});
    // The stored times stand in for whichever bound was not sent, so a change to one is checked
    // against the other. With 09:00 to 10:00 stored, sending only a start of 10:30 is refused, as
    // 10:00 is not after it.
    Time start = room->start_time, end = room->end_time;
    if (f.start_time) {
        auto t = parse_rfc3339(*f.start_time);
        if (!t) return refuse(Refusal::bad_start_time);
        start = round_ms(*t);
        sets.push_back({"start_time", start});
    }
    if (f.end_time) {
        auto t = parse_rfc3339(*f.end_time);
        if (!t) return refuse(Refusal::bad_end_time);
        end = round_ms(*t);
        sets.push_back({"end_time", end});
    }
    if (!(end > start)) return refuse(Refusal::end_not_after_start);
    if (f.allowed_apps) sets.push_back({"allowed_apps", trimmed(f.allowed_apps)});
    if (f.quiz_url) sets.push_back({"quiz_url", trimmed(f.quiz_url)});
    // With no field sent there is nothing to write or announce, and the room is returned as it
    // stands.
    if (!sets.empty()) {
        // A room published meanwhile keeps its fields: only the allowed
        // applications may change once it is no longer a draft.
        bool only_apps = sets.size() == 1 && f.allowed_apps;
        // The status test is repeated in the WHERE clause because the check above used an earlier
        // read. Sending name and allowed_apps together makes two sets, so that update needs a
        // draft.
        auto res = only_apps
                       ? db::update_columns(db, "exam_rooms", std::move(sets),
                                            "id = ? AND status IN (?, ?)",
                                            {id, std::string(kDraft), std::string(kReady)})
                       : db::update_columns(db, "exam_rooms", std::move(sets),
                                            "id = ? AND status = ?", {id, std::string(kDraft)});
        if (!res) return refuse(Refusal::failed, res.error().message);
        announce(changed);
    }
    auto saved = load(db, id);
    if (!saved) return refuse(Refusal::room_not_found);
    return std::move(*saved);
}

Outcome<Done> delete_room(db::Database& db, std::uint64_t id, const ChangeHook& changed) {
    auto room = load(db, id);
    if (!room) return refuse(Refusal::room_not_found);
    // Tested before the stored status, as a live room is also stored as ready and would otherwise
    // be refused as merely published.
    if (ExamRoomIsLive(*room, now())) return refuse(Refusal::room_live);
    // A room stored as ready is refused even after its end. With an end of 10:00 it displays as
    // ended at 10:05, but it can be deleted only once ProcessExamRoomLifecycle has stored that
    // status.
    if (room->status == kReady) return refuse(Refusal::room_published);
    auto r = db.transaction([&](db::Connection& c) -> Status {
        // Dependent rows go before the rows they refer to. The resources must go before the papers
        // in particular: their subquery finds them through exam_papers and would match nothing
        // once those rows were gone.
        for (std::string_view sql : {
                 "DELETE FROM exam_submissions WHERE exam_room_id = ?",
                 "DELETE FROM exam_room_students WHERE exam_room_id = ?",
                 "DELETE FROM exam_paper_resources WHERE exam_paper_id IN "
                 "(SELECT id FROM exam_papers WHERE exam_room_id = ?)",
                 "DELETE FROM exam_papers WHERE exam_room_id = ?",
                 "DELETE FROM exam_rooms WHERE id = ?",
             }) {
            if (auto res = c.exec(sql, {id}); !res) return res.error();
        }
        return {};
    });
    if (!r) return refuse(Refusal::failed, r.error().message);
    announce(changed);
    // No row points into the directory any more: files left behind by a
    // failed removal are only disk space, and the log says where.
    std::error_code ec;
    fs::remove_all(examRoomDir(id), ec);
    if (ec) log::warn("exam room {}: files not removed: {}", id, ec.message());
    return Done{};
}

Outcome<std::int64_t> add_students(db::Database& db, std::uint64_t id,
                                   const Outcome<std::vector<std::int64_t>>& ids,
                                   const ChangeHook& changed) {
    auto room = load(db, id);
    if (!room) return refuse(Refusal::room_not_found);
    if (!ExamRoomPrepEditable(*room, now())) return refuse(Refusal::room_started);
    if (auto* r = std::get_if<Refused>(&ids)) return *r;
    // Counts the rows inserted: a student already enrolled, or whose row
    // could not be written, is not added.
    std::int64_t added = 0;
    // Rows are written one by one with no surrounding transaction, so one that fails does not undo
    // the others. A repeated id is caught by the lookup, since its first copy is already inserted:
    // with 9 enrolled, the list 7, 7, 0, 9 adds one row.
    for (auto sid : std::get<std::vector<std::int64_t>>(ids)) {
        if (sid <= 0) continue;
        auto exists = db.query(
            "SELECT 1 FROM exam_room_students WHERE exam_room_id = ? AND student_rk_id = ? LIMIT 1",
            {id, sid});
        // If the lookup itself fails, the insert is still tried and its result decides whether the
        // student counts.
        if (exists && !exists->empty()) continue;
        ExamRoomStudent row;
        row.exam_room_id = id;
        row.student_rk_id = sid;
        if (db::insert(db, row)) ++added;
    }
    if (added > 0) announce(changed);
    return added;
}

Outcome<Done> remove_student(db::Database& db, std::uint64_t id, std::int64_t sid,
                             const ChangeHook& changed) {
    auto room = load(db, id);
    if (!room) return refuse(Refusal::room_not_found);
    if (!ExamRoomPrepEditable(*room, now())) return refuse(Refusal::room_started);
    // A student who is not enrolled matches no row, which is still a success, so repeating a
    // removal does no harm.
    if (auto res =
            db.exec("DELETE FROM exam_room_students WHERE exam_room_id = ? AND student_rk_id = ?",
                    {id, sid});
        !res)
        return refuse(Refusal::failed, res.error().message);
    announce(changed);
    return Done{};
}

Outcome<std::vector<RoomListRow>> list_rooms(db::Database& db) {
    // The counts come with the rooms in one round trip instead of two
    // queries per room.
    static const std::string sql =
        "SELECT " + db::select_list(ExamRoom::table(), "er") +
        ", COALESCE(s.n, 0), COALESCE(p.n, 0) FROM exam_rooms er "
        "LEFT JOIN (SELECT exam_room_id, COUNT(*) AS n FROM exam_room_students "
        "GROUP BY exam_room_id) s ON s.exam_room_id = er.id "
        "LEFT JOIN (SELECT exam_room_id, COUNT(*) AS n FROM exam_papers "
        "GROUP BY exam_room_id) p ON p.exam_room_id = er.id "
        "ORDER BY er.start_time desc";
    // Each count is grouped in its own subquery before the join. Joining both tables directly
    // would multiply them: 30 students and 2 papers would give 60 rows for one room. COALESCE
    // turns the missing group of an empty room into 0.
    auto rows = db.query(sql);
    if (!rows) return refuse(Refusal::failed, rows.error().message);
    // The room's own columns come first in each row, so the student count sits at index n and the
    // paper count at n + 1.
    const std::size_t n = ExamRoom::table().columns.size();
    // All rooms are judged at the same instant, so the list is consistent with itself.
    Time t = now();
    std::vector<RoomListRow> out;
    out.reserve(rows->size());
    for (auto& row : rows->rows) {
        RoomListRow r;
        r.room = db::from_row<ExamRoom>(row);
        if (r.room.status.empty()) r.room.status = kDraft;
        r.student_count = db::as_int(row[n]);
        r.paper_count = db::as_int(row[n + 1]);
        r.display = ExamDisplayStatus(r.room, t);
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<PaperWithResources> paper_rows(db::Database& db, std::uint64_t room_id) {
    std::vector<PaperWithResources> out;
    // The id settles ties in sort_order, which keeps the order stable between reads.
    auto papers = db::find<ExamPaper>(db, "WHERE exam_room_id = ? ORDER BY sort_order asc, id asc",
                                      {room_id});
    if (!papers) return out;
    for (auto& p : *papers) {
        PaperWithResources row{std::move(p), {}};
        // p has been moved from by now, so the id is taken from row.paper. If the resources cannot
        // be read, the paper is still listed, with none.
        if (auto rs = db::find<ExamPaperResource>(db, "WHERE exam_paper_id = ? ORDER BY id",
                                                  {row.paper.id}))
            row.resources = std::move(*rs);
        out.push_back(std::move(row));
    }
    return out;
}

Outcome<RoomDetail> room_detail(db::Database& db, std::uint64_t id) {
    auto room = load(db, id);
    if (!room) return refuse(Refusal::room_not_found);
    RoomDetail out;
    // The enrolment's columns must stay first, since from_row reads them from the start of the
    // row; the fields below use fixed indexes, so a column added in the middle shifts them. The
    // left joins keep an enrolment that has no student record or no assigned paper.
    auto rows = db.query(
        "SELECT ers.id, ers.exam_room_id, ers.student_rk_id, ers.assigned_paper_id, "
        "ers.paper_sent_at, ers.paper_scheduled_at, s.rk_id, s.full_name, s.student_code, s.email, "
        "s.avatar, p.title, EXISTS(SELECT 1 FROM exam_submissions es WHERE es.exam_room_id = "
        "ers.exam_room_id AND es.student_rk_id = ers.student_rk_id) "
        "FROM exam_room_students ers LEFT JOIN students s ON s.rk_id = ers.student_rk_id "
        "LEFT JOIN exam_papers p ON p.id = ers.assigned_paper_id "
        "WHERE ers.exam_room_id = ? ORDER BY ers.id",
        {id});
    // A failed read leaves the student list empty, and the rest of the detail is still returned.
    if (rows) {
        for (auto& row : rows->rows) {
            EnrolledStudent e;
            e.enrolment = db::from_row<ExamRoomStudent>(row);
            e.full_name = db::as_string(row[7]);
            e.student_code = db::as_string(row[8]);
            e.email = db::as_string(row[9]);
            if (!db::is_null(row[10])) e.avatar = db::as_string(row[10]);
            if (!db::is_null(row[11])) e.paper_title = db::as_string(row[11]);
            e.submitted = db::as_int(row[12]) != 0;
            out.students.push_back(std::move(e));
        }
    }
    out.papers = paper_rows(db, id);
    out.display = ExamDisplayStatus(*room, now());
    out.editable = ExamRoomEditable(*room);
    out.prep_editable = ExamRoomPrepEditable(*room, now());
    out.can_publish = room->status == kDraft;
    out.can_unpublish = ExamRoomCanUnpublish(*room, now());
    out.can_cancel = ExamRoomCanCancel(*room, now());
    // Moved last, because the flags and the display status above are computed from it.
    out.room = std::move(*room);
    return out;
}

std::vector<StudentHit> search_students(db::Database& db, std::string_view q) {
    std::vector<StudentHit> out;
    auto text = trim_ascii_space(q);
    if (text.empty()) return out;
    std::vector<std::string> terms;
    std::string cur;
    // Ends the current term and drops it if blank. Spaces do not separate terms, so a full name
    // stays whole: "K12; SV 01,," gives "K12" and "SV 01".
    auto flush = [&] {
        auto t = trim_ascii_space(cur);
        if (!t.empty()) terms.emplace_back(t);
        cur.clear();
    };
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == ';' || c == ',')
            flush();
        else
            cur += c;
    }
    // The last term has no separator after it to end it.
    flush();
    std::vector<std::int64_t> ids;
    // Terms past the first 100 are ignored, which bounds the number of queries. Each term is
    // looked up as a substring of a student's name, code or email, at most 30 hits, and then of a
    // class code or name, which brings in that class's students.
    for (std::size_t i = 0; i < terms.size() && i < 100; ++i) {
        std::string pat = "%" + terms[i] + "%";
        if (auto r = db.query(
                "SELECT rk_id FROM students WHERE full_name LIKE ? OR student_code LIKE ? OR email "
                "LIKE ? LIMIT 30",
                {pat, pat, pat}))
            for (auto& row : r->rows) ids.push_back(db::as_int(row[0]));
        if (auto r = db.query(
                "SELECT DISTINCT cs.student_rk_id FROM class_students cs WHERE cs.class_rk_id IN "
                "(SELECT rk_id FROM classes WHERE class_code LIKE ? OR name LIKE ?)",
                {pat, pat}))
            for (auto& row : r->rows) ids.push_back(db::as_int(row[0]));
    }
    std::vector<std::int64_t> unique;
    std::set<std::int64_t> seen;
    // Keeps the first occurrence of each id, so when the cap of 100 is reached the earlier terms
    // have had priority.
    for (auto id : ids) {
        if (id <= 0 || !seen.insert(id).second) continue;
        unique.push_back(id);
        if (unique.size() == 100) break;
    }
    // An empty IN () list is not valid SQL, so the search stops here.
    if (unique.empty()) return out;
    std::string marks;
    db::Params params;
    // One placeholder per id, with the parameters in the same order: three ids give "?, ?, ?".
    for (auto id : unique) {
        marks += marks.empty() ? "?" : ", ?";
        params.push_back(id);
    }
    auto rows =
        db.query("SELECT rk_id, full_name, student_code, email FROM students WHERE rk_id IN (" +
                     marks + ") LIMIT 100",
                 params);
    if (!rows) return out;
    for (auto& row : rows->rows) {
        StudentHit hit{db::as_int(row[0]),
                       db::as_string(row[1]),
                       db::as_string(row[2]),
                       db::as_string(row[3]),
                       {}};
        // One query per hit, bounded by the cap above. If it fails, the student is still returned
        // without class codes.
        if (auto c =
                db.query("SELECT c.class_code FROM class_students cs JOIN classes c ON c.rk_id = "
                         "cs.class_rk_id WHERE cs.student_rk_id = ?",
                         {hit.student_rk_id}))
            for (auto& cr : c->rows) {
                if (!hit.class_codes.empty()) hit.class_codes += ", ";
                hit.class_codes += db::as_string(cr[0]);
            }
        out.push_back(std::move(hit));
    }
    return out;
}

// Unlike the search and paper reads, this passes the error on, so an empty list really means that
// nobody is enrolled.
Result<std::vector<std::int64_t>> enrolled_student_ids(db::Database& db, std::uint64_t id) {
    auto r = db.query(
        "SELECT student_rk_id FROM exam_room_students WHERE exam_room_id = ? ORDER BY id", {id});
    if (!r) return r.error();
    std::vector<std::int64_t> out;
    for (auto& row : r->rows) out.push_back(db::as_int(row[0]));
    return out;
}

}  // namespace tavrin::exams
