/*
 * Deals a room's papers out to its enrolments and marks them as sent, at once or when a stored
 * schedule falls due. Dealing shuffles the enrolments with one process-wide generator, used under
 * its own mutex. A send for one enrolment, for a request or for due schedules ends in
 * deliver_to_enrollments, which checks the room again under a row lock, stamps the rows and only
 * then pushes the news. What is pushed therefore follows what was stamped.
 */
#include "exams/delivery.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <numeric>

#include "db/record.hpp"
#include "db/update.hpp"
#include "exams/papers.hpp"
#include "exams/rooms.hpp"
#include "exams/status.hpp"
#include "models/exams.hpp"

namespace tavrin::exams {

using models::ExamPaper;
using models::ExamRoom;
using models::ExamRoomStudent;

// The result is indexed by enrolment, its values by paper. `papers` must not be zero when there
// are students, because the deal takes a remainder by it; assign_papers_at_random refuses an empty
// list first.
std::vector<std::size_t> deal_papers(std::size_t students, std::size_t papers,
                                     std::mt19937_64& rng) {
    std::vector<std::size_t> order(students);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Position i - 1 swaps with one drawn from 0 to i - 1. The range includes the position itself,
    // so an entry may stay where it is; leaving that out would make some orders impossible.
    for (std::size_t i = students; i > 1; --i) {
        std::uniform_int_distribution<std::size_t> pick(0, i - 1);
        std::swap(order[i - 1], order[pick(rng)]);
    }
    std::vector<std::size_t> paper_of(students);
    // Dealing by shuffled position keeps the shares within one of each other: 5 students and 2
    // papers give positions 0, 2, 4 to paper 0 and positions 1, 3 to paper 1.
    for (std::size_t pos = 0; pos < students; ++pos) paper_of[order[pos]] = pos % papers;
    return paper_of;
}

// The static is initialised once even when threads race to it, but drawing numbers changes the
// generator's state. Hold exam_rng_mutex for as long as the returned reference is used.
std::mt19937_64& exam_rng() {
    static std::mt19937_64 rng = [] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }();
    return rng;
}

std::mutex& exam_rng_mutex() {
    static std::mutex mu;
    return mu;
}

Outcome<Dealt> assign_papers_at_random(db::Database& db, std::uint64_t room_id,
                                       const ChangeHook& changed) {
    auto room = load_room(db, room_id);
    if (!room) return refuse(Refusal::room_not_found);
    if (auto r = refuse_paper_change(db, *room)) return *r;
    auto papers = db::find<ExamPaper>(db, "WHERE exam_room_id = ? ORDER BY sort_order asc, id asc",
                                      {room_id});
    // A failed read is refused like an empty list, so deal_papers gets at least one paper here.
    if (!papers || papers->empty()) return refuse(Refusal::no_papers);
    auto rows = db::find<ExamRoomStudent>(db, "WHERE exam_room_id = ? ORDER BY id", {room_id});
    if (!rows || rows->empty()) return refuse(Refusal::no_students);
    std::vector<std::size_t> dealt;
    {
        // The lock covers the draw alone, so the database writes below do not hold up other users
        // of the generator.
        std::lock_guard lk(exam_rng_mutex());
        dealt = deal_papers(rows->size(), papers->size(), exam_rng());
    }
    // Counts the enrolments actually written; one that failed keeps its
    // earlier paper and is left out of the count.
    Dealt out{0, papers->size()};
    for (std::size_t i = 0; i < rows->size(); ++i) {
        // dealt[i] belongs to the i-th row of the query by id, so `rows` must keep its order
        // between the deal and this loop.
        auto res = db::update_columns(db, "exam_room_students",
                                      {{"assigned_paper_id", (*papers)[dealt[i]].id}}, "id = ?",
                                      {(*rows)[i].id}, false);
        if (res) ++out.assigned;
    }
    if (out.assigned > 0) announce(changed);
    return out;
}

std::string paper_sent_at_text(Time t) {
    return format_rfc3339(std::chrono::floor<std::chrono::seconds>(t));
}

