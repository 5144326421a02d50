/*
 * Turns a student's snapshot and today's records into the status the agent shows and enforces.
 * build_status does the deciding and reads no database; the other functions gather its input.
 * kept_status tries memory alone and gives nothing if a piece is lacking, whereas read_statuses
 * loads snapshots for a whole batch, resolves each poll's class, fetches the records by date and
 * then answers poll by poll. Class and date must come from the same instant as the answer, so each
 * poll carries its own time through all these steps.
 */
#include "agent/status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "agent/policy.hpp"
#include "agent/unicode_text.hpp"
#include "attendance/rules.hpp"

namespace tavrin::agent {

using attendance::parseTimeMinutes;
using attendance::shown_period;

// Resolves the class just as build_status does from the same snapshot and time, so records fetched
// under this id belong to the class that build_status will show.
std::int64_t status_class(const StudentSnapshot& snap, Time now) {
    auto resolved = attendance::resolve_active_class(
        snap.timetable.classes, snap.timetable.active_slots, attendance::scheduleDayIndex(now),
        attendance::minute_of_day(now));
    return resolved.class_rk_id;
}

StudentStatus build_status(const StudentSnapshot& snap, const TodayRecords& today,
                           std::optional<ExamState> exam, Time now) {
    StudentStatus st;
    st.session_date = local_date(now);
    const int day = attendance::scheduleDayIndex(now);
    const int minute = attendance::minute_of_day(now);
    auto resolved = attendance::resolve_active_class(snap.timetable.classes,
                                                     snap.timetable.active_slots, day, minute);
    const bool has_class = resolved.class_rk_id > 0;
    std::vector<models::ClassSchedule> slots;
    bool has_keywords = false;
    if (has_class) {
        st.class_rk_id = resolved.class_rk_id;
        if (auto* info = snap.find_class(resolved.class_rk_id)) {
            st.class_name = info->name;
            st.class_code = info->class_code;
            // A list of nothing but blanks counts as not configured, the same as a missing row.
            if (info->keywords && !trim_space(*info->keywords).empty()) {
                has_keywords = true;
                st.allowed_keywords = agent_keyword_list(*info->keywords, ListKind::class_list);
            }
        }
        slots = snap.slots_of(resolved.class_rk_id, day);
    }

    const models::ClassSchedule* current = nullptr;
    for (auto& s : slots) {
        // Both ends are inclusive: a slot from 07:00 to 07:45 is active from minute 420 through
        // 465. If the next slot starts at 07:45, both are active_now in that minute, and `current`
        // stays on the first in slot order.
        bool active =
            parseTimeMinutes(s.start_time) <= minute && minute <= parseTimeMinutes(s.end_time);
        if (active && !current) current = &s;
        ShiftItem item;
        item.period = shown_period(s.period);
        item.course_name = s.course_name;
        item.start_time = s.start_time;
        item.end_time = s.end_time;
        item.active_now = active;
        // Records are keyed by the shown period, so the lookup uses item.period and not the raw
        // s.period.
        if (auto p = today.presence.find(item.period); p != today.presence.end()) {
            item.online_seconds = p->second.online_seconds;
            item.offline_seconds = p->second.offline_seconds;
        }
        if (auto a = today.attendance.find(item.period); a != today.attendance.end()) {
            item.attendance_status = a->second.status;
            // A label stored with the record wins; the standard text for the status only fills in
            // for an empty one.
            item.attendance_label =
                a->second.label.empty()
                    ? std::string(attendance::AttendanceStatusLabel(a->second.status))
                    : a->second.label;
        } else {
            // attendance_status keeps its default of -1 here, which tells a slot without a record
            // from one with a status.
            item.attendance_label = "Chưa tính";
        }
        st.shifts.push_back(std::move(item));
    }

    if (current) {
        st.in_schedule_now = true;
        st.current_period = shown_period(current->period);
        st.current_course_name = current->course_name;
        st.current_shift_start = current->start_time;
        st.current_shift_end = current->end_time;
    } else {
        // Between slots the resolver may still name a period. It is passed on while
        // in_schedule_now stays false, so a positive current_period does not mean that a slot is
        // running.
        st.current_period = resolved.period > 0 ? resolved.period : 0;
    }

    // An exam replaces the mode, list and current slot, but the class fields and the day's shifts
    // filled in above remain. The blocker is on whatever the room's list holds, even with no class
    // resolved.
    if (exam) {
        st.monitor_mode = "exam";
        st.monitor_label = "Phòng thi: " + exam->info.Room.name;
        st.current_period = 0;
        st.current_course_name.clear();
        st.current_shift_start.clear();
        st.current_shift_end.clear();
        st.in_schedule_now = false;
        st.blocker_active = true;
        st.allowed_keywords = agent_keyword_list(exam->info.Room.allowed_apps, ListKind::exam_list);
        // Moved last, since the label and keywords above still read from it.
        st.exam = std::move(exam);
        return st;
    }

    // Enforcement needs both a usable list and a running slot; the labels below follow the same
    // two conditions.
    st.blocker_active = has_keywords && current;
    if (!has_class) {
        st.monitor_mode = "not_configured";
        st.monitor_label = "Chưa xác định được lớp học";
    } else if (has_keywords && current && !current->course_name.empty()) {
        st.monitor_mode = "learning";
        // Period 2 of a course "Toán" from 07:00 to 07:45 reads "Ca 2 — Toán (07:00–07:45)".
        st.monitor_label =
            fmt::format("Ca {} — {} ({}–{})", st.current_period, current->course_name,
                        current->start_time, current->end_time);
    } else if (has_keywords && current) {
        st.monitor_mode = "learning";
        st.monitor_label = fmt::format("Đang giám sát — Ca {}", st.current_period);
    } else if (has_keywords) {
        st.monitor_mode = "outside_schedule";
        st.monitor_label = "Ngoài giờ học";
    } else {
        st.monitor_mode = "not_configured";
        st.monitor_label = "Lớp chưa cấu hình ứng dụng được phép";
    }
    return st;
}

namespace {

// The answer from what was read, with the room live at `now`, if any, and
// whether the student handed in for it (read each time).
StudentStatus answer_from_reads(db::Database& db, const StudentSnapshot& snap,
                                const TodayRecords& today, std::int64_t student_rk_id, Time now) {
    std::optional<ExamState> exam;
    if (auto live = exams::pick_active(snap.exams, now)) {
        // Asked before `live` is moved from, as it needs the room's id. This is one query for each
        // poll with a live exam, outside the batched reads.
        bool submitted = exams::has_submission(db, live->Room.id, student_rk_id);
        exam = ExamState{std::move(*live), submitted};
    }
    return build_status(snap, today, std::move(exam), now);
}

}  // namespace

std::optional<StudentStatus> kept_status(PolicyCache& cache, std::int64_t student_rk_id, Time now) {
    auto snap = cache.peek(student_rk_id, now);
    if (!snap || exams::pick_active(snap->exams, now)) return std::nullopt;
    TodayRecords today;
    // A student with no class needs no records, so the snapshot alone is enough to answer.
    if (std::int64_t class_rk_id = status_class(*snap, now); class_rk_id > 0) {
        auto kept = cache.today().peek(student_rk_id, class_rk_id, local_date(now));
        if (!kept) return std::nullopt;
        today = std::move(*kept);
    }
    return build_status(*snap, today, std::nullopt, now);
}

StudentStatus read_status(db::Database& db, PolicyCache& cache, std::int64_t student_rk_id,
                          Time now) {
    return std::move(read_statuses(db, cache, {{student_rk_id, now}}).front());
}

std::vector<StudentStatus> read_statuses(db::Database& db, PolicyCache& cache,
                                         const std::vector<StatusPoll>& polls) {
    static_assert(kMaxTodayKeys >= kMaxSnapshots, "a batch's keys fit one read of today's records");
    std::vector<StudentStatus> out;
    if (polls.empty()) return out;
    std::vector<std::int64_t> students;
    Time earliest = polls.front().now;
    for (auto& p : polls) {
        // Several polls of one student share a snapshot, so the id is asked for once.
        if (std::find(students.begin(), students.end(), p.student_rk_id) == students.end())
            students.push_back(p.student_rk_id);
        earliest = std::min(earliest, p.now);
    }
    // Rooms not ended at the earliest instant include those of every poll.
    const auto snaps = cache.get_many(db, students, earliest);

    // Today's records, one read per date (polls straddle midnight rarely).
    std::vector<std::int64_t> classes(polls.size());
    std::vector<std::string> dates(polls.size());
    std::map<std::string, std::vector<TodayKey>> keys_by_date;
    for (std::size_t i = 0; i < polls.size(); ++i) {
        // Resolved at the poll's own time: two polls of one student on either side of a slot
        // change may get different classes.
        classes[i] = status_class(*snaps.at(polls[i].student_rk_id), polls[i].now);
        dates[i] = local_date(polls[i].now);
        if (classes[i] > 0) keys_by_date[dates[i]].push_back({polls[i].student_rk_id, classes[i]});
    }
    // A failed read shows no records.
    std::map<std::string, std::map<TodayKey, TodayRecords>> today_by_date;
    for (auto& [date, keys] : keys_by_date)
        today_by_date[date] = cache.today().get_many(db, keys, date);

    for (std::size_t i = 0; i < polls.size(); ++i) {
        const auto& [student, at] = polls[i];
        TodayRecords today;
        if (classes[i] > 0) {
            auto& read = today_by_date[dates[i]];
            // Copied and not moved, because another poll of the same student and class may use
            // this entry too.
            if (auto it = read.find({student, classes[i]}); it != read.end()) today = it->second;
        }
        // Answers keep the order of the polls; StatusReader::read pairs them with its callbacks by
        // index.
        out.push_back(answer_from_reads(db, *snaps.at(student), today, student, at));
    }
    return out;
}

}  // namespace tavrin::agent
