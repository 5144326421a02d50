/*
 * Decides what a room's stored status and time window mean together, and so what may be done with
 * it. Only a ready room depends on the clock: ExamDisplayStatus turns it into ready, active or
 * ended, and the live and cancel predicates follow from that. Ended is written to the row only
 * when ProcessExamRoomLifecycle runs, so a stored ready can outlast the end time.
 */
#include "exams/status.hpp"

#include "core/text.hpp"
#include "db/update.hpp"

namespace tavrin::exams {

std::string ExamDisplayStatus(const models::ExamRoom& room, Time now) {
    const std::string& s = room.status;
    if (s == kReady) {
        // The end is tested first, so a window that ends before it starts
        // never reads as running.
        if (now > room.end_time) return std::string(kEnded);
        // Both bounds belong to the running window: a room from 09:00 to 10:00 is active at
        // exactly 09:00 and at exactly 10:00.
        if (now < room.start_time) return std::string(kReady);
        return std::string(kActive);
    }
    if (s == kEnded || s == kCancelled) return s;
    return std::string(kDraft);
}

bool ExamRoomEditable(const models::ExamRoom& room) {
    return room.status == kDraft;
}

bool ExamRoomPrepEditable(const models::ExamRoom& room, Time now) {
    return room.status == kDraft || ExamRoomCanUnpublish(room, now);
}

bool ExamRoomCanUnpublish(const models::ExamRoom& room, Time now) {
    return room.status == kReady && now < room.start_time;
}

bool ExamRoomIsLive(const models::ExamRoom& room, Time now) {
    return ExamDisplayStatus(room, now) == kActive;
}

bool ExamRoomCanCancel(const models::ExamRoom& room, Time now) {
    return ExamRoomIsLive(room, now);
}

// Collects all the issues instead of stopping at the first.
std::vector<std::string> publish_issues(const models::ExamRoom& room, Time now, bool has_students) {
    std::vector<std::string> issues;
    if (trim_ascii_space(room.name).empty()) issues.emplace_back("Thiếu tên phòng thi");
    if (!(room.end_time > room.start_time))
        issues.emplace_back("Giờ kết thúc phải sau giờ bắt đầu");
    if (!(room.end_time > now)) issues.emplace_back("Giờ kết thúc phải ở tương lai");
    if (trim_ascii_space(room.allowed_apps).empty())
        issues.emplace_back("Chưa cấu hình ứng dụng được phép khi thi");
    if (!has_students) issues.emplace_back("Chưa có sinh viên trong phòng thi");
    return issues;
}

std::vector<std::string> validateExamRoomForPublish(db::Database& db,
                                                    const models::ExamRoom& room) {
    Time now = tavrin::now();
    auto rows =
        db.query("SELECT 1 FROM exam_room_students WHERE exam_room_id = ? LIMIT 1", {room.id});
    // A failed read counts as having no students, so it blocks publishing.
    return publish_issues(room, now, rows && !rows->empty());
}

Result<bool> canModifyExamPapers(db::Database& db, const models::ExamRoom& room) {
    if (room.status != kDraft && room.status != kReady) return false;
    auto rows = db.query(
        "SELECT 1 FROM exam_room_students WHERE exam_room_id = ? AND paper_sent_at IS NOT NULL "
        "LIMIT 1",
        {room.id});
    if (!rows) return rows.error();
    return rows->empty();
}

std::uint64_t ProcessExamRoomLifecycle(db::Database& db, Time now) {
    // The strict comparison matches ExamDisplayStatus, so a room is not ended while it still shows
    // as active at its exact end.
    auto r = db::update_columns(db, "exam_rooms", {{"status", std::string(kEnded)}},
                                "status = ? AND end_time < ?", {std::string(kReady), now});
    return r ? r->affected_rows : 0;
}

}  // namespace tavrin::exams