std::size_t deliver_to_enrollments(db::Database& db, std::uint64_t room_id,
                                   const std::vector<std::uint64_t>& ids, bool only_unsent,
                                   const PushFn& push) {
    // An empty list would otherwise build "IN ()", which is not valid SQL.
    if (ids.empty()) return 0;
    struct Stamped {
        std::int64_t student;
        std::uint64_t paper;
    };
    std::vector<Stamped> stamped;
    ExamRoom room;
    // One instant, rounded to milliseconds, serves the end check, the stored stamp and the pushed
    // message, so they agree for the whole call.
    Time stamp = round_ms(now());
    // False means the room is missing or closed to sending; an error means a query failed. The
    // caller of the transaction treats both as nothing sent.
    auto r = db.transaction([&](db::Connection& c) -> Result<bool> {
        auto found = db::find<ExamRoom>(c, "WHERE id = ? FOR UPDATE", {room_id});
        if (!found) return found.error();
        if (found->empty()) return false;
        room = std::move(found->front());
        // A room no longer published, or past its end, gets no paper.
        if (room.status != kReady || stamp > room.end_time) return false;
        // Batches of 100 bound the length of each statement: 250 ids make batches of 100, 100 and
        // 50, all in the same transaction.
        for (std::size_t at = 0; at < ids.size(); at += 100) {
            std::size_t n = std::min<std::size_t>(100, ids.size() - at);
            std::string marks;
            db::Params in;
            for (std::size_t k = 0; k < n; ++k) {
                marks += k ? ", ?" : "?";
                in.push_back(ids[at + k]);
            }
            std::string where = "exam_room_id = ? AND assigned_paper_id IS NOT NULL AND id IN (" +
                                marks + ")" + (only_unsent ? " AND paper_sent_at IS NULL" : "");
            // The room id comes first because its placeholder does. The unsent condition adds no
            // placeholder, so the same parameters fit both the select and the update.
            db::Params sel{room_id};
            sel.insert(sel.end(), in.begin(), in.end());
            // The rows are read and locked before the update, since stamping them makes
            // "paper_sent_at IS NULL" false and a later select would miss them.
            auto rows = db::find<ExamRoomStudent>(c, "WHERE " + where + " FOR UPDATE", sel);
            if (!rows) return rows.error();
            if (rows->empty()) continue;
            // Clearing the schedule along with the stamp leaves no pending send behind for a paper
            // sent by hand.
            auto res = db::update_columns(
                c, "exam_room_students",
                {{"paper_sent_at", stamp}, {"paper_scheduled_at", db::Null{}}}, where, sel, false);
            if (!res) return res.error();
            // The dereference relies on the "assigned_paper_id IS NOT NULL" condition in `where`.
            for (auto& row : *rows) stamped.push_back({row.student_rk_id, *row.assigned_paper_id});
        }
        return true;
    });
    // On an error or a closed room `stamped` is dropped, so no student is told of a paper whose
    // stamp was not kept.
    if (!r || !*r) return 0;

    // Each distinct paper is looked up once. A failed lookup is remembered as an empty value too,
    // and the student is still told, with paper id 0.
    std::map<std::uint64_t, std::optional<ExamPaper>> papers;
    for (auto& s : stamped) {
        auto it = papers.find(s.paper);
        if (it == papers.end()) {
            auto p = db::first<ExamPaper>(db, "id = ?", {s.paper});
            it = papers.emplace(s.paper, p && *p ? std::optional<ExamPaper>(**p) : std::nullopt)
                     .first;
        }
        PaperSent sent{room.id, room.name, it->second ? it->second->id : 0,
                       it->second ? it->second->title : std::string(), stamp};
        if (push) push(s.student, sent);
    }
    return stamped.size();
}

