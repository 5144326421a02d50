#include "exams/rooms.hpp"

#include <algorithm>
#include <set>

#include "core/text.hpp"
#include "db/record.hpp"
#include "db/update.hpp"
#include "exams/layout.hpp"
#include "exams/status.hpp"

namespace tavrin::exams {

namespace json = boost::json;
using models::ExamPaper;
using models::ExamPaperResource;
using models::ExamRoom;
using models::ExamRoomStudent;

namespace {

constexpr std::string_view kNotFound = "Không tìm thấy";

template <class Db>
std::optional<ExamRoom> load(Db& db, std::uint64_t id, bool for_update = false) {
    auto r = db::find<ExamRoom>(db, for_update ? "WHERE id = ? FOR UPDATE" : "WHERE id = ?", {id});
    if (!r || r->empty()) return std::nullopt;
    return std::move(r->front());
}

// The room as it is now, for an answer after a write.
Outcome<RoomState> reread(db::Database& db, std::uint64_t id, std::string display = {}) {
    auto room = load(db, id);
    if (!room) return refuse(404, std::string(kNotFound));
    if (display.empty()) display = ExamDisplayStatus(*room, now());
    return RoomState{std::move(*room), std::move(display)};
}

std::string trimmed(const std::optional<std::string>& s) {
    return s ? std::string(trim_ascii_space(*s)) : std::string();
}

std::int64_t count(db::Database& db, std::string_view sql, const db::Params& p) {
    auto r = db.query(sql, p);
    if (!r || r->empty()) return 0;
    return db::as_int(r->rows[0][0]);
}

}  // namespace

std::optional<ExamRoom> loadRoom(db::Database& db, std::uint64_t id) {
    return load(db, id);
}

Outcome<RoomState> publishRoom(db::Database& db, std::uint64_t id) {
    constexpr std::string_view kNotDraft = "Chỉ đẩy được phòng thi ở trạng thái tạm thời";
    auto room = load(db, id);
    if (!room) return refuse(404, std::string(kNotFound));
    if (room->status != kDraft) return refuse(403, std::string(kNotDraft));
    auto issues = validateExamRoomForPublish(db, *room);
    if (!issues.empty()) return Refusal{400, "Chưa đủ điều kiện", std::move(issues)};
    // Only one of two racing publishes finds the room still a draft.
    auto res = db::update_columns(db, "exam_rooms", {{"status", std::string(kReady)}},
                                  "id = ? AND status = ?", {id, std::string(kDraft)});
    if (!res) return refuse(500, res.error().message);
    if (res->affected_rows == 0) {
        if (!load(db, id)) return refuse(404, std::string(kNotFound));
        return refuse(403, std::string(kNotDraft));
    }
    return reread(db, id);
}

Outcome<RoomState> unpublishRoom(db::Database& db, std::uint64_t id) {
    constexpr std::string_view kRefused =
        "Không thể thu hồi — phòng đã vào giờ thi hoặc không ở trạng thái sẵn sàng";
    auto room = load(db, id);
    if (!room) return refuse(404, std::string(kNotFound));
    Time t = now();
    if (!ExamRoomCanUnpublish(*room, t)) return refuse(403, std::string(kRefused));
    auto res = db::update_columns(db, "exam_rooms", {{"status", std::string(kDraft)}},
                                  "id = ? AND status = ? AND start_time > ?",
                                  {id, std::string(kReady), t});
    if (!res) return refuse(500, res.error().message);
    if (res->affected_rows == 0) {
        if (!load(db, id)) return refuse(404, std::string(kNotFound));
        return refuse(403, std::string(kRefused));
    }
    return reread(db, id, std::string(kDraft));
}

Outcome<RoomState> cancelRoom(db::Database& db, std::uint64_t id) {
    constexpr std::string_view kRefused = "Chỉ hủy được phòng thi đang diễn ra";
    // The room row stays locked until the commit, so a send that stamps
    // papers either finishes first or finds the room cancelled.
    auto r = db.transaction([&](db::Connection& c) -> Result<int> {
        auto room = load(c, id, true);
        if (!room) return 404;
        Time t = round_ms(now());
        if (!ExamRoomCanCancel(*room, t)) return 403;
        auto res = db::update_columns(c, "exam_rooms",
                                      {{"status", std::string(kCancelled)}, {"end_time", t}},
                                      "id = ?", {id});
        if (!res) return res.error();
        return 200;
    });
    if (!r) return refuse(500, r.error().message);
    if (*r == 404) return refuse(404, std::string(kNotFound));
    if (*r == 403) return refuse(403, std::string(kRefused));
    return reread(db, id, std::string(kCancelled));
}

Outcome<ExamRoom> createRoom(db::Database& db, const RoomFields& f) {
    std::string name = trimmed(f.name);
    if (name.empty()) return refuse(400, "Tên phòng thi bắt buộc");
    auto start = parse_rfc3339(f.start_time.value_or(""));
    auto end = parse_rfc3339(f.end_time.value_or(""));
    if (!start || !end) return refuse(400, "Thời gian không hợp lệ (RFC3339)");
    if (!(*end > *start)) return refuse(400, "Giờ kết thúc phải sau giờ bắt đầu");
    ExamRoom room;
    room.name = name;
    room.start_time = round_ms(*start);
    room.end_time = round_ms(*end);
    room.allowed_apps = trimmed(f.allowed_apps);
    room.quiz_url = trimmed(f.quiz_url);
    if (auto st = db::insert(db, room); !st) return refuse(500, st.error().message);
    std::error_code ec;
    fs::create_directories(examRoomDir(room.id), ec);
    if (auto saved = load(db, room.id)) return std::move(*saved);
    return room;
}

Outcome<ExamRoom> updateRoom(db::Database& db, std::uint64_t id, const RoomFields& f) {
    auto room = load(db, id);
    if (!room) return refuse(404, std::string(kNotFound));
    if (!ExamRoomEditable(*room)) {
        if (room->status != kReady)
            return refuse(
                403, "Chỉ sửa được phòng thi ở trạng thái tạm thời hoặc đang sẵn sàng/đang thi");
        if (f.name || f.start_time || f.end_time || f.quiz_url)
            return refuse(403,
                          "Chỉ sửa được cấu hình ứng dụng được phép khi phòng thi đã đẩy hoặc đang "
                          "thi");
    }
    std::vector<db::Set> sets;
    if (f.name) sets.push_back({"name", std::string(trim_ascii_space(*f.name))});
    Time start = room->start_time, end = room->end_time;
    if (f.start_time) {
        auto t = parse_rfc3339(*f.start_time);
        if (!t) return refuse(400, "startTime không hợp lệ");
        start = round_ms(*t);
        sets.push_back({"start_time", start});
    }
    if (f.end_time) {
        auto t = parse_rfc3339(*f.end_time);
        if (!t) return refuse(400, "endTime không hợp lệ");
        end = round_ms(*t);
        sets.push_back({"end_time", end});
    }
    if (!(end > start)) return refuse(400, "Giờ kết thúc phải sau giờ bắt đầu");
    if (f.allowed_apps) sets.push_back({"allowed_apps", trimmed(f.allowed_apps)});
    if (f.quiz_url) sets.push_back({"quiz_url", trimmed(f.quiz_url)});
    if (!sets.empty()) {
        // A room published meanwhile keeps its fields: only the allowed
        // applications may change once it is no longer a draft.
        bool only_apps = sets.size() == 1 && f.allowed_apps;
        auto res = only_apps
                       ? db::update_columns(db, "exam_rooms", std::move(sets),
                                            "id = ? AND status IN (?, ?)",
                                            {id, std::string(kDraft), std::string(kReady)})
                       : db::update_columns(db, "exam_rooms", std::move(sets),
                                            "id = ? AND status = ?", {id, std::string(kDraft)});
        if (!res) return refuse(500, res.error().message);
    }
    auto saved = load(db, id);
    if (!saved) return refuse(404, std::string(kNotFound));
    return std::move(*saved);
}

Outcome<bool> deleteRoom(db::Database& db, std::uint64_t id) {
    auto room = load(db, id);
    if (!room) return refuse(404, std::string(kNotFound));
    if (ExamRoomIsLive(*room, now()))
        return refuse(403, "Không thể xóa phòng thi đang diễn ra — hãy hủy phòng trước");
    if (room->status == kReady) return refuse(403, "Phòng đã đẩy — thu hồi lệnh đẩy trước khi xóa");
    std::error_code ec;
    fs::remove_all(examRoomDir(id), ec);
    (void)db.exec("DELETE FROM exam_submissions WHERE exam_room_id = ?", {id});
    (void)db.exec("DELETE FROM exam_room_students WHERE exam_room_id = ?", {id});
    (void)db.exec(
        "DELETE FROM exam_paper_resources WHERE exam_paper_id IN "
        "(SELECT id FROM exam_papers WHERE exam_room_id = ?)",
        {id});
    (void)db.exec("DELETE FROM exam_papers WHERE exam_room_id = ?", {id});
    (void)db.exec("DELETE FROM exam_rooms WHERE id = ?", {id});
    return true;
}

Outcome<std::int64_t> addStudents(db::Database& db, std::uint64_t id,
                                  const std::vector<std::int64_t>& ids, bool body_ok) {
    auto room = load(db, id);
    if (!room) return refuse(404, std::string(kNotFound));
    if (!ExamRoomPrepEditable(*room, now()))
        return refuse(403, "Phòng thi đã bắt đầu — không thể thêm sinh viên");
    if (!body_ok) return refuse(400, "Invalid body");
    std::int64_t added = 0;
    for (auto sid : ids) {
        if (sid <= 0) continue;
        auto exists = db.query(
            "SELECT 1 FROM exam_room_students WHERE exam_room_id = ? AND student_rk_id = ? LIMIT 1",
            {id, sid});
        if (exists && !exists->empty()) continue;
        ExamRoomStudent row;
        row.exam_room_id = id;
        row.student_rk_id = sid;
        (void)db::insert(db, row);
        ++added;
    }
    return added;
}

Outcome<bool> removeStudent(db::Database& db, std::uint64_t id, std::int64_t sid) {
    auto room = load(db, id);
    if (!room) return refuse(404, std::string(kNotFound));
    if (!ExamRoomPrepEditable(*room, now()))
        return refuse(403, "Phòng thi đã bắt đầu — không thể xóa sinh viên");
    (void)db.exec("DELETE FROM exam_room_students WHERE exam_room_id = ? AND student_rk_id = ?",
                  {id, sid});
    return true;
}

Outcome<json::array> listRooms(db::Database& db) {
    auto rooms = db::find<ExamRoom>(db, "ORDER BY start_time desc");
    if (!rooms) return refuse(500, rooms.error().message);
    Time t = now();
    json::array out;
    for (auto& r : *rooms) {
        if (r.status.empty()) r.status = kDraft;
        auto o = db::to_json(r);
        o["studentCount"] =
            count(db, "SELECT COUNT(*) FROM exam_room_students WHERE exam_room_id = ?", {r.id});
        o["paperCount"] =
            count(db, "SELECT COUNT(*) FROM exam_papers WHERE exam_room_id = ?", {r.id});
        o["displayStatus"] = ExamDisplayStatus(r, t);
        out.push_back(std::move(o));
    }
    return out;
}

json::array paperRows(db::Database& db, std::uint64_t room_id) {
    json::array out;
    auto papers = db::find<ExamPaper>(db, "WHERE exam_room_id = ? ORDER BY sort_order asc, id asc",
                                      {room_id});
    if (!papers) return out;
    for (auto& p : *papers) {
        auto o = db::to_json(p);
        json::array res;
        if (auto rs =
                db::find<ExamPaperResource>(db, "WHERE exam_paper_id = ? ORDER BY id", {p.id}))
            for (auto& r : *rs) res.push_back(db::to_json(r));
        o["resources"] = std::move(res);
        out.push_back(std::move(o));
    }
    return out;
}

Outcome<json::object> roomDetail(db::Database& db, std::uint64_t id) {
    auto room = load(db, id);
    if (!room) return refuse(404, "Không tìm thấy phòng thi");
    json::array students;
    auto rows = db.query(
        "SELECT ers.id, ers.exam_room_id, ers.student_rk_id, ers.assigned_paper_id, "
        "ers.paper_sent_at, ers.paper_scheduled_at, s.rk_id, s.full_name, s.student_code, s.email, "
        "s.avatar, p.title, EXISTS(SELECT 1 FROM exam_submissions es WHERE es.exam_room_id = "
        "ers.exam_room_id AND es.student_rk_id = ers.student_rk_id) "
        "FROM exam_room_students ers LEFT JOIN students s ON s.rk_id = ers.student_rk_id "
        "LEFT JOIN exam_papers p ON p.id = ers.assigned_paper_id "
        "WHERE ers.exam_room_id = ? ORDER BY ers.id",
        {id});
    if (rows) {
        for (auto& row : rows->rows) {
            auto o = db::to_json(db::from_row<ExamRoomStudent>(row));
            o["fullName"] = db::as_string(row[7]);
            o["studentCode"] = db::as_string(row[8]);
            o["email"] = db::as_string(row[9]);
            if (!db::is_null(row[10])) o["avatar"] = db::as_string(row[10]);
            if (!db::is_null(row[11])) o["paperTitle"] = db::as_string(row[11]);
            o["submitted"] = db::as_int(row[12]) != 0;
            students.push_back(std::move(o));
        }
    }
    json::object out;
    out["room"] = db::to_json(*room);
    out["papers"] = paperRows(db, id);
    out["students"] = std::move(students);
    out["displayStatus"] = ExamDisplayStatus(*room, now());
    out["editable"] = ExamRoomEditable(*room);
    out["prepEditable"] = ExamRoomPrepEditable(*room, now());
    out["canPublish"] = room->status == kDraft;
    out["canUnpublish"] = ExamRoomCanUnpublish(*room, now());
    out["canCancel"] = ExamRoomCanCancel(*room, now());
    return out;
}

json::array searchStudents(db::Database& db, std::string_view q) {
    json::array out;
    auto text = trim_ascii_space(q);
    if (text.empty()) return out;
    std::vector<std::string> terms;
    std::string cur;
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
    flush();
    std::vector<std::int64_t> ids;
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
    for (auto id : ids) {
        if (id <= 0 || !seen.insert(id).second) continue;
        unique.push_back(id);
        if (unique.size() == 100) break;
    }
    if (unique.empty()) return out;
    std::string marks;
    db::Params params;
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
        std::int64_t rk = db::as_int(row[0]);
        std::string codes;
        if (auto c =
                db.query("SELECT c.class_code FROM class_students cs JOIN classes c ON c.rk_id = "
                         "cs.class_rk_id WHERE cs.student_rk_id = ?",
                         {rk}))
            for (auto& cr : c->rows) {
                if (!codes.empty()) codes += ", ";
                codes += db::as_string(cr[0]);
            }
        out.push_back(json::object{{"studentRkId", rk},
                                   {"fullName", db::as_string(row[1])},
                                   {"studentCode", db::as_string(row[2])},
                                   {"email", db::as_string(row[3])},
                                   {"classCodes", codes}});
    }
    return out;
}

Result<std::vector<std::int64_t>> enrolledStudentIds(db::Database& db, std::uint64_t id) {
    auto r = db.query(
        "SELECT student_rk_id FROM exam_room_students WHERE exam_room_id = ? ORDER BY id", {id});
    if (!r) return r.error();
    std::vector<std::int64_t> out;
    for (auto& row : r->rows) out.push_back(db::as_int(row[0]));
    return out;
}

}  // namespace tavrin::exams
