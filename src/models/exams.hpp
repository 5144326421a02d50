// Exam rooms, their papers and resource files, enrolments and submissions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/time.hpp"
#include "db/record.hpp"

namespace tavrin::models {

struct ExamRoom {
    std::uint64_t id = 0;
    std::optional<Time> created_at;
    std::optional<Time> updated_at;
    std::string name;
    Time start_time{};
    Time end_time{};
    std::string allowed_apps;  // comma-separated keywords
    std::string quiz_url;
    std::string git_repo_url;
    std::string git_branch;
    std::string git_publish_url;  // address of the last publication
    // The stored status only; whether a room is running now also depends on
    // its time window.
    std::string status;

    static const db::Table& table();
    TAVRIN_FIELDS(id, created_at, updated_at, name, start_time, end_time, allowed_apps, quiz_url,
                  git_repo_url, git_branch, git_publish_url, status)
};

struct ExamPaper {
    std::uint64_t id = 0;
    std::uint64_t exam_room_id = 0;
    std::string title;
    std::string pdf_path;
    std::int64_t sort_order = 0;

    static const db::Table& table();
    TAVRIN_FIELDS(id, exam_room_id, title, pdf_path, sort_order)
};

struct ExamPaperResource {
    std::uint64_t id = 0;
    std::uint64_t exam_paper_id = 0;
    std::string file_path;
    std::string file_name;  // as uploaded

    static const db::Table& table();
    TAVRIN_FIELDS(id, exam_paper_id, file_path, file_name)
};

struct ExamRoomStudent {
    std::uint64_t id = 0;
    std::uint64_t exam_room_id = 0;
    std::int64_t student_rk_id = 0;
    // Each stays NULL until a paper is dealt out, scheduled or sent.
    std::optional<std::uint64_t> assigned_paper_id;
    std::optional<Time> paper_sent_at;
    std::optional<Time> paper_scheduled_at;

    static const db::Table& table();
    TAVRIN_FIELDS(id, exam_room_id, student_rk_id, assigned_paper_id, paper_sent_at,
                  paper_scheduled_at)
};

struct ExamSubmission {
    std::uint64_t id = 0;
    std::optional<Time> created_at;
    std::uint64_t exam_room_id = 0;
    std::int64_t student_rk_id = 0;
    std::string file_path;
    std::string file_name;  // as uploaded
    std::string git_repo_url;
    std::string git_publish_url;

    static const db::Table& table();
    TAVRIN_FIELDS(id, created_at, exam_room_id, student_rk_id, file_path, file_name, git_repo_url,
                  git_publish_url)
};

}  // namespace tavrin::models