// Passes only_unsent as false, so a paper already sent is stamped anew and pushed again. An
// unreadable or missing enrolment, or one without a paper, ends quietly.
void deliverExamPaper(db::Database& db, std::uint64_t enrollment_id, const PushFn& push) {
    auto row = db::first<ExamRoomStudent>(db, "id = ?", {enrollment_id});
    if (!row || !*row || !(*row)->assigned_paper_id) return;
    deliver_to_enrollments(db, (*row)->exam_room_id, {enrollment_id}, false, push);
}

Outcome<SendCounts> send_papers(db::Database& db, std::uint64_t room_id,
                                const Outcome<SendRequest>& request, const PushFn& push,
                                const ChangeHook& changed) {
    auto room = load_room(db, room_id);
    if (!room) return refuse(Refusal::room_not_found);
    auto display = ExamDisplayStatus(*room, now());
    if (display != kReady && display != kActive) return refuse(Refusal::not_sendable);
    if (auto* r = std::get_if<Refused>(&request)) return *r;
    const auto& req = std::get<SendRequest>(request);
    auto rows = db::find<ExamRoomStudent>(db, "WHERE exam_room_id = ? ORDER BY id", {room_id});
    if (!rows) return refuse(Refusal::failed, rows.error().message);
    SendCounts counts;
    std::vector<std::uint64_t> now_ids;
    for (auto& row : *rows) {
        if (!req.student_rk_ids.empty() &&
            std::find(req.student_rk_ids.begin(), req.student_rk_ids.end(), row.student_rk_id) ==
                req.student_rk_ids.end())
            continue;
        if (!row.assigned_paper_id) continue;
        // A time that has already come is treated as a send now. The clock is read for each row,
        // so a schedule falling due during the loop moves the remaining rows to the immediate
        // list.
        if (req.scheduled_at && *req.scheduled_at > now()) {
            // Only a schedule that was stored counts.
            auto res = db::update_columns(db, "exam_room_students",
                                          {{"paper_scheduled_at", round_ms(*req.scheduled_at)}},
                                          "id = ?", {row.id}, false);
            if (res) ++counts.scheduled;
        } else {
            now_ids.push_back(row.id);
        }
    }
    counts.sent = deliver_to_enrollments(db, room_id, now_ids, false, push);
    if (counts.sent > 0 || counts.scheduled > 0) announce(changed);
    return counts;
}

// `t` drives the lifecycle sweep and the choice of due rows, while deliver_to_enrollments stamps
// with its own reading of the clock.
ScheduledRun ProcessScheduledExamSends(db::Database& db, const PushFn& push,
                                       const ChangeHook& changed, Time t) {
    ScheduledRun run;
    // The sweep runs before the query so that the status condition sees rooms as the sweep left
    // them.
    run.changed = ProcessExamRoomLifecycle(db, t) > 0;
    auto rows = db.query(
        "SELECT ers.id, ers.exam_room_id FROM exam_room_students AS ers "
        "JOIN exam_rooms er ON er.id = ers.exam_room_id "
        "WHERE ers.paper_scheduled_at IS NOT NULL AND ers.paper_scheduled_at <= ? "
        "AND ers.paper_sent_at IS NULL AND er.status = ? ORDER BY ers.id",
        {t, std::string(kReady)});
    if (!rows) {
        // The sweep may have changed rooms even though the query failed, so that change is still
        // announced.
        if (run.changed) announce(changed);
        return run;
    }
    std::map<std::uint64_t, std::vector<std::uint64_t>> by_room;
    // Grouping by room is needed because deliver_to_enrollments locks and checks one room per
    // call.
    for (auto& row : rows->rows) by_room[db::as_uint(row[1])].push_back(db::as_uint(row[0]));
    for (auto& [room_id, ids] : by_room) {
        // only_unsent is true here: a paper sent between the query and the row lock is not sent a
        // second time.
        auto sent = deliver_to_enrollments(db, room_id, ids, true, push);
        run.papers_sent += static_cast<std::size_t>(sent);
        run.changed = sent > 0 || run.changed;
    }
    if (run.changed) announce(changed);
    return run;
}

}  // namespace tavrin::exams
