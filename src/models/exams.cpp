/*
 * Describes the exam tables, which form a chain: papers point to a room, resources to a paper, and
 * enrolments and submissions to a room and a student. Rooms and papers are referred to by their
 * generated id, stored as an unsigned number, whereas students are referred to by the signed
 * student_rk_id. An enrolment also holds the paper dealt to that student. The descriptions are
 * local statics, built on the first call and shared afterwards.
 */
#include "models/exams.hpp"

#include "models/columns.hpp"

namespace tavrin::models {

using db::JsonMode;

// Text defaults carry their own SQL quotes, "'main'" and "'draft'", unlike numeric defaults such
// as "0" elsewhere. They take effect only when an insert omits the column; a new ExamRoom object
// holds empty strings for both, so its creator must fill them in. The indexes on start, end and
// status serve searches for rooms by time window and state.
const db::Table& ExamRoom::table() {
    static const db::Table t{"exam_rooms",
                             {col::id(),
                              col::created_at(),
                              col::updated_at(),
                              {"name", "varchar(255)", true, {}, false, "name"},
                              {"start_time", "datetime(3)", true, {}, false, "startTime"},
                              {"end_time", "datetime(3)", true, {}, false, "endTime"},
                              {"allowed_apps", "text", false, {}, false, "allowedApps"},
                              {"quiz_url", "varchar(1024)", false, {}, false, "quizUrl"},
                              {"git_repo_url", "varchar(512)", false, {}, false, "gitRepoUrl"},
                              {"git_branch", "varchar(64)", false, "'main'", false, "gitBranch"},
                              {"git_publish_url",
                               "varchar(1024)",
                               false,
                               {},
                               false,
                               "gitPublishUrl",
                               JsonMode::omit_empty},
                              {"status", "varchar(16)", true, "'draft'", false, "status"}},
                             {"id"},
                             {{"idx_exam_rooms_start_time", false, {"start_time"}},
                              {"idx_exam_rooms_end_time", false, {"end_time"}},
                              {"idx_exam_rooms_status", false, {"status"}}}};
    return t;
}

// Nothing makes sort_order unique within a room, and it defaults to 0, so papers can tie; a query
// that needs a stable order must add a second key such as id.
const db::Table& ExamPaper::table() {
    static const db::Table t{"exam_papers",
                             {col::id(),
                              {"exam_room_id", "bigint unsigned", true, {}, false, "examRoomId"},
                              {"title", "varchar(128)", true, {}, false, "title"},
                              {"pdf_path", "varchar(512)", true, {}, false, "pdfPath"},
                              {"sort_order", "bigint", false, "0", false, "sortOrder"}},
                             {"id"},
                             {{"idx_exam_papers_exam_room_id", false, {"exam_room_id"}}}};
    return t;
}

// A paper may have many resource files, hence the plain index on exam_paper_id. The stored path
// and the uploaded name are separate columns, so two resources may share a file name.
const db::Table& ExamPaperResource::table() {
    static const db::Table t{
        "exam_paper_resources",
        {col::id(),
         {"exam_paper_id", "bigint unsigned", true, {}, false, "examPaperId"},
         {"file_path", "varchar(512)", true, {}, false, "filePath"},
         {"file_name", "varchar(255)", true, {}, false, "fileName"}},
        {"id"},
        {{"idx_exam_paper_resources_exam_paper_id", false, {"exam_paper_id"}}}};
    return t;
}

// The unique index enrols a student once per room: student 7 can be in rooms 1 and 2, but not
// twice in room 1. As it starts with the room, it cannot serve a search by student alone, which is
// why student_rk_id has its own index. The three paper columns are nullable and marked omit_empty,
// so an enrolment can exist before a paper is dealt, scheduled or sent.
const db::Table& ExamRoomStudent::table() {
    static const db::Table t{
        "exam_room_students",
        {col::id(),
         {"exam_room_id", "bigint unsigned", true, {}, false, "examRoomId"},
         {"student_rk_id", "bigint", true, {}, false, "studentRkId"},
         {"assigned_paper_id",
          "bigint unsigned",
          false,
          {},
          false,
          "assignedPaperId",
          JsonMode::omit_empty},
         {"paper_sent_at", "datetime(3)", false, {}, false, "paperSentAt", JsonMode::omit_empty},
         {"paper_scheduled_at",
          "datetime(3)",
          false,
          {},
          false,
          "paperScheduledAt",
          JsonMode::omit_empty}},
        {"id"},
        {{"idx_exam_room_student", true, {"exam_room_id", "student_rk_id"}},
         {"idx_exam_room_students_assigned_paper_id", false, {"assigned_paper_id"}},
         {"idx_exam_room_students_paper_scheduled_at", false, {"paper_scheduled_at"}},
         // Every agent poll looks up a student's enrolments.
         {"idx_exam_room_students_student_rk_id", false, {"student_rk_id"}}}};
    return t;
}

// Neither index is unique, so a student may hand in several files for one room and each is kept as
// its own row. Code that wants the latest one has to choose by id or created_at.
const db::Table& ExamSubmission::table() {
    static const db::Table t{
        "exam_submissions",
        {col::id(),
         col::created_at(),
         {"exam_room_id", "bigint unsigned", true, {}, false, "examRoomId"},
         {"student_rk_id", "bigint", true, {}, false, "studentRkId"},
         {"file_path", "varchar(512)", true, {}, false, "filePath"},
         {"file_name", "varchar(255)", true, {}, false, "fileName"},
         {"git_repo_url", "varchar(512)", false, {}, false, "gitRepoUrl", JsonMode::omit_empty},
         {"git_publish_url",
          "varchar(1024)",
          false,
          {},
          false,
          "gitPublishUrl",
          JsonMode::omit_empty}},
        {"id"},
        {{"idx_exam_submissions_exam_room_id", false, {"exam_room_id"}},
         {"idx_exam_submissions_student_rk_id", false, {"student_rk_id"}}}};
    return t;
}

}  // namespace tavrin::models
